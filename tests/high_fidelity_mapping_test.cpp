// High fidelity's gentle diffusion: pixels with a close palette colour keep it, but in smooth
// gradients, which dither between their entries instead of breaking into flat bands.

#include "HighFidelity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Kestrove::BGRA;
using Kestrove::ConversionRows;
using Kestrove::HighFidelityPalette;
using Kestrove::HighFidelitySettings;

constexpr int kWidth = 240, kHeight = 8;

// Entries 8 levels of red apart, from 100 to 132, green and blue fixed: every red from 100 to
// 132 lies within 4 levels of one, close enough for a pixel to keep it without diffusion.
std::vector<BGRA> Steps() {
    std::vector<BGRA> colors;
    for (int red = 100; red <= 132; red += 8) colors.push_back(BGRA{60, 80, static_cast<uint8_t>(red), 255});
    return colors;
}

int NearestStep(int red) { return 100 + (red - 100 + 4) / 8 * 8; }

// The reds the frame maps to, with diffusion, against the palette of Steps; against the frame
// before, when there is one (its unchanged pixels are then transparent: none in these frames).
std::vector<int> MappedReds(const std::vector<unsigned char>& pixels,
                            const std::vector<unsigned char>* previous = nullptr) {
    HighFidelityPalette palette;
    palette.AdoptColors(Steps());
    std::vector<unsigned char> indices(static_cast<size_t>(kWidth) * kHeight);
    const ConversionRows rows{kWidth,
                              kHeight,
                              pixels.data(),
                              kWidth * 3,
                              3,
                              previous != nullptr ? previous->data() : nullptr,
                              previous != nullptr ? kWidth * 3 : 0,
                              indices.data(),
                              kWidth};
    const HighFidelitySettings settings{true, 1.0, static_cast<int>(palette.Colors().size())};
    MapFaithfully(palette, settings, rows);
    std::vector<int> reds;
    for (const unsigned char index : indices) reds.push_back(palette.Colors()[index].r);
    return reds;
}

template <typename Red>
std::vector<unsigned char> Frame(Red red) {
    std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* p = &pixels[(static_cast<size_t>(y) * kWidth + x) * 3];
            p[0] = 60;
            p[1] = 80;
            p[2] = static_cast<unsigned char>(red(x, y));
        }
    return pixels;
}

// A ramp of red from 100 to 129 across the frame, one level every 8 pixels.
int Ramp(int x, int) { return 100 + x / 8; }

// How far the mean of any run of 16 mapped pixels (away from the frame's edges, and past the first
// rows, which are still gathering error, and the last, which has none to pass on) lies from the
// source's: the error a blur shows, where bands are seen.
double LargestMissOfRunMeans(const std::vector<int>& reds) {
    double largest = 0;
    for (int y = 2; y + 1 < kHeight; ++y) {
        for (int x = 16; x + 16 <= kWidth - 16; ++x) {
            double mapped = 0, source = 0;
            for (int i = 0; i < 16; ++i) {
                mapped += reds[static_cast<size_t>(y) * kWidth + x + i];
                source += Ramp(x + i, y);
            }
            largest = std::max(largest, std::abs(mapped - source) / 16);
        }
    }
    return largest;
}

// Each pixel's nearest entry lies within 4 levels, so keeping it would draw flat bands 64 pixels
// wide whose means miss the ramp's by up to 3.5 levels. Dithered where an entry is more than 2
// levels off, the means stay within the 2 levels of the steps kept.
TEST(HighFidelityMapping, ASmoothRampDithersBetweenItsEntries) {
    const std::vector<int> reds = MappedReds(Frame(Ramp));
    EXPECT_LE(LargestMissOfRunMeans(reds), 2.0);
}

// In a frame whose changes drift one way, as in a fade, the ramp keeps its close colours: each
// pixel its nearest entry, bands and all.
TEST(HighFidelityMapping, ARampThatFadesKeepsItsCloseColours) {
    const std::vector<unsigned char> before = Frame([](int x, int y) { return Ramp(x, y) + 2; });
    const std::vector<int> reds = MappedReds(Frame(Ramp), &before);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            ASSERT_EQ(reds[static_cast<size_t>(y) * kWidth + x], NearestStep(Ramp(x, y))) << x << "," << y;
        }
    EXPECT_GT(LargestMissOfRunMeans(reds), 3.0);
}

// Pixels whose neighbours differ by more than a level, as in noise or at an edge, keep the
// nearest entry when it lies within 4 levels: a checkerboard 3 levels either side of an entry
// maps to that entry alone. So do flat areas within a level of an entry, on both sides of a sharp
// edge.
TEST(HighFidelityMapping, NoiseAndEdgesKeepTheirCloseColours) {
    const struct {
        const char* name;
        int (*red)(int x, int y);
        int (*expected)(int x, int y);
    } cases[] = {
        {"a checkerboard around 116", [](int x, int y) { return (x + y) % 2 == 0 ? 113 : 119; },
         [](int, int) { return 116; }},
        {"an edge from 101 to 131", [](int x, int) { return x < kWidth / 2 ? 101 : 131; },
         [](int x, int) { return x < kWidth / 2 ? 100 : 132; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> reds = MappedReds(Frame(c.red));
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                ASSERT_EQ(reds[static_cast<size_t>(y) * kWidth + x], c.expected(x, y)) << x << "," << y;
            }
    }
}

}  // namespace
