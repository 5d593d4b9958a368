// High-fidelity mapping of a frame to palette indices: plain, or a gentler Floyd–Steinberg that
// leaves pixels with a close palette colour alone, but in smooth gradients, and bounds the error
// it passes on tightly.

#include "HighFidelity.h"

#include "ChangeSummary.h"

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

// In a smooth gradient, where the neighbours left, right and above lie within kSmoothStep
// levels in every channel (the row below may lie past the rows a diffusion is given), a pixel
// whose palette colour is more than kSmoothGap levels off is diffused all the same, its value
// matched to the nearest colour itself rather than through its cell: a ramp then dithers between
// its entries instead of breaking into the flat patches of its cells, which show as bands. Noise
// and edges keep their clean colours, and so do steps of a level or two, which show only under
// strong contrast: taking in gaps of two levels as well made a zoom 4.7 % larger instead of 1.9 %
// for nearly the same low-frequency error (frames blurred over 7 x 7 pixels), and gaps of one
// level a pan over a sky 17 % larger and 2.3 dB worse.
constexpr int kSmoothStep = 1;
constexpr int kSmoothGap = 2;

int LargestGap(const unsigned char* pixel, const BGRA& color) {
    return std::max({std::abs(pixel[0] - color.b), std::abs(pixel[1] - color.g), std::abs(pixel[2] - color.r)});
}

bool WithinStep(const unsigned char* pixel, const unsigned char* other) {
    return std::abs(pixel[0] - other[0]) <= kSmoothStep && std::abs(pixel[1] - other[1]) <= kSmoothStep &&
           std::abs(pixel[2] - other[2]) <= kSmoothStep;
}

// Whether the pixel's neighbours left, right and above in the rows (those it has) all lie within
// kSmoothStep. The diffusion visits the rows in order, so the row is found by walking on from the
// last one.
class SmoothNeighbourhoods {
public:
    explicit SmoothNeighbourhoods(const ConversionRows& rows) : _Rows(rows), _RowStart(rows.src) {}

    bool Around(const unsigned char* pixel) {
        while (pixel >= _RowStart + _Rows.srcStride) {
            _RowStart += _Rows.srcStride;
            ++_Y;
        }
        const int bytes = _Rows.bytesPerPixel;
        const int x = static_cast<int>((pixel - _RowStart) / bytes);
        return (x == 0 || WithinStep(pixel, pixel - bytes)) &&
               (x + 1 >= _Rows.width || WithinStep(pixel, pixel + bytes)) &&
               (_Y == 0 || WithinStep(pixel, pixel - _Rows.srcStride));
    }

private:
    const ConversionRows& _Rows;
    const unsigned char* _RowStart;
    int _Y = 0;
};

void MapPlainly(HighFidelityPalette& palette, unsigned char transparent, const ConversionRows& rows) {
    MapEachPixel(rows, transparent,
                 [&palette](const unsigned char* pixel) { return palette.IndexOf(ColorKey(pixel)); });
}

// Whether the rows' changes from the frame before drift one way, as in a fade (SummarizeChanges,
// the hold's own test). A fade changes every pixel in every frame, and dithering its smooth areas
// anew each time made fades 3 % larger at the same PSNR; they keep their close colours.
bool ChangesDrift(const ConversionRows& rows) {
    if (rows.prev == nullptr) return false;
    // Views that only read the rows.
    const GifBitmap frame(const_cast<unsigned char*>(rows.src), rows.width, rows.height, rows.srcStride,
                          rows.bytesPerPixel);
    const GifBitmap previous(const_cast<unsigned char*>(rows.prev), rows.width, rows.height, rows.prevStride,
                             rows.bytesPerPixel);
    return SummarizeChanges(frame, previous).drifts;
}

void MapGently(HighFidelityPalette& palette, unsigned char transparent, int32_t bound,
               const ConversionRows& rows) {
    const std::vector<BGRA>& colors = palette.Colors();
    SmoothNeighbourhoods smooth(rows);
    const bool smoothesGradients = !ChangesDrift(rows);
    DiffuseEachPixel(rows, transparent, [&](const unsigned char* pixel, const RGBInt& value, RGBInt& error) {
        const int own = palette.IndexOf(ColorKey(pixel));
        const int gap = LargestGap(pixel, colors[own]);
        if (smoothesGradients && gap > kSmoothGap && smooth.Around(pixel)) {
            const int nearest = palette.NearestTo(RoundToColor(value, kFixedShift));
            error = BoundedError(value, colors[nearest], bound);
            return nearest;
        }
        if (gap <= kCloseEnough) return own;  // error stays zero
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
