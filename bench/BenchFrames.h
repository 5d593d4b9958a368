#ifndef KESTROVE_BENCH_FRAMES_H
#define KESTROVE_BENCH_FRAMES_H

#include <cmath>
#include <cstdint>
#include <vector>

// Deterministic frames that look like real content: smooth gradients, shaded shapes and a
// little sensor-like noise, 4 bytes per pixel. Frame k moves the shapes a little.
inline std::vector<uint8_t> NaturalFrame(int width, int height, int k) {
    std::vector<uint8_t> f(static_cast<size_t>(width) * height * 4);
    uint32_t noise = 12345u + static_cast<uint32_t>(k) * 7919u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = static_cast<int>(noise >> 29) - 4;
            const double u = double(x) / width, v = double(y) / height;
            const double cx = 0.3 + 0.01 * k, cy = 0.5;
            const double d = std::hypot(u - cx, v - cy);
            int r = static_cast<int>(60 + 150 * u + (d < 0.2 ? 60 * (0.2 - d) / 0.2 : 0));
            int g = static_cast<int>(40 + 120 * v + 40 * std::sin(12 * u + k * 0.1));
            int b = static_cast<int>(90 + 100 * (1 - u) * v);
            uint8_t* p = &f[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(std::min(255, std::max(0, b + n)));
            p[1] = static_cast<uint8_t>(std::min(255, std::max(0, g + n)));
            p[2] = static_cast<uint8_t>(std::min(255, std::max(0, r + n)));
            p[3] = 255;
        }
    }
    return f;
}

#endif
