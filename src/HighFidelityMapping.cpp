// High-fidelity mapping of a frame to palette indices: plain, or a gentler Floyd–Steinberg that
// leaves pixels with a close palette colour alone and bounds the error it passes on tightly.

#include "HighFidelity.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace Kestrove {

namespace {

// The error passed on stays within 64 sixteenths (four levels) a channel at factor 1, against
// 200 on the default path: larger errors draw off-hue specks in photographs.
constexpr double kGentleBound = 64.0;
// A pixel whose palette colour lies within this many levels in every channel takes that colour
// and passes no error: flat and exactly held colours stay clean, and photographs keep their
// grain instead of a dither's. Four measured best on photographs and gradients, by PSNR, SSIM
// and size alike.
constexpr int kCloseEnough = 4;

bool Close(const unsigned char* pixel, const BGRA& color) {
    return std::abs(pixel[0] - color.b) <= kCloseEnough && std::abs(pixel[1] - color.g) <= kCloseEnough &&
           std::abs(pixel[2] - color.r) <= kCloseEnough;
}

void MapPlainly(HighFidelityPalette& palette, unsigned char transparent, const ConversionRows& rows) {
    MapEachPixel(rows, transparent,
                 [&palette](const unsigned char* pixel) { return palette.IndexOf(ColorKey(pixel)); });
}

void MapGently(HighFidelityPalette& palette, unsigned char transparent, int32_t bound,
               const ConversionRows& rows) {
    const std::vector<BGRA>& colors = palette.Colors();
    DiffuseEachPixel(rows, transparent, [&](const unsigned char* pixel, const RGBInt& value, RGBInt& error) {
        const int own = palette.IndexOf(ColorKey(pixel));
        if (Close(pixel, colors[own])) return own;  // error stays zero
        const int diffused = palette.IndexOf(ColorKey(RoundToColor(value, kFixedShift)));
        error = BoundedError(value, colors[diffused], bound);
        return diffused;
    });
}

}  // namespace

void MapFaithfully(HighFidelityPalette& palette, const HighFidelitySettings& settings,
                   const ConversionRows& rows) {
    const unsigned char transparent = static_cast<unsigned char>(settings.transparentIndex);
    if (rows.width <= 0 || rows.height <= 0) return;
    if (!palette.Diffuses(settings.dither)) return MapPlainly(palette, transparent, rows);
    const int32_t bound = ErrorBound(kGentleBound, settings.ditheringFactor);
    MapGently(palette, transparent, bound, rows);
}

}  // namespace Kestrove
