// High-fidelity mapping of a frame to palette indices: plain, or a gentler Floyd–Steinberg that
// leaves pixels with a close palette colour alone and bounds the error it passes on tightly.

#include "HighFidelity.h"

#include "PixelWords.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace Kestrove {

namespace {

// The error passed on stays within 64 sixteenths (four levels) a channel at factor 1, against
// 200 on the default path: larger errors draw off-hue specks in photographs.
constexpr double kGentleBound = 64.0;
constexpr double kUnboundedError = 1 << 20;
// A pixel whose nearest palette colour lies within this many levels in every channel takes
// that colour and passes no error: flat and exactly held colours stay clean.
constexpr int kCloseEnough = 2;

bool Close(const unsigned char* pixel, const BGRA& color) {
    return std::abs(pixel[0] - color.b) <= kCloseEnough && std::abs(pixel[1] - color.g) <= kCloseEnough &&
           std::abs(pixel[2] - color.r) <= kCloseEnough;
}

bool Unchanged(const ConversionRows& rows, const unsigned char* prevRow, int x, const unsigned char* pixel) {
    return prevRow != nullptr && SamePixel(pixel, prevRow + x * rows.bytesPerPixel);
}

void MapPlainly(HighFidelityPalette& palette, unsigned char transparent, const ConversionRows& rows) {
    for (int y = 0; y < rows.height; ++y) {
        const unsigned char* row = rows.SourceRow(y);
        const unsigned char* prevRow = rows.PreviousRow(y);
        unsigned char* out = rows.IndexRow(y);
        for (int x = 0; x < rows.width; ++x) {
            const unsigned char* pixel = row + x * rows.bytesPerPixel;
            out[x] = Unchanged(rows, prevRow, x, pixel)
                         ? transparent
                         : static_cast<unsigned char>(palette.IndexOf(ColorKey(pixel)));
        }
    }
}

inline RGBInt Plus(const RGBInt& a, const RGBInt& b) { return RGBInt{a.r + b.r, a.g + b.g, a.b + b.b}; }

inline RGBInt ShareOf(int32_t weight, const RGBInt& error) {
    return RGBInt{Share(weight, error.r), Share(weight, error.g), Share(weight, error.b)};
}

uint32_t KeyOf(const BGRA& c) {
    return c.b | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.r) << 16;
}

// The entries still open are kept in registers, as on the default path: the one for the right
// neighbour (carried) and the two of the next row that later pixels of this row add to.
void MapGently(HighFidelityPalette& palette, unsigned char transparent, int32_t bound,
               const ConversionRows& rows) {
    const std::vector<BGRA>& colors = palette.Colors();
    const size_t entries = static_cast<size_t>(rows.width) + 2;
    std::vector<RGBInt> currentRow(entries, RGBInt{0, 0, 0});
    std::vector<RGBInt> nextRow(entries, RGBInt{0, 0, 0});
    RGBInt* current = currentRow.data();
    RGBInt* next = nextRow.data();
    for (int y = 0; y < rows.height; ++y) {
        const unsigned char* row = rows.SourceRow(y);
        const unsigned char* prevRow = rows.PreviousRow(y);
        unsigned char* out = rows.IndexRow(y);
        RGBInt carried = current[1];
        RGBInt nextHere{0, 0, 0};
        RGBInt nextRight{0, 0, 0};
        for (int x = 0; x < rows.width; ++x) {
            const unsigned char* pixel = row + x * rows.bytesPerPixel;
            // Both candidates are worked out and one is kept, which costs less than a branch
            // that the picture decides.
            const int own = palette.IndexOf(ColorKey(pixel));
            const RGBInt value{Clamp((pixel[2] << kFixedShift) + carried.r, 0, kFixedMax),
                               Clamp((pixel[1] << kFixedShift) + carried.g, 0, kFixedMax),
                               Clamp((pixel[0] << kFixedShift) + carried.b, 0, kFixedMax)};
            const int diffused = palette.IndexOf(KeyOf(RoundToColor(value, kFixedShift)));
            const BGRA& chosen = colors[diffused];
            const int32_t keep = Close(pixel, colors[own]) ? 0 : 1;
            const int index = keep ? diffused : own;
            const RGBInt error{keep * Clamp(value.r - (chosen.r << kFixedShift), -bound, bound),
                               keep * Clamp(value.g - (chosen.g << kFixedShift), -bound, bound),
                               keep * Clamp(value.b - (chosen.b << kFixedShift), -bound, bound)};
            carried = Plus(current[x + 2], ShareOf(7, error));
            next[x] = Plus(nextHere, ShareOf(3, error));
            nextHere = Plus(nextRight, ShareOf(5, error));
            nextRight = ShareOf(1, error);
            out[x] = Unchanged(rows, prevRow, x, pixel) ? transparent : static_cast<unsigned char>(index);
        }
        next[rows.width] = nextHere;
        next[rows.width + 1] = nextRight;
        std::swap(current, next);
    }
}

}  // namespace

void MapFaithfully(HighFidelityPalette& palette, const HighFidelitySettings& settings,
                   const ConversionRows& rows) {
    const unsigned char transparent = static_cast<unsigned char>(settings.transparentIndex);
    if (rows.width <= 0 || rows.height <= 0) return;
    if (!settings.dither || palette.Exact()) return MapPlainly(palette, transparent, rows);
    const double factor = NormalisedDitheringFactor(settings.ditheringFactor);
    const int32_t bound = static_cast<int32_t>(std::min(kGentleBound * factor, kUnboundedError));
    MapGently(palette, transparent, bound, rows);
}

}  // namespace Kestrove
