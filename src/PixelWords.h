#ifndef KESTROVE_PIXELWORDS_H
#define KESTROVE_PIXELWORDS_H

// Pixels read as words, and the one rule of what counts as a changed pixel: its first three
// bytes (blue, green, red) differ from the previous frame's. Change detection, transparency
// and palette sampling all use it.

#include <cstdint>
#include <cstring>

namespace Kestrove {

constexpr bool kLittleEndian =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    false;
#else
    true;
#endif

inline uint32_t Load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t Load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// True when the colour bytes of two pixels are equal.
inline bool SamePixel(const unsigned char* a, const unsigned char* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Blue, green and red of a pixel in the low three bytes of a word, blue lowest, on
// little-endian processors (the only ones that read pixels this way). kBytes is the pixel
// size when known, 0 otherwise. Two pixels are the same exactly when their words are equal.
template <int kBytes>
inline uint32_t PixelWord(const unsigned char* pixel) {
    if (kBytes == 4) return Load32(pixel) & 0xFFFFFFu;
    uint16_t blueGreen;
    std::memcpy(&blueGreen, pixel, sizeof blueGreen);
    return blueGreen | static_cast<uint32_t>(pixel[2]) << 16;
}

}  // namespace Kestrove

#endif
