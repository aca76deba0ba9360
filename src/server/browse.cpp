#include "server/browse.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <locale.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <wctype.h>

#include "config/path_text.h"
#include "config/utf8.h"
#include "http/paths.h"
#include "platform/platform.h"
#include "server/api.h"

namespace vire {

namespace {

// Unicode's simple lower-case mapping from the C library's tables for C.UTF-8, whatever locale
// the program runs in.
char32_t simpleLower(char32_t c) {
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return unicode ? char32_t(towlower_l(wint_t(c), unicode)) : c;
}

// Appends the text lower-cased (see lowerCased); ASCII, most names, without decoding.
void appendLowerCased(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const char b = text[i];
        if (static_cast<unsigned char>(b) < 0x80) {
            out += b >= 'A' && b <= 'Z' ? char(b + ('a' - 'A')) : b;
            ++i;
            continue;
        }
        const CodePoint c = decodeUtf8(text.substr(i));
        if (c.length == 0) {
            out += text[i++];
            continue;
        }
        appendUtf8(out, simpleLower(c.value));
        i += c.length;
    }
}

// A key's first 16 bytes as a number that orders as the bytes do (shorter keys padded with 0,
// which no name holds). Sixteen, because names in one folder often share their first eight
// ("IMG_2024", "photo-00").
using KeyHead = unsigned __int128;

KeyHead leadingBytes(std::string_view key) {
    KeyHead head = 0;
    for (size_t i = 0; i < sizeof head; ++i)
        head = head << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0);
    return head;
}

// Sorting these and moving each entry once is faster than swapping entries.
struct SortKey {
    KeyHead head;
    std::string_view key;
    size_t index;
    bool dir;
};

// Partial uploads are no files yet.
bool isPartialUpload(std::string_view name) {
    return name.ends_with(".virepart");
}

bool isSelfOrParent(std::string_view name) {
    return name == "." || name == "..";
}

// Fills in what stat says of an entry that has its name; false when the entry is gone or is a
// dangling link.
bool statEntry(int folder, Entry& entry) {
    struct stat info;
    // Follows links, so a link to a folder lists as a folder.
    if (fstatat(folder, entry.name.c_str(), &info, 0) != 0) return false;
    entry.dir = S_ISDIR(info.st_mode);
    entry.size = int64_t(info.st_size);
    // tv_nsec is never negative, so tv_sec is already rounded towards the past.
    entry.mod = int64_t(info.st_mtim.tv_sec);
    entry.hidden = isHidden(entry.name);
    return true;
}

// The stat calls, which take most of a large listing's time, run on several threads for a large
// folder; the entries that could not be read are left out.
constexpr size_t entriesPerThread = 4096;
constexpr unsigned maxStatThreads = 4;

void statEntries(int folder, std::vector<Entry>& entries) {
    std::vector<char> found(entries.size());
    const auto statSlice = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            found[i] = statEntry(folder, entries[i]);
    };
    const size_t threads = std::clamp<size_t>(
        entries.size() / entriesPerThread, 1,
        std::min(maxStatThreads, std::max(std::thread::hardware_concurrency(), 1u)));
    const size_t slice = (entries.size() + threads - 1) / threads;
    {
        std::vector<std::jthread> helpers;
        for (size_t t = 1; t < threads; ++t) {
            const size_t from = t * slice, to = std::min(entries.size(), from + slice);
            try {
                helpers.emplace_back(statSlice, from, to);
            } catch (const std::system_error&) {
                statSlice(from, to); // no thread to spare: this one reads the slice
            }
        }
        statSlice(0, std::min(entries.size(), slice));
    }
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!found[i]) continue;
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.resize(kept);
}

struct Listing {
    std::vector<Entry> entries;
    std::string error; // "" when the folder was read
};

Listing readFolder(const std::string& path) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) return {{}, systemError("open", path, errno)};
    Listing listing;
    for (;;) {
        errno = 0; // readdir tells the end from a failure only through errno
        const dirent* item = readdir(dir.get());
        if (!item) break;
        if (isSelfOrParent(item->d_name) || isPartialUpload(item->d_name)) continue;
        listing.entries.push_back({item->d_name});
    }
    if (errno != 0) return {{}, systemError("readdir", path, errno)};
    statEntries(dirfd(dir.get()), listing.entries);
    return listing;
}

