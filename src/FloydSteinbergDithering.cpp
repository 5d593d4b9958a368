// The converter: a frame's palette pass (sampling the changed pixels into the palette), then
// its mapping to palette indices, plain or with Floyd–Steinberg diffusion.

#include <Kestrove/FloydSteinbergDithering.h>
#include <Kestrove/MMCQ.h>

#include "Conversion.h"
#include "IndexBytes.h"
#include "MMCQImpl.h"
#include "PixelWords.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace Kestrove {

namespace {
// Errors never exceed the fixed-point range, so a wider bound bounds nothing.
constexpr double kUnboundedError = 1 << 20;

int32_t ErrorBound(double factor) { return static_cast<int32_t>(std::min(200.0 * factor, kUnboundedError)); }

const BGRA& PixelAsColor(const unsigned char* pixel) { return *reinterpret_cast<const BGRA*>(pixel); }

// The converter reaches any palette through IPalette. For the library's own median cut, with
// its palettes of up to 256 colours, it reads the histogram, byte lookup and colours directly,
// which lets the compiler inline the two lookups per pixel; the results are the same.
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

// Counts samples straight into the histogram's cells.
struct MedianCutSampler {
    uint32_t* cells;
    void Add(const unsigned char* pixel) const { ++cells[MMCQImpl::SampleCellIndex(pixel)]; }
};

// The palette pass. With kMark it also leaves in the index rows which pixels are unchanged
// (kUnchangedIndex) and which are not (0), so that the diffusion after it need not compare them
// again.
template <bool kMark, class Palette>
void SampleChangedPixels(const Palette palette, const ConversionRows frame) {
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.SourceRow(y);
        const unsigned char* prevRow = frame.PreviousRow(y);
        unsigned char* marks = frame.IndexRow(y);
        for (int x = 0; x < frame.width; ++x) {
            const unsigned char* pixel = row + x * frame.bytesPerPixel;
            const bool same = prevRow != nullptr && SamePixel(pixel, prevRow + x * frame.bytesPerPixel);
            if (kMark) marks[x] = same ? kUnchangedIndex : 0;
            if (!same) palette.Add(pixel);
        }
    }
}

template <class Palette>
void MapPlain(const Palette palette, const ConversionRows frame) {
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.SourceRow(y);
        const unsigned char* prevRow = frame.PreviousRow(y);
        unsigned char* out = frame.IndexRow(y);
        for (int x = 0; x < frame.width; ++x) {
            const unsigned char* pixel = row + x * frame.bytesPerPixel;
            if (prevRow != nullptr && SamePixel(pixel, prevRow + x * frame.bytesPerPixel)) {
                out[x] = kUnchangedIndex;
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
void MapDiffused(const Palette palette, const ConversionRows frame, int32_t bound) {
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
            const bool unchanged = prevRow != nullptr && SamePixel(pixel, prevRow + x * frame.bytesPerPixel);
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
            out[x] = unchanged ? kUnchangedIndex : index;
        }
        next[frame.width] = nextHere;
        next[frame.width + 1] = nextRight;
        std::swap(current, next);
    }
}

template <class Palette>
void MapFrame(const Palette& palette, const ConversionRows& rows, bool diffuse, int32_t bound) {
    if (diffuse) {
        MapDiffused(palette, rows, bound);
    } else {
        MapPlain(palette, rows);
    }
}

// Clears the palette, feeds it the changed pixels through the sampler that makeSampler gives
// for the cleared palette (marking the unchanged ones in the index rows with kMark), and
// builds it.
template <bool kMark, class MakeSampler>
void BuildPalette(IPalette& palette, MakeSampler makeSampler, const ConversionRows& rows) {
    palette.Clear();
    if (palette.WantsSampleEntries()) SampleChangedPixels<kMark>(makeSampler(), rows);
    palette.CreatePalette(kPaletteColors);
}

void ConvertWithAnyPalette(IPalette& palette, const ConversionSettings& settings, const ConversionRows& rows,
                           bool buildPalette, int32_t bound) {
    const AnyPalette any{palette};
    if (buildPalette)
        BuildPalette<false>(
            palette, [&] { return any; }, rows);
    if (rows.width == 0 || rows.height == 0) return;
    MapFrame(any, rows, settings.dither, bound);
}

void ConvertWithMedianCut(MMCQImpl& impl, IPalette& palette, const ConversionSettings& settings,
                          const ConversionRows& rows, bool buildPalette, int32_t bound) {
    const bool inRowGroups = settings.dither && settings.path != DiffusionPath::kPortable;
    // Unchanged pixels are marked only for the diffusion in row groups, which reads the
    // marks; the other loops compare them themselves.
    const bool marked = buildPalette && rows.prev != nullptr && inRowGroups;
    if (buildPalette) {
        const auto sampler = [&] { return MedianCutSampler{impl.SampleCells()}; };
        if (marked) {
            BuildPalette<true>(palette, sampler, rows);
        } else {
            BuildPalette<false>(palette, sampler, rows);
        }
    }
    if (rows.width == 0 || rows.height == 0) return;
    impl.AssertPaletteBuilt();
    const uint8_t* lookup = impl.ByteLookup();
    if (lookup == nullptr) return ConvertWithAnyPalette(palette, settings, rows, false, bound);
    if (inRowGroups) {
        const UnchangedPixels unchanged = rows.prev == nullptr ? UnchangedPixels::kNone
                                          : marked             ? UnchangedPixels::kMarked
                                                               : UnchangedPixels::kCompared;
        return DiffuseInRowGroups(settings.path, lookup, impl.Colors(), rows, bound, unchanged);
    }
    MapFrame(MedianCutBytePalette{lookup, impl.Colors().data()}, rows, settings.dither, bound);
}

}  // namespace

BGRA RGBInt::ToBGRA(int shift) const { return RoundToColor(*this, shift); }

void ConvertFrame(IPalette& palette, const ConversionSettings& settings, int width, int height,
                  const unsigned char* src, int srcStride, int srcBytesPerPixel, const unsigned char* prev,
                  int prevStride, unsigned char* dst, int dstStride, bool buildPalette) {
    const bool readable = srcBytesPerPixel >= 3;
    const ConversionRows rows{readable ? std::max(width, 0) : 0,
                              readable ? std::max(height, 0) : 0,
                              src,
                              srcStride,
                              srcBytesPerPixel,
                              prev,
                              prevStride,
                              dst,
                              dstStride};
    const int32_t bound = ErrorBound(NormalisedDitheringFactor(settings.ditheringFactor));
    if (MMCQ* medianCut = dynamic_cast<MMCQ*>(&palette)) {
        ConvertWithMedianCut(ImplOf(*medianCut), palette, settings, rows, buildPalette, bound);
    } else {
        ConvertWithAnyPalette(palette, settings, rows, buildPalette, bound);
    }
}

FloydSteinbergDithering::FloydSteinbergDithering(IPalette* palette, bool useDithering, double factor)
    : _Palette(palette), _UseDithering(useDithering), _DitheringFactor(NormalisedDitheringFactor(factor)) {}

void FloydSteinbergDithering::Convert(int width, int height, const unsigned char* src, int srcStride,
                                      int srcBytesPerPixel, const unsigned char* prev, int prevStride,
                                      unsigned char* dst, int dstStride, bool buildPalette) {
    const ConversionSettings settings{_UseDithering, _DitheringFactor, kFastestDiffusionPath};
    ConvertFrame(*_Palette, settings, width, height, src, srcStride, srcBytesPerPixel, prev, prevStride, dst,
                 dstStride, buildPalette);
}

}  // namespace Kestrove
