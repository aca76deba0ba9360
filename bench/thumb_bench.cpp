// Makes the benchmark's pictures, and times Vire's thumbnail path over them (bench/thumbs.sh).
//
//   vire_thumb_bench make DIR JPEGS JPEG_WIDTH JPEG_HEIGHT PNGS PNG_WIDTH PNG_HEIGHT
//   vire_thumb_bench run AT_ONCE WIDTH FILE...
//
// "run" makes every thumbnail with AT_ONCE threads taking the files in turn, as the slots of the
// thumbnail cache would, and prints its peak memory and its memory before the first thumbnail, in
// KiB; the script times it from outside, as it times the other programs.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "server/thumbs.h"
#include "support/pictures.h"
#include "support/tempdir.h"

namespace {

void makePictures(const std::string& dir, const std::vector<int>& n) {
    // One camera-like picture, saved under every name: decoding cost does not depend on it.
    const vire::test::Pixels photo = vire::test::photoLike(n[1], n[2]);
    const std::string jpeg = vire::test::jpegOf(photo, 92);
    for (int i = 0; i < n[0]; ++i)
        vire::test::writeFile(dir + "/photo-" + std::to_string(i) + ".jpg", jpeg);
    const std::string png = vire::test::pngOf(vire::test::photoLike(n[4], n[5]));
    for (int i = 0; i < n[3]; ++i)
        vire::test::writeFile(dir + "/large-" + std::to_string(i) + ".png", png);
}

// False when any thumbnail failed.
bool makeThumbs(const std::vector<std::string>& files, int atOnce, int width) {
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::jthread> workers;
    for (int t = 0; t < atOnce; ++t)
        workers.emplace_back([&] {
            for (size_t i = next++; i < files.size(); i = next++)
                if (!vire::makeThumb(files[i], width)) ok = false;
        });
    workers.clear();
    return ok;
}

// What the program holds before any thumbnail: its code, libraries and the list of files.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

long peakMemoryKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 8 && args[0] == "make") {
        std::vector<int> n;
        for (size_t i = 2; i < args.size(); ++i)
            n.push_back(std::stoi(args[i]));
        makePictures(args[1], n);
        return 0;
    }
    if (args.size() >= 4 && args[0] == "run") {
        const std::vector<std::string> files(args.begin() + 3, args.end());
        const long idle = residentKiB();
        if (!makeThumbs(files, std::stoi(args[1]), std::stoi(args[2]))) {
            std::fprintf(stderr, "vire_thumb_bench: a thumbnail failed\n");
            return 1;
        }
        std::printf("%ld %ld\n", peakMemoryKiB(), idle);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: vire_thumb_bench make DIR JPEGS JPEG_WIDTH JPEG_HEIGHT PNGS "
                 "PNG_WIDTH PNG_HEIGHT\n       vire_thumb_bench run AT_ONCE WIDTH FILE...\n");
    return 2;
}
