// Reading sources, recognising the format, and the pipelines built from the decoders, the
// resampler and the encoder.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "picture/decoders.h"

namespace vire::picture {

namespace {

// Large enough that reading costs little next to decoding, small enough for several side by side.
constexpr size_t readBufferSize = 64 * 1024;

// False whenever the bytes end before the magic does, so a file shorter than the magic never
// matches.
bool hasAt(std::span<const uint8_t> bytes, size_t at, std::string_view magic) {
    return bytes.size() >= at + magic.size() &&
           std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// Large enough for a few whole pictures of a phone's size side by side, while several thumbnails
// at once stay well below 64 MB.
constexpr size_t wholePictureBudget = 40 << 20;

// A ticket queue: every take draws a ticket and waits both for its turn and for room, and the turn
// moves on only once room is found. A large request therefore holds back smaller ones asked for
// after it. Requests above the budget are cut to the whole budget, so they wait until nothing else
// is held.
class WholePictureBudget {
  public:
    size_t take(size_t bytes) {
        bytes = std::min(bytes, wholePictureBudget);
        std::unique_lock lock(mu);
        const uint64_t ticket = nextTicket++;
        // Both conditions are checked under the lock; a waiter whose ticket is not being served
        // sleeps again even when its bytes would fit.
        changed.wait(lock, [&] { return ticket == serving && held + bytes <= wholePictureBudget; });
        ++serving;
        held += bytes;
        // Serving has moved on, so the waiter holding the next ticket must wake and check for
        // room.
        changed.notify_all();
        return bytes;
    }

    // The bytes must be exactly what take returned (the clamped amount), or held drifts.
    void give(size_t bytes) {
        const std::lock_guard lock(mu);
        held -= bytes;
        // More room may let the waiter whose turn it is go ahead.
        changed.notify_all();
    }

  private:
    std::mutex mu;
    std::condition_variable changed;
    size_t held = 0;
    uint64_t nextTicket = 0; // for the next share asked for
    uint64_t serving = 0;    // the ticket whose turn it is
};

// A function-local static: one budget for the whole process, built on first use.
WholePictureBudget& wholePictures() {
    static WholePictureBudget budget;
    return budget;
}

// Rows into an image allocated once the sizes are known.
PictureSink imageRows(Decoded& decoded) {
    // Replaces the whole Decoded, sized to the rows actually delivered while keeping the full
    // size; a reduced JPEG gives rows smaller than full.
    return {[&decoded](Size full, Size rows) {
                decoded = {blankImage(rows.width, rows.height), full};
            },
            [&decoded, filled = size_t(0)](const uint8_t* rgba) mutable {
                const size_t stride = size_t(decoded.image.width) * 4;
                std::memcpy(&decoded.image.rgba[filled++ * stride], rgba, stride);
            }};
}

} // namespace

// The reader keeps only the span, so the bytes must outlive the Source. For 100 bytes, a 64-byte
// read at offset 90 returns 10, and any read at 100 or beyond returns 0.
Source memorySource(std::span<const uint8_t> bytes) {
    return {bytes.size(), [bytes](uint64_t offset, std::span<uint8_t> out) -> size_t {
                if (offset >= bytes.size()) return 0;
                const size_t n = std::min(out.size(), size_t(bytes.size() - offset));
                std::memcpy(out.data(), bytes.data() + offset, n);
                return n;
            }};
}

SourceReader::SourceReader(const Source& source) : source(source), buffer(readBufferSize) {}

// The buffer is reused for each read from the source, so a returned span stays valid only until
// the next read; offset counts bytes taken from the source, not bytes handed out.
std::span<const uint8_t> SourceReader::nextChunk() {
    if (pending.empty()) {
        pending = std::span(buffer).first(source.readAt(offset, buffer));
        offset += pending.size();
    }
    return std::exchange(pending, {});
}

bool SourceReader::read(std::span<uint8_t> out) {
    while (!out.empty()) {
        if (pending.empty()) pending = nextChunk();
        // The source gave nothing, so the data ended before out was filled.
        if (pending.empty()) return false;
        const size_t n = std::min(out.size(), pending.size());
        std::memcpy(out.data(), pending.data(), n);
        out = out.subspan(n);
        pending = pending.subspan(n);
    }
    return true;
}

// Buffered bytes are used up first and only the rest moves offset, without reading it. For
// example, with 10 bytes pending, skip(25) empties pending and advances offset by 15.
void SourceReader::skip(uint64_t count) {
    const size_t buffered = size_t(std::min<uint64_t>(count, pending.size()));
    pending = pending.subspan(buffered);
    offset += count - buffered;
}

// Decoders that hold no whole picture ask for nothing and so never wait.
WholePictureShare::WholePictureShare(size_t bytes)
    : taken(bytes > 0 ? wholePictures().take(bytes) : 0) {}

WholePictureShare::~WholePictureShare() {
    if (taken > 0) wholePictures().give(taken);
}

bool acceptableSize(int64_t width, int64_t height) {
    // The product is taken in 64 bits, so large sides cannot wrap before the comparison.
    return width > 0 && height > 0 && width * height <= maxPixels;
}

// Rounds to nearest: a channel of 200 at alpha 128 becomes (25600 + 127) / 255 = 100. Opaque
// pixels are left as they are.
void premultiplyRow(uint8_t* rgba, size_t width) {
    for (uint8_t* p = rgba; p < rgba + width * 4; p += 4) {
        const unsigned alpha = p[3];
        if (alpha == 255) continue;
        for (int c = 0; c < 3; ++c)
            p[c] = uint8_t((p[c] * alpha + 127) / 255);
    }
}

bool decodePicture(const Source& source, int reduceFor, const PictureSink& sink) {
    std::array<uint8_t, 12> head{};
    // Up to 12 bytes: enough for the RIFF header with WEBP at offset 8.
    const std::span<const uint8_t> magic = std::span(head).first(source.readAt(0, head));
    if (hasAt(magic, 0, "\xFF\xD8\xFF")) return decodeJPEG(source, reduceFor, sink);
    if (hasAt(magic, 0, "\x89PNG\r\n\x1A\n")) return decodePNG(source, sink);
    if (hasAt(magic, 0, "GIF87a") || hasAt(magic, 0, "GIF89a")) return decodeGIF(source, sink);
    if (hasAt(magic, 0, "RIFF") && hasAt(magic, 8, "WEBP"))
        return decodeWebP(source, reduceFor, sink);
    return false;
}

// Nothing is returned unless the whole decode succeeds, so a partly filled image never escapes.
std::optional<Decoded> decodePicture(std::span<const uint8_t> bytes, int reduceFor) {
    Decoded decoded;
    if (!decodePicture(memorySource(bytes), reduceFor, imageRows(decoded))) return std::nullopt;
    return decoded;
}

Image resizeCatmullRom(const Image& source, Size to) {
    Decoded out;
    const PictureSink image = imageRows(out);
    image.start(to, to);
    // The resampler takes the source rows one at a time and passes each finished output row to the
    // image.
    const RowSink rows = catmullRomRows(source.size(), to, image.putRow);
    for (int y = 0; y < source.height; ++y)
        rows(&source.rgba[size_t(y) * size_t(source.width) * 4]);
    return std::move(out.image);
}

std::string encodeJPEG(const Image& image, int quality) {
    JpegWriter writer(image.size(), quality);
    for (int y = 0; y < image.height; ++y)
        writer.putRow(&image.rgba[size_t(y) * size_t(image.width) * 4]);
    return writer.finish();
}

std::string thumbnailJPEG(const Source& source, int longSide, int quality) {
    // The encoder and the resampler are set up once the decoder knows the sizes.
    std::optional<JpegWriter> writer;
    RowSink resampler;
    const PictureSink rows{[&](Size full, Size rows) {
                               const Size size = fitLongSide(full, longSide);
                               writer.emplace(size, quality);
                               resampler = catmullRomRows(
                                   rows, size, [&](const uint8_t* row) { writer->putRow(row); });
                           },
                           [&](const uint8_t* rgba) { resampler(rgba); }};
    // longSide doubles as the reduction hint, so JPEG and WebP may decode already scaled down. The
    // result is empty when decoding fails, or when start was never reached and so no writer
    // exists.
    return decodePicture(source, longSide, rows) && writer ? writer->finish() : "";
}

} // namespace vire::picture
