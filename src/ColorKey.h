#ifndef KESTROVE_COLORKEY_H
#define KESTROVE_COLORKEY_H

// A colour as one 24-bit key: blue in the low byte, then green, then red, as a pixel's first
// three bytes lie in memory. Every table and cache keyed by colour uses this one rule; a pixel
// read as a word (PixelWord, on little-endian processors) is the same number.

#include <Kestrove/GifBitmap.h>

#include <cstdint>

namespace Kestrove {

inline uint32_t ColorKey(const unsigned char* pixel) {
    return pixel[0] | static_cast<uint32_t>(pixel[1]) << 8 | static_cast<uint32_t>(pixel[2]) << 16;
}

inline uint32_t ColorKey(const BGRA& color) {
    return color.b | static_cast<uint32_t>(color.g) << 8 | static_cast<uint32_t>(color.r) << 16;
}

inline BGRA ColorOfKey(uint32_t key) {
    return BGRA{static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key >> 16), 255};
}

}  // namespace Kestrove

#endif
