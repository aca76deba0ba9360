// Turning a phone's path argument into a cleaned absolute path.
#pragma once

#include <string>
#include <string_view>

namespace vire::http {

struct CleanPath {
    std::string path;  // the cleaned absolute path when error is ""
    std::string error; // "missing path" or "path must be absolute"
};

// POSIX rules: "/" separates, absolute means starting with "/". A NUL would cut the path short
// in every system call, so it is refused as an invalid argument.
CleanPath cleanAbs(std::string_view p);

// The last element of a name from a phone, cleaned as a rooted path in which "/" and "\" both
// separate (names stay portable): "../../x.txt" gives "x.txt", "a\b.txt" gives "b.txt"; "" when
// nothing is left.
std::string lastNameElement(std::string_view name);

// The last element of a cleaned path ("/a/b.txt" gives "b.txt").
std::string baseName(std::string_view path);
// The folder holding a cleaned path ("/a/b" gives "/a", "/a" gives "/"); "" for the root.
std::string parentOf(std::string_view path);
// A name inside a folder, with one "/" between them.
std::string joinPath(std::string_view folder, std::string_view name);

// A single file name that works on every system phones and PCs use: not empty, not "." or "..",
// no separator, none of < > : " | ? * and no NUL.
bool isPortableName(std::string_view name);

// Windows rules ("/" and "\" separate, drive letters and UNC prefixes), for a Windows port.
CleanPath cleanAbsWindows(std::string_view p);

} // namespace vire::http
