#include "http/paths.h"

#include <vector>

namespace vire::http {
namespace {

// What differs between the platforms; the cleaning itself is shared.
struct PathRules {
    bool (*isSeparator)(char);
    char separator; // the one written back
    // Length of the prefix that stays in front unchanged (a drive or a UNC share), 0 if none.
    size_t (*volumeLength)(std::string_view);
    bool (*isAbsolute)(std::string_view volume, bool rooted);
};

size_t findSeparator(bool (*isSeparator)(char), std::string_view p, size_t from) {
    while (from < p.size() && !isSeparator(p[from]))
        ++from;
    return from;
}

// The elements of a rooted path after "." and ".." are resolved; ".." stops at the root.
std::vector<std::string_view> resolvedElements(const PathRules& rules, std::string_view rest) {
    std::vector<std::string_view> elements;
    for (size_t start = 0; start < rest.size();) {
        const size_t end = findSeparator(rules.isSeparator, rest, start);
        const std::string_view element = rest.substr(start, end - start);
        if (element == "..") {
            if (!elements.empty()) elements.pop_back();
        } else if (!element.empty() && element != ".") {
            elements.push_back(element);
        }
        start = end + 1;
    }
    return elements;
}

std::string withOwnSeparators(const PathRules& rules, std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (rules.isSeparator(c)) c = rules.separator;
    return out;
}

CleanPath clean(const PathRules& rules, std::string_view p) {
    if (p.empty()) return {"", "missing path"};
    const std::string_view volume = p.substr(0, rules.volumeLength(p));
    const std::string_view rest = p.substr(volume.size());
    const bool rooted = !rest.empty() && rules.isSeparator(rest.front());
    // Cleaning never changes whether a path is absolute, so refuse before doing it.
    if (!rules.isAbsolute(volume, rooted)) return {"", "path must be absolute"};

    std::string out = withOwnSeparators(rules, volume);
    if (!rooted) return {out, ""}; // a bare UNC share
    out += rules.separator;
    const auto elements = resolvedElements(rules, rest);
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += rules.separator;
        out += elements[i];
    }
    return {out, ""};
}

bool isSlash(char c) {
    return c == '/';
}
bool isWindowsSeparator(char c) {
    return c == '/' || c == '\\';
}

const PathRules posixRules{
    isSlash,
    '/',
    [](std::string_view) -> size_t { return 0; },
    [](std::string_view, bool rooted) { return rooted; },
};

bool hasDrive(std::string_view p) {
    const char c = p.size() >= 2 && p[1] == ':' ? p[0] : 0;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool startsWithTwoSeparators(std::string_view p) {
    return p.size() >= 2 && isWindowsSeparator(p[0]) && isWindowsSeparator(p[1]);
}

// \\server\share needs both names non-empty; anything less is no UNC prefix.
size_t uncLength(std::string_view p) {
    if (!startsWithTwoSeparators(p)) return 0;
    const size_t serverEnd = findSeparator(isWindowsSeparator, p, 2);
    if (serverEnd == 2 || serverEnd == p.size()) return 0;
    const size_t shareEnd = findSeparator(isWindowsSeparator, p, serverEnd + 1);
    return shareEnd == serverEnd + 1 ? 0 : shareEnd;
}

const PathRules windowsRules{
    isWindowsSeparator,
    '\\',
    [](std::string_view p) -> size_t { return hasDrive(p) ? 2 : uncLength(p); },
    // A drive needs a separator after it ("C:foo" is relative to that drive's current folder);
    // a UNC share is a root by itself.
    [](std::string_view volume, bool rooted) {
        return startsWithTwoSeparators(volume) || (!volume.empty() && rooted);
    },
};

} // namespace

CleanPath cleanAbs(std::string_view p) {
    if (p.find('\0') != std::string_view::npos) return {"", "invalid argument"};
    return clean(posixRules, p);
}

CleanPath cleanAbsWindows(std::string_view p) {
    return clean(windowsRules, p);
}

std::string baseName(std::string_view path) {
    return std::string(path.substr(path.rfind('/') + 1));
}

std::string parentOf(std::string_view path) {
    if (path == "/") return "";
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.ends_with('/')) out += '/';
    return out += name;
}

bool isPortableName(std::string_view name) {
    static constexpr std::string_view forbidden("/\\<>:\"|?*\0", 10);
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(forbidden) == std::string_view::npos;
}

std::string lastNameElement(std::string_view name) {
    const auto elements = resolvedElements(windowsRules, name);
    return elements.empty() ? "" : std::string(elements.back());
}

} // namespace vire::http
