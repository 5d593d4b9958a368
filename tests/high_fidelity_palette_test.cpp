// The high-fidelity palette's lookups against a search over every entry.

#include "HighFidelity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using Kestrove::BGRA;
using Kestrove::ConversionRows;
using Kestrove::HighFidelityPalette;

// The index a search over every entry in index order gives: the least squared distance, the
// lowest index among equals.
int NearestByExhaustion(const std::vector<BGRA>& colors, int r, int g, int b) {
    int best = 0;
    int32_t bestDistance = std::numeric_limits<int32_t>::max();
    for (size_t i = 0; i < colors.size(); ++i) {
        const int32_t dr = r - colors[i].r, dg = g - colors[i].g, db = b - colors[i].b;
        const int32_t d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

struct DenseFrame {
    const char* name;
    int redLimit;  // red stays below this, so that cells above it hold no sample
    uint32_t seed;
};

class HighFidelityLookup : public ::testing::TestWithParam<DenseFrame> {};

// A frame with far too many occupied cells to refine colour by colour: a colour that is not
// in it (red at or above the limit) takes the entry nearest to its cell's centre.
TEST_P(HighFidelityLookup, ColoursOutsideTheFrameTakeTheNearestEntryToTheirCell) {
    const DenseFrame& frame = GetParam();
    constexpr int kSide = 256;
    std::mt19937 random(frame.seed);
    std::vector<unsigned char> pixels(kSide * kSide * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = static_cast<unsigned char>(random());                       // blue
        pixels[i + 1] = static_cast<unsigned char>(random());                   // green
        pixels[i + 2] = static_cast<unsigned char>(random() % frame.redLimit);  // red
    }
    std::vector<unsigned char> indices(kSide * kSide);
    const ConversionRows rows{kSide, kSide, pixels.data(), kSide * 3, 3, nullptr, 0, indices.data(), kSide};
    HighFidelityPalette palette;
    palette.Build(rows);
    ASSERT_FALSE(palette.Exact());
    ASSERT_EQ(palette.Colors().size(), 255u);

    for (int trial = 0; trial < 20000; ++trial) {
        const int r = frame.redLimit + static_cast<int>(random() % (256 - frame.redLimit));
        const int g = static_cast<int>(random() % 256), b = static_cast<int>(random() % 256);
        const uint32_t key = static_cast<uint32_t>(b | g << 8 | r << 16);
        const int cell = HighFidelityPalette::CellOf(key);
        const int centreR = ((cell >> 11) & 63) * 4 + 2, centreG = ((cell >> 5) & 63) * 4 + 2,
                  centreB = (cell & 31) * 8 + 4;
        ASSERT_EQ(palette.IndexOf(key), NearestByExhaustion(palette.Colors(), centreR, centreG, centreB))
            << "colour " << r << "," << g << "," << b;
    }
}

INSTANTIATE_TEST_SUITE_P(DenseFrames, HighFidelityLookup,
                         ::testing::Values(DenseFrame{"darkHalf", 128, 1}, DenseFrame{"darkQuarter", 64, 2},
                                           DenseFrame{"allButTheBrightest", 248, 3}),
                         [](const ::testing::TestParamInfo<DenseFrame>& info) { return info.param.name; });

}  // namespace
