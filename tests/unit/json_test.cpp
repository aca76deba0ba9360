#include <gtest/gtest.h>

#include "config/json.h"

namespace vire {
namespace {

TEST(JsonText, RecordsKeepDeclarationOrderAndAdHocObjectsSortKeys) {
    OrderedJson record;
    record["zeta"] = 1;
    record["alpha"] = 2;
    Json adHoc;
    adHoc["zeta"] = 1;
    adHoc["alpha"] = 2;
    EXPECT_EQ(jsonText(record), R"({"zeta":1,"alpha":2})");
    EXPECT_EQ(jsonText(adHoc), R"({"alpha":2,"zeta":1})");
}

TEST(JsonText, EscapesMarkupCharactersAndReplacesInvalidUtf8) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        {"plain", R"("plain")"},
        {"bad\xff!", "\"bad\xef\xbf\xbd!\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"line\nquote\"", R"("line\nquote\"")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonText(Json(c.in)), c.out) << c.in;
}

TEST(JsonText, IndentedFormHasOneKeyPerLineAndNoTrailingLineFeed) {
    OrderedJson j;
    j["a"] = "x&y";
    j["list"] = OrderedJson::array();
    j["none"] = nullptr;
    EXPECT_EQ(jsonText(j, 2), "{\n  \"a\": \"x\\u0026y\",\n  \"list\": [],\n  \"none\": null\n}");
}

} // namespace
} // namespace vire
