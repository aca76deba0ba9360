// A path or a name of any bytes through the path rules: a cleaned path is absolute and clean,
// cleaning it again changes nothing, a name that is let through stays one element inside its
// folder, and any name goes to phones as UTF-8 that comes back as the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/path_text.h"
#include "config/utf8.h"
#include "fuzz/expect.h"
#include "http/paths.h"

using vire::fuzz::expect;
namespace http = vire::http;

namespace {

// The separators and characters no name from a phone may hold.
constexpr std::string_view refused("/\\<>:\"|?*\0", 10);

// Splits after the volume: every element must be a real one, with one separator between them.
void expectCleanElements(std::string_view rest, char separator) {
    if (rest == std::string_view(&separator, 1)) return;
    expect(!rest.ends_with(separator), "only a root ends with a separator");
    for (size_t start = 1; start <= rest.size();) {
        const size_t end = std::min(rest.find(separator, start), rest.size());
        const std::string_view element = rest.substr(start, end - start);
        expect(!element.empty(), "a cleaned path has no doubled separator");
        expect(element != "." && element != "..", "a cleaned path has no . or .. element");
        start = end + 1;
    }
}

void checkPosix(std::string_view input) {
    const http::CleanPath p = http::cleanAbs(input);
    if (!p.error.empty()) {
        expect(p.path.empty(), "a refused path gives no path");
        return;
    }
    expect(p.path.starts_with('/'), "a cleaned path is absolute");
    expect(p.path.find('\0') == std::string::npos, "a cleaned path holds no NUL");
    expectCleanElements(p.path, '/');
    expect(http::cleanAbs(p.path).path == p.path, "cleaning is idempotent");
    if (p.path != "/")
        expect(http::joinPath(http::parentOf(p.path), http::baseName(p.path)) == p.path,
               "a path is its folder joined with its base name");
}

// Only the part after a drive ("C:") or a share ("\\server\share") is cleaned.
void checkWindows(std::string_view input) {
    const http::CleanPath p = http::cleanAbsWindows(input);
    if (!p.error.empty()) return;
    expect(p.path.find('/') == std::string::npos, "only backslashes separate");
    expect(http::cleanAbsWindows(p.path).path == p.path, "cleaning is idempotent");
    size_t volume = p.path.size() >= 2 && p.path[1] == ':' ? 2 : 0;
    if (p.path.starts_with("\\\\")) {
        volume = std::min(p.path.find('\\', 2), p.path.size());
        volume = std::min(p.path.find('\\', volume + 1), p.path.size());
    }
    expectCleanElements(std::string_view(p.path).substr(volume), '\\');
}

// An accepted name joined to a folder is a file directly inside that folder.
void checkName(const std::string& name) {
    if (!http::isPortableName(name)) return;
    expect(name != "." && name != "..", "an accepted name is no . or ..");
    expect(name.find_first_of(refused) == std::string::npos,
           "an accepted name has no separator and none of the refused characters");
    const http::CleanPath inside = http::cleanAbs(http::joinPath("/up", name));
    expect(inside.error.empty() && http::parentOf(inside.path) == "/up" &&
               http::baseName(inside.path) == name,
           "an accepted name stays in its folder");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkPosix(input);
    checkWindows(input);
    checkName(input);
    const std::string last = http::lastNameElement(input);
    expect(last.find_first_of("/\\") == std::string::npos && last != "." && last != "..",
           "a name's last element is one element");
    expect(http::lastNameElement(last) == last, "a last element is its own last element");
    checkName(last);
    const std::string text = vire::pathText(input);
    expect(vire::toValidUtf8(text) == text, "a name goes to phones as UTF-8");
    expect(vire::pathBytes(text) == input, "a name's text comes back as the same bytes");
    return 0;
}
