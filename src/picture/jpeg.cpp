// JPEG through libjpeg: decoding scanline by scanline, with its DCT scaling doing the first part
// of a large reduction, and encoding row by row.
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstdlib>

#include <jpeglib.h>
// after jpeglib.h, which it builds on
#include <jerror.h>

#include "picture/decoders.h"

namespace vire::picture {

namespace {

// The smallest of the library's DCT scalings that keeps both sides at least twice the target's;
// 1/1 when none below it does.
tjscalingfactor jpegScale(Size full, Size target) {
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        const bool smaller = f.num * best.denom < best.num * f.denom;
        if (smaller && TJSCALED(full.width, f) >= 2 * target.width &&
            TJSCALED(full.height, f) >= 2 * target.height)
            best = f;
    }
    return best;
}

// A progressive file of more scans than this is taken as hostile: each scan is another pass.
constexpr int maxJpegScans = 500;

// libjpeg reports a failure by longjmp to failed: no frame between the jump and its landing (our
// callbacks, libjpeg's own, the steps run by jpegStep) holds an object that needs a destructor.
struct JpegErrors {
    jpeg_error_mgr errors{};
    std::jmp_buf failed{};
};

[[noreturn]] void stopJpeg(j_common_ptr jpeg) {
    std::longjmp(static_cast<JpegErrors*>(jpeg->client_data)->failed, 1);
}

// Damaged or truncated data only draws warnings: they stop the work too.
jpeg_error_mgr* stoppingErrors(JpegErrors& e) {
    jpeg_std_error(&e.errors);
    e.errors.error_exit = stopJpeg;
    e.errors.emit_message = [](j_common_ptr jpeg, int level) {
        if (level < 0) stopJpeg(jpeg);
    };
    return &e.errors;
}

// Runs one step of libjpeg's; false when it gave up.
template <class Step> bool jpegStep(JpegErrors& e, Step step) {
    if (setjmp(e.failed)) return false;
    return step();
}

// The file comes in through a SourceReader; its end draws libjpeg's warning, as a cut file does.
struct JpegInput {
    jpeg_source_mgr manager{};
    SourceReader* reader = nullptr;
};

boolean fillJpegInput(j_decompress_ptr info) {
    auto* input = reinterpret_cast<JpegInput*>(info->src);
    const std::span<const uint8_t> chunk = input->reader->nextChunk();
    if (chunk.empty()) {
        static const JOCTET endOfImage[] = {0xFF, JPEG_EOI};
        WARNMS(info, JWRN_JPEG_EOF);
        input->manager.next_input_byte = endOfImage;
        input->manager.bytes_in_buffer = sizeof endOfImage;
        return TRUE;
    }
    input->manager.next_input_byte = chunk.data();
    input->manager.bytes_in_buffer = chunk.size();
    return TRUE;
}

void skipJpegInput(j_decompress_ptr info, long count) {
    auto* input = reinterpret_cast<JpegInput*>(info->src);
    if (count <= 0) return;
    jpeg_source_mgr& m = input->manager;
    if (size_t(count) <= m.bytes_in_buffer) {
        m.next_input_byte += count;
        m.bytes_in_buffer -= size_t(count);
        return;
    }
    input->reader->skip(uint64_t(count) - m.bytes_in_buffer);
    m.bytes_in_buffer = 0;
}

struct JpegReader {
    jpeg_decompress_struct info{};
    JpegErrors errors;
    jpeg_progress_mgr progress{};
    JpegInput input;
    bool created = false;

    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;
    explicit JpegReader(SourceReader& reader);
    ~JpegReader() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

JpegReader::JpegReader(SourceReader& reader) {
    info.err = stoppingErrors(errors);
    info.client_data = &errors;
    progress.progress_monitor = [](j_common_ptr jpeg) {
        if (reinterpret_cast<j_decompress_ptr>(jpeg)->input_scan_number > maxJpegScans)
            stopJpeg(jpeg);
    };
    input.reader = &reader;
    input.manager.init_source = [](j_decompress_ptr) {};
    input.manager.fill_input_buffer = fillJpegInput;
    input.manager.skip_input_data = skipJpegInput;
    input.manager.resync_to_restart = jpeg_resync_to_restart;
    input.manager.term_source = [](j_decompress_ptr) {};
}

// Files with Adobe's marker hold CMYK inverted (255 is no ink), as Photoshop writes them; others
// hold ink amounts. Without a colour profile, each ink takes its share of the light off white.
void cmykToRgb(uint8_t* row, size_t width, bool inverted) {
    for (uint8_t* p = row; p < row + width * 4; p += 4) {
        const unsigned light = inverted ? p[3] : 255u - p[3];
        for (int c = 0; c < 3; ++c)
            p[c] = uint8_t(((inverted ? p[c] : 255u - p[c]) * light + 127) / 255);
        p[3] = 255;
    }
}

// A file of several scans (progressive ones above all) is decoded into a buffer of all its DCT
// coefficients, 128 bytes a block, before the first row comes out.
size_t wholeCoefficients(jpeg_decompress_struct& info) {
    if (!jpeg_has_multiple_scans(&info)) return 0;
    size_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        bytes += size_t(component.width_in_blocks + unsigned(component.h_samp_factor)) *
                 size_t(component.height_in_blocks + unsigned(component.v_samp_factor)) *
                 sizeof(JBLOCK);
    }
    return bytes;
}

} // namespace

