#ifndef KESTROVE_CONVERSION_H
#define KESTROVE_CONVERSION_H

// The converter's internal entry point: FloydSteinbergDithering::Convert with every choice
// spelt out, for the writer and for tests that run each compiled path.

#include "Diffusion.h"

namespace Kestrove {

class IPalette;

struct ConversionSettings {
    bool dither;
    double ditheringFactor;  // as given to FloydSteinbergDithering
    DiffusionPath path;      // for the library's own palette; others always go the portable way
};

// What FloydSteinbergDithering::Convert does, along the given diffusion path.
void ConvertFrame(IPalette& palette, const ConversionSettings& settings, int width, int height,
                  const unsigned char* src, int srcStride, int srcBytesPerPixel, const unsigned char* prev,
                  int prevStride, unsigned char* dst, int dstStride, bool buildPalette);

}  // namespace Kestrove

#endif
