// A phone's request target of any text: its query arguments as the handlers read them, through
// the path rules and the number rule.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/expect.h"
#include "http/http.h"
#include "http/paths.h"
#include "server/upload.h"

using vire::fuzz::expect;
namespace http = vire::http;

namespace {

// Both '/' and '\\' count, so a name with either is more than one element.
bool hasSeparator(std::string_view name) {
    return name.find_first_of("/\\") != std::string_view::npos;
}

// Absolute, "/" between non-empty elements, none of them "." or "..", no "/" at the end but the
// root's, no NUL; cleaning it again changes nothing.
void expectCleanPath(const std::string& path) {
    expect(path.starts_with('/'), "a cleaned path is absolute");
    expect(path == "/" || !path.ends_with('/'), "only the root ends with /");
    expect(path.find('\0') == std::string::npos, "a cleaned path holds no NUL");
    // For "/" the loop never runs. end falls back to size() for the last element, where find gives
    // npos. For "/a/bc" the elements are "a" (1..2) and "bc" (3..5), then start becomes 6 and the
    // loop stops.
    for (size_t start = 1; start < path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view element = std::string_view(path).substr(start, end - start);
        expect(!element.empty() && element != "." && element != "..",
               "a cleaned path has no empty, . or .. element");
        start = end + 1;
    }
    expect(http::cleanAbs(path).path == path, "cleaning a cleaned path changes nothing");
    // The root is skipped because it has no element to split off.
    if (path != "/")
        expect(http::joinPath(http::parentOf(path), http::baseName(path)) == path,
               "a path is its folder joined with its base name");
}

void checkPathArgument(const std::string& value) {
    const http::CleanPath p = http::cleanAbs(value);
    // An accepted path must meet every clean-path rule. A refused one must carry no path and one
    // of the three reasons.
    if (p.error.empty()) return expectCleanPath(p.path);
    expect(p.path.empty(), "a refused path gives no path");
    expect(p.error == "missing path" || p.error == "path must be absolute" ||
               p.error == "invalid argument",
           "a refused path says why");
}

void checkUpload(const http::Request& r) {
    const vire::UploadPaths up = vire::uploadPaths(r);
    // Refused uploads are not checked further. Only an accepted one must have a clean folder, a
    // one-element name and its partial file next to it.
    if (!up.error.empty()) return;
    expectCleanPath(up.folder);
    expect(http::isPortableName(up.name) && !hasSeparator(up.name),
           "an upload's name is one portable element");
    expect(http::parentOf(up.partial) == up.folder, "the partial file lies in the folder");
    expect(http::baseName(up.partial) == up.name + "." + up.uid + ".virepart",
           "the partial file is named after the upload");
}

void checkNumber(const std::string& value) {
    const int64_t n = http::queryNumber(value);
    // The round trip through to_string demands that any value queryNumber returns reads back
    // unchanged.
    expect(http::queryNumber(std::to_string(n)) == n, "a number reads back as itself");
    // A negative result needs a leading '-', and a non-zero result needs some digit 1 to 9. Text
    // without one, such as "", "0" or "abc", must therefore give 0.
    if (n < 0) expect(value.starts_with('-'), "only a minus sign gives a negative number");
    if (n != 0)
        expect(value.find_first_of("123456789") != std::string::npos,
               "only a digit other than 0 gives a number other than 0");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The whole input is the request target of a local GET with no headers and an empty body.
    const http::Request r =
        http::Request::local("GET", std::string(reinterpret_cast<const char*>(data), size), {}, "");
    // Percent-decoding turns three bytes into one, so no decoded argument may exceed the raw
    // input.
    for (const char* key : {"p", "dir", "name", "to", "uid", "id", "after", "w", "off"})
        expect(r.query(key).size() <= size, "decoding never makes an argument longer");
    checkPathArgument(r.query("p"));
    checkUpload(r);
    // Whatever "name" holds, its last element must be one element, never "." or "..".
    const std::string last = http::lastNameElement(r.query("name"));
    expect(!hasSeparator(last) && last != "." && last != "..",
           "a name's last element is one element");
    if (http::isPortableName(r.query("to")))
        expect(!hasSeparator(r.query("to")), "a portable name has no separator");
    for (const char* key : {"id", "after"})
        checkNumber(r.query(key));
    return 0;
}
