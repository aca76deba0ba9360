#include "server/browse.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <locale.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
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
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; // most names: no lookup
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return unicode ? char32_t(towlower_l(wint_t(c), unicode)) : c;
}

// Partial uploads are no files yet.
bool isPartialUpload(std::string_view name) {
    return name.ends_with(".virepart");
}

bool isSelfOrParent(std::string_view name) {
    return name == "." || name == "..";
}

std::optional<Entry> readEntry(int folder, const char* name) {
    struct stat info;
    // Follows links, so a link to a folder lists as a folder; a dangling link fails.
    if (fstatat(folder, name, &info, 0) != 0) return std::nullopt;
    // tv_nsec is never negative, so tv_sec is already rounded towards the past.
    return Entry{name, S_ISDIR(info.st_mode), int64_t(info.st_size), int64_t(info.st_mtim.tv_sec),
                 isHidden(name)};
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
        if (std::optional<Entry> entry = readEntry(dirfd(dir.get()), item->d_name))
            listing.entries.push_back(std::move(*entry));
    }
    if (errno != 0) return {{}, systemError("readdir", path, errno)};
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
    for (size_t i = 0; i < text.size();) {
        const CodePoint c = decodeUtf8(text.substr(i));
        if (c.length == 0) {
            out += text[i++];
            continue;
        }
        appendUtf8(out, simpleLower(c.value));
        i += c.length;
    }
    return out;
}

void sortEntries(std::vector<Entry>& entries) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const Entry& entry : entries)
        keys.push_back(lowerCased(entry.name));
    // Sorting small references and moving each entry once is faster than swapping entries.
    struct Ref {
        std::string_view key;
        bool dir;
        size_t index;
    };
    std::vector<Ref> order;
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        order.push_back({keys[i], entries[i].dir, i});
    // String views compare as unsigned bytes, which is UTF-8's code point order.
    std::sort(order.begin(), order.end(),
              [](const Ref& a, const Ref& b) { return a.dir != b.dir ? a.dir : a.key < b.key; });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (const Ref& ref : order)
        sorted.push_back(std::move(entries[ref.index]));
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
