// A folder of the run's own for targets that go through files: in memory where the system has a
// tmpfs, since the stores flush every save to disk. Removed when the run ends.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"

namespace vire::fuzz {

inline const std::string& scratchDir() {
    struct Folder {
        std::string path;
        Folder() {
            namespace fs = std::filesystem;
            const fs::path base =
                fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
            path = (base / "vire-fuzz-XXXXXX").string();
            if (!mkdtemp(path.data())) std::abort();
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

// Writes the input to the named file in the scratch folder; the file's path.
inline std::string scratchFile(const char* name, const uint8_t* data, size_t size) {
    const std::string path = scratchDir() + "/" + name;
    if (!writeFile0600(path, std::string(reinterpret_cast<const char*>(data), size)).empty())
        std::abort();
    return path;
}

} // namespace vire::fuzz
