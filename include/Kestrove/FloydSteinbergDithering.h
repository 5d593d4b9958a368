#ifndef KESTROVE_FLOYDSTEINBERGDITHERING_H
#define KESTROVE_FLOYDSTEINBERGDITHERING_H

#include <Kestrove/Export.h>
#include <Kestrove/GifBitmap.h>

#include <cstdint>

namespace Kestrove {

class IPalette;

/// A colour in signed integers, used for fixed-point values (8-bit value times 16) and errors.
struct RGBInt {
    int32_t r;
    int32_t g;
    int32_t b;

    /// Each component divided by 2^shift with rounding, clamped to a byte; alpha 255.
    BGRA ToBGRA(int shift) const;
};

/// Maps a frame of 3- or 4-byte pixels to one byte of palette index per pixel, plainly or
/// with Floyd-Steinberg error diffusion in integer fixed point. Pixels equal to the previous
/// frame's get index 255, which no palette colour uses.
class KESTROVE_EXPORT FloydSteinbergDithering {
public:
    /// A factor of 0 means 1; a negative factor counts as its absolute value; a factor that
    /// is not a number counts as 1.
    FloydSteinbergDithering(IPalette* palette, bool useDithering, double factor);

    /// With buildPalette the palette is first cleared, fed every pixel that changed since
    /// prev (every pixel when prev is null) and asked for 255 colours. Writes exactly one
    /// index per pixel into dst. A width or height of 0 or less maps nothing, and so does a
    /// source of fewer than 3 bytes per pixel.
    void Convert(int width, int height, const unsigned char* src, int srcStride, int srcBytesPerPixel,
                 const unsigned char* prev, int prevStride, unsigned char* dst, int dstStride,
                 bool buildPalette);

private:
    IPalette* _Palette;
    bool _UseDithering;
    double _DitheringFactor;
};

}  // namespace Kestrove

#endif
