/*
 * Builds small synthetic pictures and frame sequences as input for tests, and measures how far
 * apart two pictures' colours lie. The sequence builders paint pixels into HostFrame buffers and
 * return the frames in playing order, and Noise returns a single frame. Nothing is read from a
 * clock or kept between calls, so equal arguments give equal pictures. The colour comparison uses
 * the largest channel difference, reduced to one number for a whole picture.
 */
#include "TestFrames.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace KestroveTest {

namespace {

const RGB kColors[] = {{200, 30, 40}, {20, 40, 220}, {240, 240, 240},
                       {10, 10, 10},  {30, 200, 60}, {250, 200, 0}};
constexpr int kColorCount = 6;

}  // namespace

std::vector<HostFrame> MakeAnimation(int width, int height, int bpp, int padding) {
    // A picture with fewer pixels than colours uses only as many colours as it has pixels, so a 2
    // x 2 one uses four. Width and height must be at least 1, as both serve as divisors below.
    const int used = std::min(kColorCount, width * height);
    auto background = [&](HostFrame& f) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) f.Set(x, y, kColors[(x / 3 + y / 2 + x * y) % used]);
        // Painted after the pattern so that it overwrites it. Narrow pictures wrap to the next
        // row: at width 4, colour 5 lands at (1, 1).
        for (int i = 0; i < used; ++i) f.Set(i % width, i / width, kColors[i]);
    };
    std::vector<HostFrame> frames;
    for (int k = 0; k < 4; ++k) {  // a 3 x 2 block of one colour moving right and down
        HostFrame f(width, height, bpp, padding);
        background(f);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                // The block moves right on every frame but down on every second one: at k = 3 it
                // covers columns 3 to 5 and rows 2 to 3, wrapping at the edges of smaller
                // pictures.
                const int px = (k + x) % width, py = (k / 2 + y + 1) % height;
                f.Set(px, py, kColors[(k + 1) % used]);
            }
        frames.push_back(f);
    }
    frames.push_back(frames.back());  // unchanged
    HostFrame flipped = frames.back();
    flipped.Set(width - 1, height - 1, kColors[(used > 1) ? 1 : 0]);
    frames.push_back(flipped);
    HostFrame repainted(width, height, bpp, padding);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) repainted.Set(x, y, kColors[(x + 2 * y) % used]);
    frames.push_back(repainted);
    // The fourth byte never counts: change it everywhere and repeat the frame.
    HostFrame sameColours = repainted;
    if (bpp > 3) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) sameColours.Set(x, y, sameColours.At(x, y), 0x11);
    }
    frames.push_back(sameColours);
    return frames;
}

std::vector<HostFrame> HeldChangeThen(bool fade, int bpp) {
    constexpr int kWidth = 64, kHeight = 32;
    const auto shifted = [](RGB c, int by) {
        const auto channel = [by](uint8_t v) { return static_cast<uint8_t>(std::clamp(v + by, 0, 255)); };
        return RGB{channel(c.r), channel(c.g), channel(c.b)};
    };
    HostFrame first(kWidth, kHeight, bpp), change(kWidth, kHeight, bpp), after(kWidth, kHeight, bpp);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Channels run from 30 to 219, so the shifts of 20, 6 and -20 and the fade's 5 stay
            // within 10 to 244; only the sprite's 30 can reach the clamp.
            const RGB c{uint8_t(30 + (x * 5 + y * 29) % 190), uint8_t(30 + (x * 11 + y * 7) % 190),
                        uint8_t(30 + (x * 37 + y * 53) % 190)};
            const int by[] = {20, 6, -20};
            const RGB changed = shifted(c, by[(x + y) % 3]);
            const bool sprite = InHeldChangeSprite(x, y);
            first.Set(x, y, c);
            change.Set(x, y, changed);
            after.Set(x, y, fade ? shifted(changed, 5) : sprite ? shifted(changed, 30) : changed);
        }
    return {first, change, after};
}

HostFrame Noise(int width, int height, uint32_t seed) {
    HostFrame f(width, height, 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            // The lowest byte is left out because the low bits of such a generator repeat after
            // short periods.
            f.Set(x, y, RGB{uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8)});
        }
    return f;
}

std::vector<HostFrame> SlowZoom(int width, int height, int bpp, int frames, double zoomPerFrame) {
    const auto level = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
    std::vector<HostFrame> zoom;
    for (int n = 0; n < frames; ++n) {
        HostFrame frame(width, height, bpp);
        const double scale = 1.0 + zoomPerFrame * n;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Dividing by the scale maps each pixel back into the unscaled picture: at scale
                // 1.04, a pixel 52 right of the centre samples 50 right of it.
                const double u = (x - width / 2.0) / scale, v = (y - height / 2.0) / scale;
                frame.Set(x, y,
                          RGB{level(128 + 100 * std::sin(u / 34.0)), level(128 + 100 * std::sin(v / 26.0)),
                              level(128 + 100 * std::sin((u - v) / 46.0))});
            }
        }
        zoom.push_back(std::move(frame));
    }
    return zoom;
}

int ChannelDistance(RGB a, RGB b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

int FarthestApart(const std::vector<RGB>& a, const std::vector<RGB>& b) {
    int farthest = 0;
    // An empty picture gives 0, the same as a perfect match, so sizes need a check of their own.
    for (size_t p = 0; p < a.size() && p < b.size(); ++p)
        farthest = std::max(farthest, ChannelDistance(a[p], b[p]));
    return farthest;
}

}  // namespace KestroveTest
