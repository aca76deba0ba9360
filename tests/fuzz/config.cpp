// "config.json" of any text, as the store loads it at start: loading never fails and leaves a
// store that pairs and lets the paired phone in, and what it saves loads back as the same state.
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/json.h"
#include "fuzz/expect.h"
#include "fuzz/scratch.h"

using vire::fuzz::expect;

namespace {

// The store's whole state as it writes it.
std::string saved(vire::store& s, const std::string& file) {
    s.Update([](vire::Config&) {});
    std::string text;
    expect(vire::readWholeFile(file, text), "the saved file reads back");
    return text;
}

// Every record has its id, and a phone paired now gets in.
void expectUsable(vire::store& s) {
    const vire::Config cfg = s.Snapshot();
    expect(!cfg.pcId.empty(), "the PC has an id");
    if (cfg.devices)
        for (const vire::PairedDevice& d : *cfg.devices)
            expect(!d.deviceId.empty(), "every paired phone has an id");
    const vire::PairedDevice paired = s.AddDevice("fuzzphone", "Phone", "wifi");
    expect(s.Authorize(paired.token, "fuzzphone", "usb").has_value() == cfg.enabled,
           "a phone paired after loading is let in exactly while phone access is on");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = vire::fuzz::scratchFile("config.json", data, size);
    const auto loaded = vire::loadStore(vire::fuzz::scratchDir());
    const std::string state = saved(*loaded, file);
    const vire::Json j = vire::Json::parse(state, nullptr, false);
    expect(j.is_object() && j.size() == 4, "the saved file holds the four keys");
    const auto reloaded = vire::loadStore(vire::fuzz::scratchDir());
    expect(saved(*reloaded, file) == state, "a saved state loads back the same");
    expectUsable(*reloaded);
    return 0;
}
