#include <Kestrove/FloydSteinbergDithering.h>
#include <Kestrove/MMCQ.h>

#include "MMCQImpl.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace Kestrove {

namespace {

constexpr int kFixedShift = 4;          // values and errors are held in sixteenths
constexpr int32_t kFixedMax = 255 << kFixedShift;
constexpr int kPaletteColors = 255;     // index 255 stays free for unchanged pixels
constexpr unsigned char kUnchanged = 255;
// Errors never exceed the fixed-point range, so a wider bound bounds nothing.
constexpr double kUnboundedError = 1 << 20;

double NormalisedFactor(double factor) {
    if (factor == 0.0 || std::isnan(factor)) return 1.0;
    return std::fabs(factor);
}

int32_t ErrorBound(double factor) {
    return static_cast<int32_t>(std::min(200.0 * factor, kUnboundedError));
}

bool SamePixel(const unsigned char* a, const unsigned char* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

const BGRA& PixelAsColor(const unsigned char* pixel) {
    return *reinterpret_cast<const BGRA*>(pixel);
}

int32_t Clamp(int32_t value, int32_t lo, int32_t hi) { return std::min(std::max(value, lo), hi); }

// value / 2^shift rounded to nearest, clamped to a byte.
inline uint8_t RoundToByte(int32_t value, int shift) {
    return static_cast<uint8_t>(Clamp((value + (1 << (shift - 1))) >> shift, 0, 255));
}

inline BGRA RoundToColor(const RGBInt& value, int shift) {
    return BGRA{RoundToByte(value.b, shift), RoundToByte(value.g, shift), RoundToByte(value.r, shift), 255};
}

// Share of an error for a weight in sixteenths, rounded to nearest with halves up.
int32_t Share(int32_t weight, int32_t error) { return (weight * error + 8) >> 4; }

struct Frame {
    int width;
    int height;
    const unsigned char* src;
    int srcStride;
    int bytesPerPixel;
    const unsigned char* prev;
    int prevStride;
    unsigned char* dst;
    int dstStride;

    const unsigned char* SourceRow(int y) const { return src + static_cast<std::ptrdiff_t>(y) * srcStride; }
    const unsigned char* PreviousRow(int y) const {
        return prev != nullptr ? prev + static_cast<std::ptrdiff_t>(y) * prevStride : nullptr;
    }
    unsigned char* IndexRow(int y) const { return dst + static_cast<std::ptrdiff_t>(y) * dstStride; }
};

// The converter reaches any palette through IPalette. For the library's own median cut it
// reads the histogram, lookup table and colours directly, which lets the compiler inline the
// two lookups per pixel; the results are the same.
struct AnyPalette {
    IPalette& palette;
    void Add(const unsigned char* pixel) const { palette.AddEntry(PixelAsColor(pixel)); }
    int IndexOf(const BGRA& color) const { return palette.PaletteValFor(color); }
    BGRA ColorAt(int index) const { return palette.PaletteColorAtIndex(index); }
};

// The accessors hold plain pointers and are passed by value, so that the compiler keeps
// them in registers instead of reloading them after every store of an index byte.
struct MedianCutBytePalette {
    const uint8_t* lookup;
    const BGRA* colors;
    int IndexOf(const BGRA& color) const {
        return lookup[MMCQImpl::ByteLookupIndex(color.r, color.g, color.b)];
    }
    BGRA ColorAt(int index) const { return colors[index]; }
};

struct MedianCutPalette {
    ColorArray* table;
    const BGRA* colors;
    void Add(const unsigned char* pixel) const { table->AddEntry(pixel[2] >> 2, pixel[1] >> 2, pixel[0] >> 3); }
    int IndexOf(const BGRA& color) const {
        return static_cast<int>(table->Cell(color.r >> 2, color.g >> 2, color.b >> 3));
    }
    BGRA ColorAt(int index) const { return colors[index]; }
};

template <class Palette>
void SampleChangedPixels(const Palette palette, const Frame frame) {
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.SourceRow(y);
        const unsigned char* prevRow = frame.PreviousRow(y);
        for (int x = 0; x < frame.width; ++x) {
            const unsigned char* pixel = row + x * frame.bytesPerPixel;
            if (prevRow != nullptr && SamePixel(pixel, prevRow + x * frame.bytesPerPixel)) continue;
            palette.Add(pixel);
        }
    }
}

template <class Palette>
void MapPlain(const Palette palette, const Frame frame) {
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.SourceRow(y);
        const unsigned char* prevRow = frame.PreviousRow(y);
        unsigned char* out = frame.IndexRow(y);
        for (int x = 0; x < frame.width; ++x) {
            const unsigned char* pixel = row + x * frame.bytesPerPixel;
            if (prevRow != nullptr && SamePixel(pixel, prevRow + x * frame.bytesPerPixel)) {
                out[x] = kUnchanged;
            } else {
                out[x] = static_cast<unsigned char>(palette.IndexOf(PixelAsColor(pixel)));
            }
        }
    }
}

inline RGBInt Plus(const RGBInt& a, const RGBInt& b) { return RGBInt{a.r + b.r, a.g + b.g, a.b + b.b}; }

