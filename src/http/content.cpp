/*
 * Supports serving files over HTTP: it formats and parses HTTP dates, picks a content type from
 * the file name or by sniffing the first bytes, and parses Range headers. serveContent ties these
 * together. It sets Last-Modified and checks the conditional headers in a fixed order, then fixes
 * the content type. After that it sends the whole file, one range, or a multipart/byteranges body
 * whose Content-Length is computed before any byte goes out. Bytes are read with pread and passed
 * to a BodyWriter, which is the response's own write unless the caller supplies one.
 */
#include "http/content.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "config/config.h"

namespace vire::http {

namespace {

// This is the upper bound of the copy buffer; copyRange uses a smaller buffer for a shorter range.
constexpr size_t readSize = 512 * 1024;
// sniffContentType looks at no more than this many leading bytes, and typeOfContent reads this
// many.
constexpr size_t sniffSize = 512;
// Past this many parts a multipart reply costs more in part headers and reads than the content.
constexpr size_t maxParts = 100;

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), as gmtime_r fills them. Parsing with
// %b matches the month names exactly, case included.
constexpr std::array<const char*, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Both ASCII only, whatever the locale: the desktop runs in the user's, which may count other
// bytes as letters or fold "I" to a dotless i (Turkish).
bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Parses the whole string as one decimal number: empty text, trailing characters, a leading '+' or
// a value that does not fit all give nothing, so "12a" fails.
template <class T> std::optional<T> parseNumber(std::string_view s) {
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// ---- dates ----

// Reads a date by a pattern: %a a day name (any length), %d day, %e day padded with a space, %b
// month name, %Y four-digit year, %y two-digit year, %T hh:mm:ss; other characters must match.
std::optional<std::time_t> parseDatePattern(std::string_view s, std::string_view pattern) {
    std::tm tm{};
    size_t pos = 0;
    // Takes exactly n characters as one number, and fails when fewer than n remain.
    const auto digits = [&](size_t n, int& out) {
        if (pos + n > s.size()) return false;
        const auto v = parseNumber<int>(s.substr(pos, n));
        if (!v) return false;
        out = *v;
        pos += n;
        return true;
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
        bool ok = true;
        // A '%' makes the next pattern character a directive. Any other character, or a '%' at the
        // very end, maps to '\0' and must then match the text literally in the default case.
        const char p = pattern[i] == '%' && i + 1 < pattern.size() ? pattern[++i] : '\0';
        switch (p) {
        case 'a':
            // Day names are skipped, not checked: any run of ASCII letters passes, even an empty
            // one.
            while (pos < s.size() && isAsciiLetter(s[pos]))
                ++pos;
            break;
        case 'd':
            ok = digits(2, tm.tm_mday);
            break;
        case 'e':
            // Accepts a space followed by one digit, as in the asctime form, or else two digits.
            if (pos < s.size() && s[pos] == ' ')
                ++pos, ok = digits(1, tm.tm_mday);
            else
                ok = digits(2, tm.tm_mday);
            break;
        case 'b': {
            // Compares three characters with each name. Near the end of the text substr is
            // shorter, so no name matches and ok is false.
            const auto it = std::find_if(monthNames.begin(), monthNames.end(),
                                         [&](const char* m) { return s.substr(pos, 3) == m; });
            ok = it != monthNames.end();
            tm.tm_mon = int(it - monthNames.begin());
            pos += 3;
            break;
        }
        case 'Y':
            // Stored as years since 1900, as struct tm counts them: 2024 becomes 124.
            ok = digits(4, tm.tm_year), tm.tm_year -= 1900;
            break;
        case 'y': // two-digit years of the obsolete form: 70-99 are 19xx
            ok = digits(2, tm.tm_year);
            // For example, "94" stays 94 (1994) and "05" becomes 105 (2005).
            if (tm.tm_year < 70) tm.tm_year += 100;
            break;
        case 'T':
            ok = digits(2, tm.tm_hour) && pos < s.size() && s[pos++] == ':' &&
                 digits(2, tm.tm_min) && pos < s.size() && s[pos++] == ':' && digits(2, tm.tm_sec);
            break;
        default:
            ok = pos < s.size() && s[pos++] == pattern[i];
        }
        if (!ok) return std::nullopt;
    }
    // Only field ranges are checked, not month lengths, so a 31st in a shorter month passes here
    // and is left to timegm. tm_sec may be 60.
    if (pos != s.size() || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return std::nullopt;
    // timegm reads tm as UTC, so the local time zone plays no part. The day name is never compared
    // with the date.
    return timegm(&tm);
}

// ---- content types ----

struct TypeByExtension {
    const char* ext;
    const char* type;
};

// A type is found by exact match on the lower-cased extension after the last dot; the first entry
// that equals it wins.
constexpr TypeByExtension extensionTypes[] = {
    // text
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".xml", "text/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".log", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".vcf", "text/vcard; charset=utf-8"},
    {".ics", "text/calendar; charset=utf-8"},
    // pictures
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".avif", "image/avif"},
    // video
    {".mp4", "video/mp4"},
    {".m4v", "video/x-m4v"},
    {".mov", "video/quicktime"},
    {".mkv", "video/x-matroska"},
    {".webm", "video/webm"},
    {".avi", "video/x-msvideo"},
    {".3gp", "video/3gpp"},
    {".mpg", "video/mpeg"},
    {".mpeg", "video/mpeg"},
    {".wmv", "video/x-ms-wmv"},
    {".ts", "video/mp2t"},
    // audio
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".wav", "audio/wav"},
    {".flac", "audio/flac"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/opus"},
    {".wma", "audio/x-ms-wma"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    // documents
    {".pdf", "application/pdf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".rtf", "application/rtf"},
    {".epub", "application/epub+zip"},
    // archives and packages
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".bz2", "application/x-bzip2"},
    {".xz", "application/x-xz"},
    {".7z", "application/x-7z-compressed"},
    {".rar", "application/vnd.rar"},
    {".apk", "application/vnd.android.package-archive"},
    {".iso", "application/x-iso9660-image"},
    // fonts and the rest
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
};

// prefix is a string_view so entries can hold zero bytes. Such entries are built with an explicit
// length, because a plain literal converted to a string_view would end at its first NUL.
struct Signature {
    std::string_view prefix;
    const char* type;
};

// Binary formats recognised by their first bytes.
constexpr Signature signatures[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"OggS", "application/ogg"},
    {"ID3", "audio/mpeg"},
    {"fLaC", "audio/flac"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"Rar!\x1A\x07", "application/x-rar-compressed"},
    {"7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
};

// Markup starts, compared without regard to case after leading white space; each must be
// followed by a space or ">".
constexpr std::string_view htmlStarts[] = {"<!doctype html",
                                           "<html",
                                           "<head",
                                           "<script",
                                           "<iframe",
                                           "<h1",
                                           "<div",
                                           "<font",
                                           "<table",
                                           "<a",
                                           "<style",
                                           "<title",
                                           "<b",
                                           "<body",
                                           "<br",
                                           "<p",
                                           "<!--"};

// Control bytes that count as binary. Tab, line feed, form feed, carriage return and 0x1B are left
// out, so text that contains them still sniffs as text.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// RIFF containers and ISO base media files carry their kind a few bytes in.
const char* sniffContainer(std::string_view head) {
    // Each size check comes before the substr that follows it, so every compared byte exists.
    if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP")
        return "image/webp";
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WAVE")
        return "audio/wave";
    if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "AVI ")
        return "video/avi";
    // An ftyp box whose brand is not listed below reads as video/mp4.
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
        const std::string_view brand = head.substr(8, 4);
        if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heic";
        if (brand == "avif") return "image/avif";
        if (brand.starts_with("M4A")) return "audio/mp4";
        if (brand == "qt  ") return "video/quicktime";
        return "video/mp4";
    }
    return nullptr;
}

// ---- ranges ----

uint64_t endOf(const ByteRange& r) {
    // The end is exclusive: start 10 with length 5 gives 15, and its last byte is 14.
    return r.start + r.length;
}

// Overlapping and adjacent ranges become one part, sent where the first of them was asked.
std::vector<ByteRange> mergeRanges(const std::vector<ByteRange>& ranges) {
    struct Part {
        ByteRange range;
        size_t asked; // its place in the request
    };
    std::vector<Part> byStart;
    for (size_t i = 0; i < ranges.size(); ++i)
        byStart.push_back({ranges[i], i});
    // Sorting by start means each range either extends the last merged part or starts a new one.
    std::sort(byStart.begin(), byStart.end(),
              [](const Part& a, const Part& b) { return a.range.start < b.range.start; });
    std::vector<Part> merged;
    for (const Part& p : byStart) {
        // A start past the end leaves a gap; a start equal to the end is adjacent, so (0,10) and
        // (10,10) become (0,20).
        if (merged.empty() || p.range.start > endOf(merged.back().range)) {
            merged.push_back(p);
            continue;
        }
        Part& into = merged.back();
        // max keeps a range that lies inside the part from shortening it.
        into.range.length = std::max(endOf(into.range), endOf(p.range)) - into.range.start;
        into.asked = std::min(into.asked, p.asked);
    }
    // Parts go back into request order. Asked (500,100), (0,100), (50,100), the merge gives
    // (0,150) asked second and (500,100) asked first, and they are sent as (500,100) then (0,150).
    std::sort(merged.begin(), merged.end(),
              [](const Part& a, const Part& b) { return a.asked < b.asked; });
    std::vector<ByteRange> parts;
    for (const Part& p : merged)
        parts.push_back(p.range);
    return parts;
}

// The parts to send; none means the whole content, which is what a request for more bytes than
// the content holds, or for too many parts, gets.
std::vector<ByteRange> partsToSend(const std::vector<ByteRange>& ranges, uint64_t size) {
    // Lengths are summed before merging, so overlaps count each time they appear: two requests for
    // all of a 100-byte file ask for 200 bytes and get the whole content.
    uint64_t asked = 0;
    for (const ByteRange& r : ranges)
        if ((asked += r.length) > size) return {};
    std::vector<ByteRange> parts = mergeRanges(ranges);
    // The part limit applies after merging, so many adjacent ranges can still be served.
    if (parts.size() > maxParts) return {};
    return parts;
}

// ---- serving ----

std::string contentRange(const ByteRange& r, uint64_t size) {
    // The last byte is inclusive: (0,100) of 1000 gives "bytes 0-99/1000". The length is never
    // zero here, because parseRanges never makes an empty range.
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

std::string partHeader(const std::string& boundary, bool first, const ByteRange& r, uint64_t size,
                       const std::string& type) {
    // Every part after the first begins with the CRLF that ends the previous part's bytes, and the
    // closing boundary brings its own leading CRLF.
    return std::string(first ? "" : "\r\n") + "--" + boundary +
           "\r\nContent-Range: " + contentRange(r, size) + "\r\nContent-Type: " + type + "\r\n\r\n";
}

std::string closingBoundary(const std::string& boundary) {
    return "\r\n--" + boundary + "--\r\n";
}

// Copies length bytes from offset; false when the client went away or the file could not be read.
bool copyRange(int fd, uint64_t offset, uint64_t length, const BodyWriter& write) {
    // The buffer is no larger than the range, and at least one byte, so new[] gets a non-zero size
    // even for an empty range.
    const size_t bufferSize = size_t(std::min<uint64_t>(readSize, std::max<uint64_t>(length, 1)));
    const std::unique_ptr<char[]> buf(new char[bufferSize]);
    while (length > 0) {
        const ssize_t n =
            pread(fd, buf.get(), size_t(std::min<uint64_t>(bufferSize, length)), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 means the file ended before length bytes were read, which counts as a
        // failure like a read error.
        if (n <= 0) return false;
        if (!write(buf.get(), size_t(n))) return false;
        offset += uint64_t(n);
        length -= uint64_t(n);
    }
    return true;
}

// none means the header is absent or unreadable and decides nothing; holds lets the request go on;
// fails stops it.
enum class Condition { none, holds, fails };

// Times are compared in whole seconds, as HTTP dates carry them.
Condition modifiedSince(std::string_view header, std::time_t modified) {
    const auto since = parseHTTPDate(header);
    if (header.empty() || !since) return Condition::none;
    // Here modified <= since means the file has not changed since then: this condition fails and
    // leads to 304, while the same comparison holds in unmodifiedSince.
    return modified <= *since ? Condition::fails : Condition::holds;
}

Condition unmodifiedSince(std::string_view header, std::time_t modified) {
    const auto since = parseHTTPDate(header);
    if (header.empty() || !since) return Condition::none;
    return modified <= *since ? Condition::holds : Condition::fails;
}

// The content has no entity tag, so only "*" can match one.
Condition matchesAnyTag(std::string_view header) {
    if (header.empty()) return Condition::none;
    // Any list of tags other than "*" fails, because no tag of this content exists to match.
    return trim(header) == "*" ? Condition::holds : Condition::fails;
}

void replyNotModified(Response& w) {
    w.setStatus(304);
}
void replyPreconditionFailed(Response& w) {
    w.setStatus(412);
}

// Handles the conditional headers; false when the reply was already given. rangeHeader is the
// Range header still to honour ("" when If-Range says the content changed).
bool checkPreconditions(Response& w, Request& r, std::time_t modified, bool known,
                        std::string& rangeHeader) {
    const bool getOrHead = r.method() == "GET" || r.method() == "HEAD";
    // If-Match comes first. If-Unmodified-Since counts only when If-Match is absent and the
    // modification time is known.
    Condition c = matchesAnyTag(r.header("If-Match"));
    if (c == Condition::none && known)
        c = unmodifiedSince(r.header("If-Unmodified-Since"), modified);
    if (c == Condition::fails) {
        replyPreconditionFailed(w);
        return false;
    }
    const Condition noneMatch = matchesAnyTag(r.header("If-None-Match"));
    // "If-None-Match: *" holds for any content that exists: GET and HEAD get 304, other methods
    // get 412.
    if (noneMatch == Condition::holds) {
        getOrHead ? replyNotModified(w) : replyPreconditionFailed(w);
        return false;
    }
    // If-Modified-Since is looked at only when If-None-Match is absent, and only for GET and HEAD.
    if (noneMatch == Condition::none && getOrHead && known &&
        modifiedSince(r.header("If-Modified-Since"), modified) == Condition::fails) {
        replyNotModified(w);
        return false;
    }
    rangeHeader = std::string(r.header("Range"));
    const std::string_view ifRange = r.header("If-Range");
    // If-Range must give exactly the modification time in seconds. An entity tag, an unreadable
    // date or an unknown time drops the Range, so the whole content is sent.
    if (!rangeHeader.empty() && getOrHead && !ifRange.empty()) {
        const auto at = parseHTTPDate(ifRange);
        if (!known || !at || *at != modified) rangeHeader.clear();
    }
    return true;
}

std::string typeOfContent(int fd, std::string_view name) {
    std::string type = contentTypeByName(name);
    if (!type.empty()) return type;
    // The file is read only when the name gives no type. A failed read sniffs an empty head, which
    // reads as text/plain.
    char head[sniffSize];
    const ssize_t n = pread(fd, head, sizeof head, 0);
    return sniffContentType(std::string_view(head, size_t(n > 0 ? n : 0)));
}

} // namespace

std::string formatHTTPDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    // Day and month names come from the tables, so the text is English whatever the locale. The
    // buffer has room for years of more than four digits.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[tm.tm_wday],
                  tm.tm_mday, monthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
    // Tried in turn, with the first pattern that reads the whole text winning: the current form,
    // the obsolete form with dashes and a two-digit year, and the asctime form.
    for (std::string_view pattern :
         {"%a, %d %b %Y %T GMT", "%a, %d-%b-%y %T GMT", "%a %b %e %T %Y"})
        if (auto t = parseDatePattern(text, pattern)) return t;
    return std::nullopt;
}

std::string contentTypeByName(std::string_view name) {
    // Only the text after the last dot counts, so "a.tar.gz" gives application/gzip. A name with
    // no dot gives "", which leaves the choice to sniffing.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    const std::string ext = lower(name.substr(dot));
    for (const auto& e : extensionTypes)
        if (ext == e.ext) return e.type;
    return "";
}

std::string sniffContentType(std::string_view head) {
    head = head.substr(0, sniffSize);
    // Signatures are tried first and in table order, so a leading byte-order mark makes the
    // content text before any markup test.
    for (const auto& s : signatures)
        if (head.starts_with(s.prefix)) return s.type;
    if (const char* type = sniffContainer(head)) return type;
    std::string_view text = head;
    // Skips tab, line feed, form feed, carriage return and space. The '\0' test is needed because
    // strchr also finds the terminating NUL, so a zero byte would otherwise count as white space.
    while (!text.empty() && std::strchr("\t\n\x0C\r ", text.front()) && text.front() != '\0')
        text.remove_prefix(1);
    // Sixteen lower-cased bytes hold the longest start, "<!doctype html" (14 bytes), and the byte
    // after it.
    const std::string start = lower(text.substr(0, 16));
    // The byte after the tag must be a space or '>', so "<bold" is not taken for "<b". Text that
    // ends right after a tag does not match.
    for (std::string_view tag : htmlStarts)
        if (start.starts_with(tag) && start.size() > tag.size() &&
            (start[tag.size()] == ' ' || start[tag.size()] == '>'))
            return "text/html; charset=utf-8";
    // "<?xml" is matched with case, on the text before it was lower-cased.
    if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
    // Only the control bytes from isBinaryByte make content binary; bytes of 0x80 and above count
    // as text.
    const bool binary = std::any_of(head.begin(), head.end(), [](char c) {
        return isBinaryByte(static_cast<unsigned char>(c));
    });
    return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, uint64_t size) {
    std::vector<ByteRange> ranges;
    // Only the "bytes" unit is read, and it must open the header exactly.
    if (!header.starts_with("bytes=")) return std::nullopt;
    std::string_view rest = header.substr(6);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view spec = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        // Empty specs, as in "bytes=0-1,,5-6", are skipped.
        if (spec.empty()) continue;
        const size_t dash = spec.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        const std::string_view first = trim(spec.substr(0, dash));
        const std::string_view last = trim(spec.substr(dash + 1));
        if (first.empty()) { // the last N bytes
            const auto n = parseNumber<uint64_t>(last);
            if (!n) return std::nullopt;
            // "-0", or any suffix of an empty file, adds no range.
            if (*n == 0 || size == 0) continue; // asks for nothing that exists
            // A suffix longer than the content takes all of it: "-500" of 200 bytes gives (0,200).
            const uint64_t length = std::min(*n, size);
            ranges.push_back({size - length, length});
            continue;
        }
        const auto start = parseNumber<uint64_t>(first);
        if (!start) return std::nullopt;
        // Without a last position the range runs to the end: "100-" of 1000 bytes gives (100,900).
        uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
            const auto given = parseNumber<uint64_t>(last);
            // A last position before the first is malformed and rejects the whole header.
            if (!given || *given < *start) return std::nullopt;
            // Clamped to the content: "0-5000" of 1000 bytes gives (0,1000).
            end = std::min(*given, end);
        }
        // A start at or past the end is dropped, not treated as an error. When every spec is
        // dropped, the empty list makes the caller reply 416.
        if (*start >= size) continue;
        ranges.push_back({*start, end - *start + 1});
    }
    return ranges;
}

