// Build helper: draws the application icon into an icon theme's layout, DIR/NxN/apps/vire.png
// for each size N given, so that `cmake --install` can copy the files.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "icon/icon.h"

namespace {

bool writeIcon(const std::string& dir, int size) {
    const std::string folder =
        dir + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
    vire::makeDirs(folder, 0755);
    return vire::writeIconFile(folder + "/vire.png", size);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR SIZE...\n", argv[0]);
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0 || !writeIcon(argv[1], size)) {
            std::fprintf(stderr, "%s: cannot write the %s-pixel icon into %s\n", argv[0], argv[i],
                         argv[1]);
            return 1;
        }
    }
    return 0;
}
