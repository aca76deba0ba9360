/*
 * Tests path cleaning under POSIX and Windows rules, and two name checks: whether a name is
 * portable and what the last element of a name is. Each cleaning case passes an input through a
 * cleaner and compares both the resulting path and the error text. A successful case expects an
 * empty error, and a failing case expects an empty path. The cases show that ".", ".." and
 * repeated separators collapse, that ".." stops at the root, and which inputs count as not
 * absolute.
 */
#include <gtest/gtest.h>

#include <vector>

#include "http/paths.h"

namespace vire::http {
namespace {

// These are the exact error texts both cleaners return, shared by every failing case so a change
// in wording is made once.
const std::string missing = "missing path";
const std::string relative = "path must be absolute";

struct Case {
    std::string input, path, error;
};

// Taking the cleaner by function pointer lets cleanAbs and cleanAbsWindows share one loop. The
// path and the error are checked separately, so a failure reports the input along with whichever
// half went wrong.
void expectCleaned(CleanPath (*cleaner)(std::string_view), const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const CleanPath got = cleaner(c.input);
        EXPECT_EQ(got.path, c.path) << "input: " << c.input;
        EXPECT_EQ(got.error, c.error) << "input: " << c.input;
    }
}

// Under POSIX only "/" separates, and a backslash is an ordinary byte. So "/a\b/../c" drops "a\b"
// as one element and gives "/c", while "/a\b\..\c/" loses only its trailing slash. Any ".." above
// the root is dropped, as in "/a/../../b" giving "/b". Inputs not starting with "/", such as
// "C:/x" or "\home", are relative.
TEST(CleanPath, PosixRules) {
    expectCleaned(cleanAbs, {
                                {"", "", missing},
                                {"/home//me/./docs/../pics/", "/home/me/pics", ""},
                                {"/../..", "/", ""},
                                {"/a/b/../../..", "/", ""},
                                {"/a/../../b", "/b", ""},
                                {"/", "/", ""},
                                {"//", "/", ""},
                                {"/.", "/", ""},
                                {"///a///b///", "/a/b", ""},
                                {"/a/./b/.", "/a/b", ""},
                                {"/..a/b../.c", "/..a/b../.c", ""},
                                {R"(/a\b/../c)", "/c", ""},
                                {R"(/a\b\..\c/)", R"(/a\b\..\c)", ""},
                                {"home/me", "", relative},
                                {"./x", "", relative},
                                {".", "", relative},
                                {"..", "", relative},
                                {R"(\home)", "", relative},
                                {"C:/x", "", relative},
                            });
}

// Both slashes separate, and the output uses backslashes. The root is a letter drive or
// "\\server\share", and ".." never climbs above it. Drive-relative forms, a lone slash, a
// non-letter drive like "1:", and server paths with an empty or missing part or a third leading
// backslash all count as relative.
TEST(CleanPath, WindowsRules) {
    expectCleaned(cleanAbsWindows, {
                                       {"", "", missing},
                                       {"c:/Users//me/./docs/../pics/", R"(c:\Users\me\pics)", ""},
                                       {R"(C:\..\..)", R"(C:\)", ""},
                                       {R"(d:\a\..\..\b)", R"(d:\b)", ""},
                                       {R"(C:\a\b\..\)", R"(C:\a)", ""},
                                       {R"(C:\)", R"(C:\)", ""},
                                       {"C:/", R"(C:\)", ""},
                                       {R"(C:\\/)", R"(C:\)", ""},
                                       {R"(C:\.)", R"(C:\)", ""},
                                       {R"(C:\a/b\/c/)", R"(C:\a\b\c)", ""},
                                       {R"(\\server\share\a\..\b)", R"(\\server\share\b)", ""},
                                       {R"(\\server\share)", R"(\\server\share)", ""},
                                       {"//server/share/x/", R"(\\server\share\x)", ""},
                                       {R"(\\server\share\..\..)", R"(\\server\share\)", ""},
                                       {"C:", "", relative},
                                       {"C:foo", "", relative},
                                       {R"(C:..\x)", "", relative},
                                       {R"(Users\me)", "", relative},
                                       {R"(\Users)", "", relative},
                                       {".", "", relative},
                                       {"/", "", relative},
                                       {"//", "", relative},
                                       {R"(\\server)", "", relative},
                                       {R"(\\server\)", "", relative},
                                       {R"(\\server\\share)", "", relative},
                                       {R"(\\\server\share)", "", relative},
                                       {R"(1:\x)", "", relative},
                                   });
}

// The length 5 keeps the NUL inside the string. That input gets its own error rather than either
// shared one.
TEST(CleanPath, ANulIsAnInvalidArgument) {
    EXPECT_EQ(cleanAbs(std::string("/a\0/b", 5)).error, "invalid argument");
}

// A portable name is non-empty, is not "." or "..", and has none of the listed separator or
// reserved characters. Leading dots, "..." and UTF-8 letters are accepted.
TEST(Names, PortableNamesAndTheLastElementOfAPhonesName) {
    for (const char* good : {"a.txt", ".profile", "...", "Relev\xc3\xa9 (1).pdf"})
        EXPECT_TRUE(isPortableName(good)) << good;
    for (const char* bad :
         {"", ".", "..", "a/b", "a\\b", "x:y", "a<b", "a>b", "a\"b", "a|b", "a?", "*"})
        EXPECT_FALSE(isPortableName(bad)) << bad;
    // A std::string of length 3 carries the NUL through to the check, where a const char* would
    // end at it.
    EXPECT_FALSE(isPortableName(std::string("a\0b", 3)));

    // Both separators split the name, and "." and ".." resolve as in cleaning: "dir/./f/.." leaves
    // "dir". When nothing is left, as with "/" or "..\..", the result is empty.
    const struct {
        const char* name;
        const char* last;
    } cases[] = {{"../../x.txt", "x.txt"}, {"a\\b.txt", "b.txt"}, {"dir/./f/..", "dir"}, {"/", ""},
                 {"..\\..", ""},           {"plain", "plain"}};
    for (const auto& c : cases)
        EXPECT_EQ(lastNameElement(c.name), c.last) << c.name;
}

} // namespace
} // namespace vire::http
