// Separable Catmull-Rom resampling over premultiplied RGBA, row by row: each arriving row is
// resampled across at once, and added with its weight into every output row that reads it; an
// output row leaves once its last source row is in. So only the output rows under way are held,
// a handful of the output's width, whatever the picture's height.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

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

    int last() const { return first + count - 1; }
};

struct Taps {
    std::vector<Contribution> at;
    std::vector<float> weights;

    float weight(const Contribution& c, int position) const {
        return weights[c.offset + size_t(position - c.first)];
    }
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

// The most output positions that read one source position: outputs start in order and end in
// order, so those under way when output o ends are o up to the last that has started by then.
size_t mostUnderWay(const Taps& t) {
    size_t most = 0, started = 0;
    for (size_t o = 0; o < t.at.size(); ++o) {
        while (started < t.at.size() && t.at[started].first <= t.at[o].last())
            ++started;
        most = std::max(most, started - o);
    }
    return most;
}

// A pixel's four channels as one vector, so that each step works on all of them at once.
using Channels = float __attribute__((vector_size(16)));

Channels loadPixel(const float* p) {
    Channels c;
    std::memcpy(&c, p, sizeof c);
    return c;
}

// The pixels from first on, each times its weight, summed. A large reduction reads many of them
// for each output pixel: four sums side by side keep each addition from waiting for the last.
Channels weightedSum(const float* weights, const float* first, int count) {
    Channels a{}, b{}, c{}, d{};
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        a += weights[k] * loadPixel(first + size_t(k) * 4);
        b += weights[k + 1] * loadPixel(first + size_t(k + 1) * 4);
        c += weights[k + 2] * loadPixel(first + size_t(k + 2) * 4);
        d += weights[k + 3] * loadPixel(first + size_t(k + 3) * 4);
    }
    for (; k < count; ++k)
        a += weights[k] * loadPixel(first + size_t(k) * 4);
    return (a + b) + (c + d);
}

// Marked for vectorising: these loops are where large reductions spend their time.
void toFloats(const uint8_t* __restrict row, float* __restrict out, size_t n) {
#pragma omp simd
    for (size_t i = 0; i < n; ++i)
        out[i] = float(row[i]);
}

void addWeightedRow(float* __restrict sum, const float* __restrict row, float w, size_t n) {
#pragma omp simd
    for (size_t i = 0; i < n; ++i)
        sum[i] += w * row[i];
}

uint8_t toByte(float v) {
    return uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

// The negative lobes can overshoot: colours are kept within 0..alpha so the pixel stays a valid
// premultiplied one.
void storeRow(const float* sum, uint8_t* out, size_t n) {
    for (size_t x = 0; x < n; x += 4) {
        out[x + 3] = toByte(sum[x + 3]);
        for (size_t c = 0; c < 3; ++c)
            out[x + c] = std::min(toByte(sum[x + c]), out[x + 3]);
    }
}

class CatmullRomRows {
  public:
    CatmullRomRows(Size from, Size to, RowSink out)
        : from(from), to(to), out(std::move(out)), across(taps(from.width, to.width)),
          down(taps(from.height, to.height)),
          sourceRow(from.width == to.width ? 0 : size_t(from.width) * 4),
          acrossRow(size_t(to.width) * 4), outRow(acrossRow.size()), slots(mostUnderWay(down)),
          underWay(slots * acrossRow.size()) {}

    void putRow(const uint8_t* rgba) {
        if (from == to) return out(rgba);
        resampleAcross(rgba);
        if (from.height == to.height) return send(acrossRow.data());
        addToOutputs(y++);
    }

  private:
    // An axis whose length stays is left alone: the kernel is exact there anyway.
    void resampleAcross(const uint8_t* rgba) {
        if (from.width == to.width) return toFloats(rgba, acrossRow.data(), acrossRow.size());
        toFloats(rgba, sourceRow.data(), sourceRow.size());
        for (int x = 0; x < to.width; ++x) {
            const Contribution& c = across.at[size_t(x)];
            const Channels sum =
                weightedSum(&across.weights[c.offset], &sourceRow[size_t(c.first) * 4], c.count);
            std::memcpy(&acrossRow[size_t(x) * 4], &sum, sizeof sum);
        }
    }

    float* sumOf(int o) { return &underWay[size_t(o) % slots * acrossRow.size()]; }

    // Starts the outputs whose first source row this is, adds the row to every output under way
    // that reads it, and sends those it was the last for.
    void addToOutputs(int row) {
        for (; started < to.height && down.at[size_t(started)].first <= row; ++started)
            std::fill_n(sumOf(started), acrossRow.size(), 0.0f);
        for (int o = finished; o < started; ++o)
            if (row <= down.at[size_t(o)].last())
                addWeightedRow(sumOf(o), acrossRow.data(), down.weight(down.at[size_t(o)], row),
                               acrossRow.size());
        for (; finished < started && down.at[size_t(finished)].last() == row; ++finished)
            send(sumOf(finished));
    }

    void send(const float* sum) {
        storeRow(sum, outRow.data(), outRow.size());
        out(outRow.data());
    }

    Size from, to;
    RowSink out;
    Taps across, down;
    std::vector<float> sourceRow; // the arriving row as floats
    std::vector<float> acrossRow; // that row resampled across
    std::vector<uint8_t> outRow;
    size_t slots;                // output rows that can be under way at once
    std::vector<float> underWay; // their sums, output row o in slot o % slots
    int y = 0;                   // the next source row
    int started = 0;             // output rows started so far
    int finished = 0;            // output rows sent so far
};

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

RowSink catmullRomRows(Size from, Size to, RowSink out) {
    return [rows = CatmullRomRows(from, to, std::move(out))](const uint8_t* rgba) mutable {
        rows.putRow(rgba);
    };
}

} // namespace vire::picture
