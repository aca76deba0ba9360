// The clip history: a short list of texts shared between the PC and the paired phones, newest
// first, kept in "clips.json" in the data directory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json.h"
#include "config/times.h"

namespace vire {

inline constexpr size_t maxClipBytes = 65536;
inline constexpr size_t clipsKept = 50;

struct Clip {
    int64_t id = 0;
    std::string text;
    std::string from;   // the phone's name at the time, or "This PC"
    std::string fromId; // the sending phone; "" for entries made on the PC
    bool fromPc = false;
    std::string to; // for PC entries: the one phone meant, "" for all phones
    Time at = zeroTime;

    // An empty device id (the desktop page) sees everything.
    bool visibleTo(std::string_view deviceId) const;
};

// The record's JSON form: fromId and to are left out when empty.
OrderedJson clipJson(const Clip& clip);
OrderedJson clipsJson(const std::vector<Clip>& clips);

// Longer texts are cut to at most maxClipBytes, never inside a character.
std::string clipText(std::string text);

struct AddedClip {
    Clip clip;             // id 0 when the text was blank
    bool added = false;    // false for blank text and for a repeat of the newest entry
    bool noIdLeft = false; // refused: the history's ids have reached the largest one
};

class clipBoard {
  public:
    AddedClip Add(std::string text, const std::string& from, const std::string& fromId, bool fromPc,
                  const std::string& to);
    // Copies of the entries the device sees with an id above after, newest first.
    std::vector<Clip> forDevice(std::string_view deviceId, int64_t after);
    // The newest id the device sees, 0 when it sees none.
    int64_t Last(std::string_view deviceId);
    std::optional<Clip> Get(int64_t id);
    void Delete(int64_t id);
    void Clear();

  private:
    friend std::unique_ptr<clipBoard> loadClips(const std::string& dataDir, Clock now);
    void saveLocked();

    std::mutex mu;
    std::string path;
    std::vector<Clip> clips; // newest first
    // Written as null: nothing was ever loaded or added, or the list was cleared.
    bool unfilled = true;
    int64_t next = 1; // the smallest id the next entry may get
    Clock now;
};

// Never fails: a missing or damaged file gives an empty history (or the entries it could read).
std::unique_ptr<clipBoard> loadClips(const std::string& dataDir, Clock now = systemNow);

} // namespace vire
