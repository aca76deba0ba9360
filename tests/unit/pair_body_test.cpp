#include <gtest/gtest.h>

#include "lan/pairing.h"

namespace vire {
namespace {

TEST(PairBody, CleansNameAndCodeAndChecksTheDeviceId) {
    const std::string id40(40, 'a');
    const std::string name60(60, 'n');
    const struct {
        std::string body;
        std::optional<std::string> deviceId, name, code;
    } cases[] = {
        {R"({"deviceId":"abc123","name":"  My Pixel\t","code":"1234"})", "abc123", "My Pixel",
         "1234"},
        {R"({"deviceId":")" + id40 + R"(","name":")" + name60 + R"("})", id40, name60, ""},
        {R"({"deviceId":"a","name":")" + name60 + R"(x"})", "a", "Phone", ""},
        {R"({"deviceId":"a","name":"   "})", "a", "Phone", ""},
        {"{\"deviceId\":\"a\",\"name\":\"\u00a0Caf\u00e9\u3000\"}", "a", "Caf\u00e9", ""},
        {R"({"deviceId":"a","code":"123456789"})", "a", "Phone", "12345678"},
        {R"({"deviceId":"a","name":null,"extra":[1]} trailing {)", "a", "Phone", ""},
        {R"({"deviceId":")" + id40 + R"(a"})", {}, {}, {}},
        {R"({"deviceId":"Abc"})", {}, {}, {}},
        {R"({"deviceId":"a-b"})", {}, {}, {}},
        {R"({"deviceId":""})", {}, {}, {}},
        {R"({"name":"x"})", {}, {}, {}},
        {R"({"deviceId":"a","name":5})", {}, {}, {}},
        {R"(["a"])", {}, {}, {}},
        {"null", {}, {}, {}},
        {"", {}, {}, {}},
        {"not json", {}, {}, {}},
        {R"({"deviceId":"a","name":"cut)", {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto b = parsePairBody(c.body);
        ASSERT_EQ(b.has_value(), c.deviceId.has_value()) << c.body;
        if (!b) continue;
        EXPECT_EQ(b->deviceId, *c.deviceId);
        EXPECT_EQ(b->name, *c.name) << c.body;
        EXPECT_EQ(b->code, *c.code);
    }
}

} // namespace
} // namespace vire
