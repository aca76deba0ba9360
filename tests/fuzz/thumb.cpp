// Files of any bytes made into thumbnails: the decoders, the resampler and the encoder never
// crash, leak or hang, and a thumbnail, when made, is a JPEG no larger than asked. The input's
// first byte sets the width asked for, the rest is the file.
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/expect.h"
#include "fuzz/scratch.h"
#include "server/thumbs.h"

using vire::fuzz::expect;

namespace {

void expectJPEGWithin(const std::string& jpeg, int side) {
    const std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    expect(tj && tjDecompressHeader3(tj.get(), reinterpret_cast<const uint8_t*>(jpeg.data()),
                                     jpeg.size(), &width, &height, &subsampling, &colorspace) == 0,
           "a thumbnail is a JPEG");
    expect(width >= 1 && height >= 1 && width <= side && height <= side,
           "a thumbnail is no larger than asked");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int side = 1 + data[0] % 200;
    const std::string file = vire::fuzz::scratchFile("picture", data + 1, size - 1);
    if (const auto jpeg = vire::makeThumb(file, side)) expectJPEGWithin(*jpeg, side);
    return 0;
}
