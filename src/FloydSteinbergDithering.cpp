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
// The error a pixel passes on stays within 200 sixteenths a channel at factor 1.
constexpr double kDefaultBound = 200.0;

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
    VisitPixels(frame, [palette](const unsigned char* pixel, bool unchanged, unsigned char& mark) {
        if (kMark) mark = unchanged ? kUnchangedIndex : 0;
        if (!unchanged) palette.Add(pixel);
        return true;
    });
}

// The same through the median cut's sample counter, reading pixels as words; kBytes is the pixel
// size when known, 0 otherwise.
template <int kBytes>
uint32_t WordOfPixel(const unsigned char* pixel, bool lastInRow) {
    // Three-byte pixels are read as four bytes, the first of the next pixel masked off, except
    // the row's last, whose next byte may lie past the frame.
    if (kBytes == 3 && !lastInRow) return Load32(pixel) & 0xFFFFFFu;
    return PixelWord<kBytes>(pixel);
}

template <int kBytes, bool kMark>
void CountChangedPixels(const MMCQImpl::SampleCounter counter, const ConversionRows frame) {
    const int bytes = kBytes != 0 ? kBytes : frame.bytesPerPixel;
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.SourceRow(y);
        const unsigned char* prevRow = frame.PreviousRow(y);
        unsigned char* marks = frame.IndexRow(y);
        for (int x = 0; x < frame.width; ++x) {
            const bool last = x == frame.width - 1;
            const uint32_t word = WordOfPixel<kBytes>(row + x * bytes, last);
            const bool unchanged =
                prevRow != nullptr && word == WordOfPixel<kBytes>(prevRow + x * bytes, last);
            if (kMark) marks[x] = unchanged ? kUnchangedIndex : 0;
            if (!unchanged) counter.Count(MMCQImpl::ByteLookupIndexOfWord(word));
        }
    }
}

// Below this many pixels the counter's table costs more to add in than it saves.
constexpr int64_t kPixelsWorthCounting = 1 << 16;

template <bool kMark>
void SampleForMedianCut(MMCQImpl& impl, const ConversionRows& rows) {
    if (!kLittleEndian || static_cast<int64_t>(rows.width) * rows.height < kPixelsWorthCounting) {
        return SampleChangedPixels<kMark>(MedianCutSampler{impl.SampleCells()}, rows);
    }
    switch (rows.bytesPerPixel) {
        case 3: return CountChangedPixels<3, kMark>(impl.Counter(), rows);
        case 4: return CountChangedPixels<4, kMark>(impl.Counter(), rows);
        default: return CountChangedPixels<0, kMark>(impl.Counter(), rows);
    }
}

template <class Palette>
void MapPlain(const Palette palette, const ConversionRows& frame) {
    MapEachPixel(frame, kUnchangedIndex,
                 [palette](const unsigned char* pixel) { return palette.IndexOf(PixelAsColor(pixel)); });
}

template <class Palette>
void MapDiffused(const Palette palette, const ConversionRows& frame, int32_t bound) {
    DiffuseEachPixel(frame, kUnchangedIndex,
                     [palette, bound](const unsigned char*, const RGBInt& value, RGBInt& error) {
                         // The colour of the index byte written, which keeps only the low eight bits.
                         const unsigned char index =
                             static_cast<unsigned char>(palette.IndexOf(RoundToColor(value, kFixedShift)));
                         error = BoundedError(value, palette.ColorAt(index), bound);
                         return index;
                     });
}

template <class Palette>
void MapFrame(const Palette& palette, const ConversionRows& rows, bool diffuse, int32_t bound) {
    if (diffuse) {
        MapDiffused(palette, rows, bound);
    } else {
        MapPlain(palette, rows);
    }
}

// Clears the palette, feeds it the changed pixels through sample() unless it wants none, and
// builds it.
template <class Sample>
void BuildPalette(IPalette& palette, Sample sample) {
    palette.Clear();
    if (palette.WantsSampleEntries()) sample();
    palette.CreatePalette(kPaletteColors);
}

void ConvertWithAnyPalette(IPalette& palette, const ConversionSettings& settings,
                           const ConversionRows& sampled, const ConversionRows& mapped, bool buildPalette,
                           int32_t bound) {
    const AnyPalette any{palette};
    if (buildPalette) BuildPalette(palette, [&] { SampleChangedPixels<false>(any, sampled); });
    if (mapped.width == 0 || mapped.height == 0) return;
    MapFrame(any, mapped, settings.dither, bound);
}

void ConvertWithMedianCut(MMCQImpl& impl, IPalette& palette, const ConversionSettings& settings,
                          const ConversionRows& sampled, const ConversionRows& mapped, bool buildPalette,
                          int32_t bound) {
    const bool inRowGroups = settings.dither && settings.path != DiffusionPath::kPortable;
    // Unchanged pixels are marked only for the diffusion in row groups, which reads the
    // marks; the other loops compare them themselves.
    const bool marked = buildPalette && sampled.prev != nullptr && inRowGroups;
    if (buildPalette) {
        BuildPalette(palette, [&] {
            if (marked) {
                SampleForMedianCut<true>(impl, sampled);
            } else {
                SampleForMedianCut<false>(impl, sampled);
            }
        });
    }
    if (mapped.width == 0 || mapped.height == 0) return;
    impl.AssertPaletteBuilt();
    const uint8_t* lookup = impl.ByteLookup();
    if (lookup == nullptr) return ConvertWithAnyPalette(palette, settings, sampled, mapped, false, bound);
    if (inRowGroups) {
        const UnchangedPixels unchanged = mapped.prev == nullptr ? UnchangedPixels::kNone
                                          : marked               ? UnchangedPixels::kMarked
                                                                 : UnchangedPixels::kCompared;
        return DiffuseInRowGroups(settings.path, lookup, impl.Colors(), mapped, bound, unchanged);
    }
    MapFrame(MedianCutBytePalette{lookup, impl.Colors().data()}, mapped, settings.dither, bound);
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
    ConvertFrame(palette, settings, rows, rows, buildPalette);
}

void ConvertFrame(IPalette& palette, const ConversionSettings& settings, const ConversionRows& sampled,
                  const ConversionRows& mapped, bool buildPalette) {
    const int32_t bound = ErrorBound(kDefaultBound, settings.ditheringFactor);
    if (MMCQ* medianCut = dynamic_cast<MMCQ*>(&palette)) {
        ConvertWithMedianCut(ImplOf(*medianCut), palette, settings, sampled, mapped, buildPalette, bound);
    } else {
        ConvertWithAnyPalette(palette, settings, sampled, mapped, buildPalette, bound);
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
