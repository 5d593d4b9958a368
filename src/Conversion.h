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

// The same in two areas of one frame: the palette pass over sampled, which holds every changed
// pixel, and the mapping over mapped, which holds sampled. Only the indices inside sampled are
// defined afterwards; the rest of mapped serves the diffusion alone.
void ConvertFrame(IPalette& palette, const ConversionSettings& settings, const ConversionRows& sampled,
                  const ConversionRows& mapped, bool buildPalette);

}  // namespace Kestrove

#endif