// Printable ASCII that jsonText writes unchanged: all but the quote, the backslash and markup.
bool isPlainByte(char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// A name or path as phones see it.
void appendPathText(std::string& out, const std::string& path) {
    if (!std::all_of(path.begin(), path.end(), isPlainByte)) {
        out += jsonText(Json(pathText(path))); // the rare name that needs escapes or mapping
        return;
    }
    out += '"';
    out += path;
    out += '"';
}

void appendNumber(std::string& out, int64_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void appendEntry(std::string& out, const Entry& entry) {
    out += "{\"n\":";
    appendPathText(out, entry.name);
    out += entry.dir ? ",\"d\":true,\"s\":" : ",\"d\":false,\"s\":";
    appendNumber(out, entry.size);
    out += ",\"m\":";
    appendNumber(out, entry.mod);
    out += entry.hidden ? ",\"h\":true}" : "}";
}

void appendEntries(std::string& out, const std::vector<Entry>& entries) {
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        appendEntry(out, entries[i]);
    }
    out += ']';
}

// An ad-hoc object, but OrderedJson with its keys written in ascending order: Json would sort
// the keys of the records inside as well.
OrderedJson driveView() {
    const std::vector<Drive> drives = listDrives();
    std::vector<Entry> entries;
    for (const Drive& drive : drives)
        entries.push_back({drive.path, true, int64_t(drive.total), 0, false});
    return {{"drives", drivesJson(drives)},
            {"entries", entries.empty() ? OrderedJson() : OrderedJson(entries)},
            {"parent", nullptr},
            {"path", ""}};
}

} // namespace

void to_json(OrderedJson& j, const Entry& entry) {
    j = {{"n", pathText(entry.name)}, {"d", entry.dir}, {"s", entry.size}, {"m", entry.mod}};
    if (entry.hidden) j["h"] = true;
}

std::string lowerCased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendLowerCased(out, text);
    return out;
}

void sortEntries(std::vector<Entry>& entries) {
    // All keys in one buffer, each with its first bytes as a number: most comparisons end there.
    std::string keys;
    std::vector<size_t> ends;
    ends.reserve(entries.size());
    for (const Entry& entry : entries) {
        appendLowerCased(keys, entry.name);
        ends.push_back(keys.size());
    }
    std::vector<SortKey> order;
    order.reserve(entries.size());
    for (size_t i = 0, start = 0; i < entries.size(); start = ends[i++]) {
        const std::string_view key(keys.data() + start, ends[i] - start);
        order.push_back({leadingBytes(key), key, i, entries[i].dir});
    }
    // Both the numbers and the views compare as unsigned bytes, which is UTF-8's code point order.
    std::sort(order.begin(), order.end(), [&](const SortKey& a, const SortKey& b) {
        if (a.dir != b.dir) return a.dir;
        if (a.head != b.head) return a.head < b.head;
        if (const int byKey = a.key.compare(b.key)) return byKey < 0;
        return entries[a.index].name < entries[b.index].name; // only the case differs
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (const SortKey& key : order)
        sorted.push_back(std::move(entries[key.index]));
    entries = std::move(sorted);
}

std::string folderReplyText(const std::vector<Entry>& entries, const std::string& path) {
    std::string out;
    // Room for every row with its largest numbers (more only for names that need escapes), so the
    // text is not copied while it grows; reserved pages that stay unused take no memory.
    size_t room = 2 * path.size() + 64;
    for (const Entry& entry : entries)
        room += entry.name.size() + 80;
    out.reserve(room);
    out += "{\"entries\":";
    appendEntries(out, entries);
    out += ",\"parent\":";
    appendPathText(out, http::parentOf(path));
    out += ",\"path\":";
    appendPathText(out, path);
    out += '}';
    return out;
}

void API::handleList(http::Response& w, http::Request& r, const PairedDevice&) {
    if (r.query("p").empty()) return http::writeJSON(w, driveView());
    const http::CleanPath folder = pathArgument(r, "p");
    if (!folder.error.empty()) return http::writeError(w, 400, folder.error);
    Listing listing = readFolder(folder.path);
    if (!listing.error.empty()) return http::writeError(w, 404, listing.error);
    sortEntries(listing.entries);
    http::writeJSONText(w, folderReplyText(listing.entries, folder.path));
}

} // namespace vire
