/*
 * Makes a fresh uniquely named directory under the system temporary folder and removes it, with
 * everything inside, when the object goes, ignoring errors; the helpers read, write and inspect
 * files by path.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace vire::test {

TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "vire-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, which is why a mutable copy is passed.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    // Keeps the permission and special bits; 0 when stat fails.
    return st.st_mode & 07777;
}

void createDirs(const std::string& path) {
    std::filesystem::create_directories(path);
}

} // namespace vire::test
