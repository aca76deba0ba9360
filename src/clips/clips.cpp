/*
 * Keeps the clip history in memory behind one mutex and mirrors every change to clips.json.
 * loadClips reads the file once, decoding each entry field by field and setting next past the
 * largest id read. Add, Delete and Clear then change the newest-first list under the lock and
 * rewrite the whole file through saveLocked. Add cuts the text to the byte cap and refuses blank
 * text and a repeat of the newest entry. Readers filter the list per device with Clip::visibleTo.
 */
#include "clips/clips.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "config/config.h"
#include "config/utf8.h"

namespace vire {

namespace {

// The Unicode white space characters, as UTF-8.
constexpr std::string_view whiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Strips one listed sequence at a time from the front; any other character makes the text
// non-blank, and empty text counts as blank.
bool isBlank(std::string_view text) {
    while (!text.empty()) {
        const auto space = std::find_if(std::begin(whiteSpace), std::end(whiteSpace),
                                        [&](std::string_view s) { return text.starts_with(s); });
        if (space == std::end(whiteSpace)) return false;
        text.remove_prefix(space->size());
    }
    return true;
}

// Larger ids lose digits in readers that hold numbers as doubles, the page among them. The ids
// made here, milliseconds since 1970, stay far below; only a hand-edited file comes near.
constexpr int64_t largestClipId = (int64_t(1) << 53) - 1;

bool isClipId(const Json& id) {
    // Unsigned and signed JSON integers are checked apart so no value beyond int64 reaches
    // get<int64_t>(); floats and strings fail.
    if (id.is_number_unsigned()) return id.get<uint64_t>() <= uint64_t(largestClipId);
    return id.is_number_integer() && id.get<int64_t>() <= largestClipId;
}

// Each field is taken only when it has the right type; anything else keeps its default.
Clip decodeClip(const Json& j) {
    Clip c;
    if (!j.is_object()) return c;
    const auto field = [&](const char* key) { return j.find(key); };
    if (auto it = field("id"); it != j.end() && isClipId(*it)) c.id = it->get<int64_t>();
    using StringField = std::pair<const char*, std::string*>;
    for (auto [key, out] : {StringField{"text", &c.text}, StringField{"from", &c.from},
                            StringField{"fromId", &c.fromId}, StringField{"to", &c.to}})
        if (auto it = field(key); it != j.end() && it->is_string()) *out = it->get<std::string>();
    if (auto it = field("fromPc"); it != j.end() && it->is_boolean()) c.fromPc = it->get<bool>();
    if (auto it = field("at"); it != j.end() && it->is_string())
        if (auto t = parseTime(it->get_ref<const std::string&>())) c.at = *t;
    return c;
}

} // namespace

bool Clip::visibleTo(std::string_view deviceId) const {
    // A PC entry reaches every phone when to is empty and only the named phone otherwise; a
    // phone's entry reaches only the phone that sent it.
    if (deviceId.empty()) return true;
    if (fromPc) return to.empty() || to == deviceId;
    return fromId == deviceId;
}

OrderedJson clipJson(const Clip& clip) {
    OrderedJson j;
    j["id"] = clip.id;
    j["text"] = clip.text;
    j["from"] = clip.from;
    if (!clip.fromId.empty()) j["fromId"] = clip.fromId;
    j["fromPc"] = clip.fromPc;
    if (!clip.to.empty()) j["to"] = clip.to;
    j["at"] = formatUTC(clip.at);
    return j;
}

OrderedJson clipsJson(const std::vector<Clip>& clips) {
    OrderedJson list = OrderedJson::array();
    for (const Clip& c : clips)
        list.push_back(clipJson(c));
    return list;
}

std::string clipText(std::string text) {
    if (text.size() <= maxClipBytes) return text;
    // The longest valid prefix within the cap: it ends before the first bad or cut sequence.
    size_t end = 0;
    while (true) {
        // With the 65536 cap, a three-byte character starting at byte 65535 would end at 65538, so
        // the loop stops and the text keeps 65535 bytes.
        const size_t n = decodeUtf8(std::string_view(text).substr(end)).length;
        if (n == 0 || end + n > maxClipBytes) break;
        end += n;
    }
    text.resize(end);
    return text;
}

std::unique_ptr<clipBoard> loadClips(const std::string& dataDir, Clock now) {
    auto board = std::make_unique<clipBoard>();
    board->path = dataDir + "/clips.json";
    board->now = std::move(now);
    std::string text;
    // A missing or unparsable file leaves unfilled set, so a save before any Add writes null.
    if (!readWholeFile(board->path, text)) return board;
    const Json j = Json::parse(text, nullptr, false);
    if (!j.is_array()) return board;
    board->unfilled = false;
    for (const Json& entry : j) {
        board->clips.push_back(decodeClip(entry));
        // next ends one past the largest id read, whatever the file's order, so ids from Add stay
        // above them.
        board->next = std::max(board->next, board->clips.back().id + 1);
    }
    return board;
}

void clipBoard::saveLocked() {
    // Callers hold mu; every change rewrites the whole list through a temporary file.
    replaceFile0600(path, unfilled ? "null" : jsonText(clipsJson(clips))); // errors not reported
}

AddedClip clipBoard::Add(std::string text, const std::string& from, const std::string& fromId,
                         bool fromPc, const std::string& to) {
    text = clipText(std::move(text));
    // Blank text returns a default AddedClip, id 0 and added false, before the lock is taken.
    if (isBlank(text)) return {};
    std::lock_guard lock(mu);
    // Only the newest entry counts as a repeat; the sender's display name does not matter.
    if (!clips.empty()) {
        const Clip& newest = clips.front();
        if (newest.text == text && newest.fromPc == fromPc && newest.to == to &&
            newest.fromId == fromId)
            return {newest, false};
    }
    const Time at = truncateToMillis(now());
    // Ids read as creation times yet keep growing when the clock repeats or steps back.
    const int64_t id = std::max(next, unixMillis(at));
    if (id > largestClipId) return {Clip{}, false, true};
    // With next 1700000000001 and a clock at 1700000000000 the id is 1700000000001, and next moves
    // to 1700000000002.
    next = id + 1;
    clips.insert(clips.begin(), Clip{id, std::move(text), from, fromId, fromPc, to, at});
    // Inserting at the front keeps newest first; past clipsKept the oldest entries at the back are
    // dropped.
    if (clips.size() > clipsKept) clips.resize(clipsKept);
    // A board written as null becomes a list again once it holds an entry.
    unfilled = false;
    saveLocked();
    return {clips.front(), true};
}

std::vector<Clip> clipBoard::forDevice(std::string_view deviceId, int64_t after) {
    std::lock_guard lock(mu);
    std::vector<Clip> out;
    for (const Clip& c : clips)
        if (c.id > after && c.visibleTo(deviceId)) out.push_back(c);
    return out;
}

int64_t clipBoard::Last(std::string_view deviceId) {
    std::lock_guard lock(mu);
    // The first visible entry in the newest-first list holds the newest id the device sees.
    for (const Clip& c : clips)
        if (c.visibleTo(deviceId)) return c.id;
    return 0;
}

std::optional<Clip> clipBoard::Get(int64_t id) {
    std::lock_guard lock(mu);
    for (const Clip& c : clips)
        if (c.id == id) return c;
    return std::nullopt;
}

void clipBoard::Delete(int64_t id) {
    std::lock_guard lock(mu);
    const auto it =
        std::find_if(clips.begin(), clips.end(), [&](const Clip& c) { return c.id == id; });
    // The file is rewritten even when no entry had the id.
    if (it != clips.end()) clips.erase(it);
    saveLocked();
}

void clipBoard::Clear() {
    std::lock_guard lock(mu);
    clips.clear();
    unfilled = true;
    saveLocked();
}

} // namespace vire
