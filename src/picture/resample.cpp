// Separable Catmull-Rom resampling over premultiplied RGBA.
#include <algorithm>
#include <cmath>

#include "picture/picture.h"

namespace vire::picture {

namespace {

float catmullRom(float x) {
    x = std::abs(x);
    if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
    if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
    return 0;
}

// The source positions one output position reads along an axis: count consecutive ones from
// first, their weights at offset in Taps::weights.
struct Contribution {
    int first = 0;
    int count = 0;
    size_t offset = 0;
};

struct Taps {
    std::vector<Contribution> at;
    std::vector<float> weights;
};

// Output position o samples the source at its centre, (o + 0.5) × scale − 0.5. Positions past the
// edges are left out and each output's weights are normalised to sum to 1.
Taps taps(int from, int to) {
    const double scale = double(from) / to;
    const double widen = std::max(scale, 1.0);
    const double radius = 2 * widen;
    Taps t;
    t.at.resize(size_t(to));
    for (int o = 0; o < to; ++o) {
        const double centre = (o + 0.5) * scale - 0.5;
        const int first = std::max(0, int(std::floor(centre - radius)));
        const int last = std::min(from - 1, int(std::ceil(centre + radius)));
        const size_t offset = t.weights.size();
        float sum = 0;
        for (int i = first; i <= last; ++i) {
            t.weights.push_back(catmullRom(float((i - centre) / widen)));
            sum += t.weights.back();
        }
        for (size_t k = offset; k < t.weights.size(); ++k)
            t.weights[k] /= sum;
        t.at[size_t(o)] = {first, last - first + 1, offset};
    }
    return t;
}

// A pixel's four channels as one vector, so that each step works on all of them at once.
using Channels = float __attribute__((vector_size(16)));

Channels loadPixel(const uint8_t* p) {
    return Channels{float(p[0]), float(p[1]), float(p[2]), float(p[3])};
}

// Marked for vectorising: this loop is where large reductions spend their time.
void addWeightedRow(float* __restrict sum, const uint8_t* __restrict row, float w, size_t n) {
#pragma omp simd
    for (size_t i = 0; i < n; ++i)
        sum[i] += w * float(row[i]);
}

uint8_t toByte(float v) {
    return uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// The negative lobes can overshoot: colours are kept within 0..alpha so the pixel stays a valid
// premultiplied one.
void storePixel(Channels sum, uint8_t* out) {
    out[3] = toByte(sum[3]);
    for (int c = 0; c < 3; ++c)
        out[c] = std::min(toByte(sum[c]), out[3]);
}

// Each output row is a weighted sum of whole source rows.
Image resampleRows(const Image& source, int to) {
    const Taps t = taps(source.height, to);
    Image out = blankImage(source.width, to);
    const size_t rowBytes = size_t(source.width) * 4;
    std::vector<float> sum(rowBytes);
    for (int y = 0; y < to; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        const Contribution& c = t.at[size_t(y)];
        for (int k = 0; k < c.count; ++k)
            addWeightedRow(sum.data(), &source.rgba[size_t(c.first + k) * rowBytes],
                           t.weights[c.offset + size_t(k)], rowBytes);
        for (size_t x = 0; x < rowBytes; x += 4)
            storePixel(Channels{sum[x], sum[x + 1], sum[x + 2], sum[x + 3]},
                       &out.rgba[size_t(y) * rowBytes + x]);
    }
    return out;
}

Image resampleColumns(const Image& source, int to) {
    const Taps t = taps(source.width, to);
    Image out = blankImage(to, source.height);
    for (int y = 0; y < source.height; ++y) {
        const uint8_t* row = &source.rgba[size_t(y) * size_t(source.width) * 4];
        uint8_t* outRow = &out.rgba[size_t(y) * size_t(to) * 4];
        for (int x = 0; x < to; ++x) {
            const Contribution& c = t.at[size_t(x)];
            Channels sum{};
            for (int k = 0; k < c.count; ++k)
                sum += t.weights[c.offset + size_t(k)] * loadPixel(row + size_t(c.first + k) * 4);
            storePixel(sum, outRow + size_t(x) * 4);
        }
    }
    return out;
}

} // namespace

Size fitLongSide(Size full, int longSide) {
    const int64_t longer = std::max(full.width, full.height);
    if (longer <= longSide) return full;
    // Integer arithmetic: a floating-point scale can land just below a whole number.
    const auto side = [&](int n) {
        return int(std::max<int64_t>(1, n * int64_t(longSide) / longer));
    };
    return {side(full.width), side(full.height)};
}

// Rows first: summing whole rows vectorises best, and the column pass then only sees the already
// shortened picture. An axis whose length stays is left alone (the kernel is exact there anyway).
Image resizeCatmullRom(const Image& source, Size to) {
    Image rows = to.height == source.height ? source : resampleRows(source, to.height);
    return to.width == rows.width ? rows : resampleColumns(rows, to.width);
}

} // namespace vire::picture