void serveContent(Response& w, Request& r, std::string_view name, Time modified, int fd,
                  uint64_t size, const BodyWriter& writer) {
    const BodyWriter write =
        writer ? writer : [&w](const char* data, size_t n) { return w.write(data, n); };
    // Year 1 and the Unix epoch mean "unknown" for a modification time.
    const std::time_t modSecs =
        modified == zeroTime
            ? 0
            : std::chrono::floor<std::chrono::seconds>(modified).time_since_epoch().count();
    // Both zeroTime and the epoch give 0 here, and with 0 no Last-Modified is sent and the date
    // conditions are skipped.
    const bool known = modSecs != 0;
    if (known) w.setHeader("Last-Modified", formatHTTPDate(modSecs));

    std::string rangeHeader;
    // On false, checkPreconditions has already set 304 or 412, and nothing is written.
    if (!checkPreconditions(w, r, modSecs, known, rangeHeader)) return;

    // A Content-Type set by the caller is kept, and it also labels each part of a multipart reply.
    std::string type(w.header("Content-Type"));
    if (type.empty()) {
        type = typeOfContent(fd, name);
        w.setHeader("Content-Type", type);
    }
    std::vector<ByteRange> ranges;
    if (!rangeHeader.empty()) {
        const auto parsed = parseRanges(rangeHeader, size);
        if (!parsed || parsed->empty()) {
            if (parsed) w.setHeader("Content-Range", "bytes */" + std::to_string(size));
            return writeError(w, 416,
                              parsed ? "invalid range: failed to overlap" : "invalid range");
        }
        // The list can come back empty (too many bytes or parts), and then the whole content is
        // sent with 200.
        ranges = partsToSend(*parsed, size);
    }
    w.setHeader("Accept-Ranges", "bytes");
    const bool head = r.method() == "HEAD";

    if (ranges.empty()) {
        w.setHeader("Content-Length", std::to_string(size));
        if (!head) copyRange(fd, 0, size, write);
        return;
    }
    w.setStatus(206);
    if (ranges.size() == 1) {
        w.setHeader("Content-Range", contentRange(ranges[0], size));
        w.setHeader("Content-Length", std::to_string(ranges[0].length));
        if (!head) copyRange(fd, ranges[0].start, ranges[0].length, write);
        return;
    }
    // The boundary is made once, so the length computed below and the parts written use the same
    // text.
    const std::string boundary = randHex(30);
    // The length is summed from the exact part headers and the closing boundary before anything is
    // written, so HEAD declares the same length as GET.
    uint64_t length = closingBoundary(boundary).size();
    for (size_t i = 0; i < ranges.size(); ++i)
        length += partHeader(boundary, i == 0, ranges[i], size, type).size() + ranges[i].length;
    w.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.setHeader("Content-Length", std::to_string(length));
    if (head) return;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const std::string part = partHeader(boundary, i == 0, ranges[i], size, type);
        // Stops at the first failed write or read, and the closing boundary is then not sent.
        if (!write(part.data(), part.size()) ||
            !copyRange(fd, ranges[i].start, ranges[i].length, write))
            return;
    }
    const std::string close = closingBoundary(boundary);
    write(close.data(), close.size());
}

} // namespace vire::http
