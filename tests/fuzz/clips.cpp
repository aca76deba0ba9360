// "clips.json" of any text, as the history loads it at start: loading never fails and leaves a
// history that takes new entries, and what it saves, before and after a new entry, loads back as
// the same history.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "clips/clips.h"
#include "config/config.h"
#include "config/json.h"
#include "fuzz/expect.h"
#include "fuzz/scratch.h"

using vire::fuzz::expect;

namespace {

constexpr int64_t lowest = std::numeric_limits<int64_t>::min();

// An id no entry has: the smallest one from 0 up that is free.
int64_t freeId(vire::clipBoard& board) {
    std::vector<int64_t> ids;
    for (const vire::Clip& c : board.forDevice("", lowest))
        ids.push_back(c.id);
    std::ranges::sort(ids);
    int64_t id = 0;
    for (const int64_t taken : ids)
        if (taken == id) ++id;
    return id;
}

// The whole history as it writes it, saved by deleting an id no entry has.
std::string saved(vire::clipBoard& board, const std::string& file) {
    board.Delete(freeId(board));
    std::string text;
    expect(vire::readWholeFile(file, text), "the saved file reads back");
    return text;
}

// Saves the history, loads that and saves again: the same text both times. The saved text.
std::string expectStable(vire::clipBoard& board, const std::string& file) {
    const std::string history = saved(board, file);
    const auto reloaded = vire::loadClips(vire::fuzz::scratchDir());
    expect(saved(*reloaded, file) == history, "a saved history loads back the same");
    return history;
}

// history is the saved file's JSON: a text other than the newest entry's is no repeat.
void expectUsable(vire::clipBoard& board, const vire::Json& history) {
    const std::vector<vire::Clip> before = board.forDevice("", lowest);
    const bool fuzzIsNewest = !history.empty() && history[0].value("text", "") == "fuzz";
    const vire::AddedClip added =
        board.Add(fuzzIsNewest ? "fuzz!" : "fuzz", "Phone", "fuzzphone", false, "");
    if (added.noIdLeft) {
        constexpr int64_t largestId = (int64_t(1) << 53) - 1;
        expect(std::ranges::any_of(
                   history,
                   [](const vire::Json& c) { return c.value("id", int64_t(0)) == largestId; }),
               "ids run out only after the largest");
        return;
    }
    expect(added.added && added.clip.id > 0, "a new text is added");
    expect(board.forDevice("fuzzphone", 0).front().id == added.clip.id,
           "the new entry is the newest its phone sees");
    expect(std::ranges::all_of(before, [&](const vire::Clip& c) { return c.id < added.clip.id; }),
           "a new entry's id is above every loaded id");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = vire::fuzz::scratchFile("clips.json", data, size);
    const auto board = vire::loadClips(vire::fuzz::scratchDir());
    const vire::Json history = vire::Json::parse(expectStable(*board, file), nullptr, false);
    expect(history.is_array() || history.is_null(), "the saved file is a list or null");
    expectUsable(*board, history);
    expectStable(*board, file);
    return 0;
}