bool decodeJPEG(const Source& source, int reduceFor, const PictureSink& sink) {
    SourceReader reader(source);
    JpegReader r(reader);
    jpeg_decompress_struct& info = r.info;
    const bool started = jpegStep(r.errors, [&] {
        jpeg_create_decompress(&info);
        r.created = true;
        info.progress = &r.progress;
        info.src = &r.input.manager;
        return jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    });
    if (!started || !acceptableSize(info.image_width, info.image_height)) return false;
    const Size full{int(info.image_width), int(info.image_height)};
    // The library turns YCCK into CMYK; only RGB is left to do here.
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    const tjscalingfactor scale =
        reduceFor > 0 ? jpegScale(full, fitLongSide(full, reduceFor)) : tjscalingfactor{1, 1};
    info.scale_num = unsigned(scale.num);
    info.scale_denom = unsigned(scale.denom);
    const WholePictureShare share(wholeCoefficients(info));
    if (!jpegStep(r.errors, [&] { return jpeg_start_decompress(&info); })) return false;
    const Size rows{int(info.output_width), int(info.output_height)};
    std::vector<uint8_t> row(size_t(rows.width) * 4);
    sink.start(full, rows);
    while (info.output_scanline < info.output_height) {
        JSAMPROW out = row.data();
        if (!jpegStep(r.errors, [&] { return jpeg_read_scanlines(&info, &out, 1) == 1; }))
            return false;
        if (cmyk) cmykToRgb(row.data(), row.size() / 4, info.saw_Adobe_marker);
        sink.putRow(row.data());
    }
    return jpegStep(r.errors, [&] { return jpeg_finish_decompress(&info); });
}

// The encoder's settings are the TurboJPEG API's for 4:2:0 below quality 96, so that its files
// are what the earlier whole-picture encoder made.
struct JpegWriter::Compressor {
    jpeg_compress_struct info{};
    JpegErrors errors;
    unsigned char* out = nullptr; // malloc'd by libjpeg's memory destination
    unsigned long outSize = 0;
    bool failed = false;

    Compressor() {
        info.err = stoppingErrors(errors);
        info.client_data = &errors;
    }
    ~Compressor() {
        jpeg_destroy_compress(&info);
        std::free(out);
    }
    template <class Step> void step(Step work) { failed = failed || !jpegStep(errors, work); }
};

JpegWriter::JpegWriter(Size size, int quality) : compressor(std::make_unique<Compressor>()) {
    jpeg_compress_struct& info = compressor->info;
    compressor->step([&] {
        jpeg_create_compress(&info);
        jpeg_mem_dest(&info, &compressor->out, &compressor->outSize);
        info.image_width = JDIMENSION(size.width);
        info.image_height = JDIMENSION(size.height);
        info.input_components = 4;
        info.in_color_space = JCS_EXT_RGBX;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, quality, TRUE);
        info.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
        jpeg_start_compress(&info, TRUE);
        return true;
    });
}

JpegWriter::~JpegWriter() = default;

void JpegWriter::putRow(const uint8_t* rgba) {
    if (compressor->failed) return;
    JSAMPROW row = const_cast<JSAMPROW>(rgba); // libjpeg only reads it
    compressor->step([&] { return jpeg_write_scanlines(&compressor->info, &row, 1) == 1; });
}

std::string JpegWriter::finish() {
    jpeg_compress_struct& info = compressor->info;
    if (compressor->failed || info.next_scanline != info.image_height) return "";
    compressor->step([&] {
        jpeg_finish_compress(&info);
        return true;
    });
    if (compressor->failed) return "";
    return {reinterpret_cast<const char*>(compressor->out), compressor->outSize};
}

} // namespace vire::picture