inline RGBInt ShareOf(int32_t weight, const RGBInt& error) {
    return RGBInt{Share(weight, error.r), Share(weight, error.g), Share(weight, error.b)};
}

// Each pixel passes its bounded error on: 7/16 to the right, 3/16 below left, 5/16 below and
// 1/16 below right, the last of which is the first share that entry of the next row gets.
// The entries still open are kept in registers, not in the rows: the one for the right
// neighbour (carried) and the two of the next row that later pixels of this row still add to.
template <class Palette>
void MapDiffused(const Palette palette, const Frame frame, int32_t bound) {
    const size_t entries = static_cast<size_t>(frame.width) + 2;
    std::vector<RGBInt> currentRow(entries, RGBInt{0, 0, 0});
    std::vector<RGBInt> nextRow(entries, RGBInt{0, 0, 0});
    RGBInt* current = currentRow.data();
    RGBInt* next = nextRow.data();
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.SourceRow(y);
        const unsigned char* prevRow = frame.PreviousRow(y);
        unsigned char* out = frame.IndexRow(y);
        RGBInt carried = current[1];
        RGBInt nextHere{0, 0, 0};   // next[x] so far
        RGBInt nextRight{0, 0, 0};  // next[x + 1] so far
        for (int x = 0; x < frame.width; ++x) {
            const unsigned char* pixel = row + x * frame.bytesPerPixel;
            const bool unchanged =
                prevRow != nullptr && SamePixel(pixel, prevRow + x * frame.bytesPerPixel);
            const RGBInt value{Clamp((pixel[2] << kFixedShift) + carried.r, 0, kFixedMax),
                               Clamp((pixel[1] << kFixedShift) + carried.g, 0, kFixedMax),
                               Clamp((pixel[0] << kFixedShift) + carried.b, 0, kFixedMax)};
            const unsigned char index =
                static_cast<unsigned char>(palette.IndexOf(RoundToColor(value, kFixedShift)));
            const BGRA chosen = palette.ColorAt(index);
            const RGBInt error{Clamp(value.r - (chosen.r << kFixedShift), -bound, bound),
                               Clamp(value.g - (chosen.g << kFixedShift), -bound, bound),
                               Clamp(value.b - (chosen.b << kFixedShift), -bound, bound)};
            carried = Plus(current[x + 2], ShareOf(7, error));
            next[x] = Plus(nextHere, ShareOf(3, error));  // nothing more reaches next[x]
            nextHere = Plus(nextRight, ShareOf(5, error));
            nextRight = ShareOf(1, error);
            out[x] = unchanged ? kUnchanged : index;
        }
        next[frame.width] = nextHere;
        next[frame.width + 1] = nextRight;
        std::swap(current, next);
    }
}

} // namespace

BGRA RGBInt::ToBGRA(int shift) const { return RoundToColor(*this, shift); }

namespace {

// Clears the palette, feeds it the frame's changed pixels through sampler, and builds it.
template <class Sampler>
void BuildPalette(IPalette& palette, const Sampler& sampler, const Frame& frame) {
    palette.Clear();
    if (palette.WantsSampleEntries()) SampleChangedPixels(sampler, frame);
    palette.CreatePalette(kPaletteColors);
}

template <class Palette>
void MapFrame(const Palette& palette, const Frame& frame, bool diffuse, int32_t bound) {
    if (frame.width == 0 || frame.height == 0) return;
    if (diffuse) {
        MapDiffused(palette, frame, bound);
    } else {
        MapPlain(palette, frame);
    }
}

} // namespace

FloydSteinbergDithering::FloydSteinbergDithering(IPalette* palette, bool useDithering,
                                                 double factor)
    : _Palette(palette), _UseDithering(useDithering), _DitheringFactor(NormalisedFactor(factor)) {}

void FloydSteinbergDithering::Convert(int width, int height, const unsigned char* src,
                                      int srcStride, int srcBytesPerPixel,
                                      const unsigned char* prev, int prevStride,
                                      unsigned char* dst, int dstStride, bool buildPalette) {
    const bool readable = srcBytesPerPixel >= 3;
    const Frame frame{readable ? std::max(width, 0) : 0, readable ? std::max(height, 0) : 0,
                      src, srcStride, srcBytesPerPixel, prev, prevStride, dst, dstStride};
    const int32_t bound = ErrorBound(_DitheringFactor);
    MMCQ* medianCut = dynamic_cast<MMCQ*>(_Palette);
    if (medianCut == nullptr) {
        const AnyPalette any{*_Palette};
        if (buildPalette) BuildPalette(*_Palette, any, frame);
        MapFrame(any, frame, _UseDithering, bound);
        return;
    }
    MMCQImpl& impl = *medianCut->_Impl;
    const MedianCutPalette cells{impl._ColorArray, impl._Colors.data()};
    if (buildPalette) BuildPalette(*_Palette, cells, frame);
    if (frame.width == 0 || frame.height == 0) return;
    impl.PaletteValFor(0, 0, 0);  // the lookup's own assertion when no palette was built yet
    if (const uint8_t* lookup = impl.ByteLookup()) {
        MapFrame(MedianCutBytePalette{lookup, impl._Colors.data()}, frame, _UseDithering, bound);
    } else {
        MapFrame(cells, frame, _UseDithering, bound);
    }
}

} // namespace Kestrove
