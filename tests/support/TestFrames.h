#ifndef KESTROVE_TESTS_TESTFRAMES_H
#define KESTROVE_TESTS_TESTFRAMES_H

#include "GifDecoder.h"

#include <cstdint>
#include <vector>

namespace KestroveTest {

// A frame in host memory: blue, green, red (and a fourth byte) per pixel, rows stride apart.
struct HostFrame {
    HostFrame(int width, int height, int bytesPerPixel, int padding = 0)
        : width(width),
          height(height),
          bpp(bytesPerPixel),
          stride(width * bytesPerPixel + padding),
          bytes(static_cast<size_t>(stride) * height, 0xEE) {}

    void Set(int x, int y, RGB c, uint8_t extra = 0x5A) {
        uint8_t* p = &bytes[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bpp];
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        if (bpp > 3) p[3] = extra;
    }
    RGB At(int x, int y) const {
        const uint8_t* p = &bytes[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bpp];
        return RGB{p[2], p[1], p[0]};
    }
    void Fill(RGB c) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) Set(x, y, c);
    }
    const unsigned char* Data() const { return bytes.data(); }

    int width, height, bpp, stride;
    std::vector<uint8_t> bytes;
};

// A short animation over a few well-separated colours: a static background with every colour
// in its first pixels, a block that moves, a frame repeated unchanged, a pixel that flips,
// and a last frame with a new picture.
std::vector<HostFrame> MakeAnimation(int width, int height, int bytesPerPixel, int padding);

// A slow zoom into a smooth picture of thousands of colours, as a camera's over a blurred
// photograph: frame n shows the picture scaled up by 1 + zoomPerFrame * n about its centre.
std::vector<HostFrame> SlowZoom(int width, int height, int bytesPerPixel, int frames,
                                double zoomPerFrame = 0.004);

// A change that a hold at 10 levels (quality 50) keeps back in part, and a frame after it: a
// 64 x 32 picture of many colours whose neighbours lie far apart; then, by (x + y) % 3, its
// pixels up 20 levels, up 6 (held) and down 20, which does not drift on the whole; then those
// same pixels with either a 4 x 4 sprite at (40, 20) up 30 or every pixel up 5, a fade that
// takes the held pixels 11 levels from what is shown. Pixels of class 1 are the held ones.
std::vector<HostFrame> HeldChangeThen(bool fade, int bytesPerPixel);
inline bool HeldInHeldChange(int x, int y) { return (x + y) % 3 == 1; }
inline bool InHeldChangeSprite(int x, int y) { return x >= 40 && x < 44 && y >= 20 && y < 24; }

// Colours at random, one pixel each (3 bytes a pixel): a photograph of few pixels per colour;
// another seed gives other colours everywhere.
HostFrame Noise(int width, int height, uint32_t seed);

// The largest channel difference between two colours.
int ChannelDistance(RGB a, RGB b);
// The largest channel difference between two pictures' pixels, pixel by pixel (as far as the
// shorter goes).
int FarthestApart(const std::vector<RGB>& a, const std::vector<RGB>& b);

}  // namespace KestroveTest

#endif
