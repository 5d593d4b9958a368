// The high-fidelity palette's lookups against a search over every entry, and how it refines
// photographs.

#include "HighFidelity.h"

#include "support/ExhaustiveSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using Kestrove::BGRA;
using KestroveTest::NearestByExhaustion;
using Kestrove::ConversionRows;
using Kestrove::HighFidelityPalette;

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

// Colours packed into few cells, as in a photograph: the nth of them, from a block of
// 32 x 32 x 8 levels that covers about a hundred cells.
uint32_t PackedColor(int nth) {
    const int r = 64 + nth % 32, g = 96 + nth / 32 % 32, b = 100 + nth / 1024;
    return static_cast<uint32_t>(b | g << 8 | r << 16);
}

// A frame of few cells is refined colour by colour, each of its colours mapped on its own,
// unless it is photographic (8192 colours or more) and its colours cover fewer than 32 pixels
// each: then it is refined over its cells, each cell mapped to the entry nearest its mean.
TEST(HighFidelityRefinement, PhotographsOfFewPixelsPerColourAreRefinedOverCells) {
    struct Case {
        const char* name;
        int colors, pixelsPerColor;
        bool colorByColor;
    };
    const Case cases[] = {{"8191 colours, one pixel each", 8191, 1, true},
                          {"8192 colours, one pixel each", 8192, 1, false},
                          {"8192 colours, 31 pixels each", 8192, 31, false},
                          {"8192 colours, 32 pixels each", 8192, 32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row holds every colour once, so each colour covers one pixel a row.
        std::vector<unsigned char> pixels(static_cast<size_t>(c.colors) * c.pixelsPerColor * 3);
        for (size_t at = 0; at < pixels.size(); at += 3) {
            const uint32_t key = PackedColor(static_cast<int>(at / 3 % c.colors));
            pixels[at] = static_cast<unsigned char>(key);
            pixels[at + 1] = static_cast<unsigned char>(key >> 8);
            pixels[at + 2] = static_cast<unsigned char>(key >> 16);
        }
        std::vector<unsigned char> indices(pixels.size() / 3);
        const int w = c.colors, h = c.pixelsPerColor;
        const ConversionRows rows{w, h, pixels.data(), 3 * w, 3, nullptr, 0, indices.data(), w};
        HighFidelityPalette palette;
        palette.Build(rows);
        ASSERT_FALSE(palette.Exact());

        struct Cell {
            int index = -1;
            bool mixed = false;  // colours of the cell at different indices
            uint64_t r = 0, g = 0, b = 0, count = 0;
        };
        std::vector<Cell> cells(1 << 17);
        for (int nth = 0; nth < c.colors; ++nth) {
            const uint32_t key = PackedColor(nth);
            const int r = static_cast<int>(key >> 16), g = static_cast<int>(key >> 8 & 255),
                      b = static_cast<int>(key & 255);
            const int index = palette.IndexOf(key);
            Cell& cell = cells[HighFidelityPalette::CellOf(key)];
            cell.mixed |= cell.index >= 0 && cell.index != index;
            cell.index = index;
            cell.r += r;
            cell.g += g;
            cell.b += b;
            ++cell.count;
            if (c.colorByColor && c.colors < 8192) {
                ASSERT_EQ(index, NearestByExhaustion(palette.Colors(), r, g, b)) << "colour " << nth;
            }
        }
        const bool anyMixed =
            std::any_of(cells.begin(), cells.end(), [](const Cell& cell) { return cell.mixed; });
        EXPECT_EQ(anyMixed, c.colorByColor) << "colours of one cell at different indices";
        if (c.colorByColor) continue;
        const auto mean = [](uint64_t sum, uint64_t count) {
            return static_cast<int>((sum + count / 2) / count);
        };
        for (const Cell& cell : cells) {
            if (cell.count == 0) continue;
            ASSERT_EQ(cell.index, NearestByExhaustion(palette.Colors(), mean(cell.r, cell.count),
                                                      mean(cell.g, cell.count), mean(cell.b, cell.count)));
        }
    }
}



}  // namespace

uint8_t Level(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

// Smooth frames, as a zoom over a blurred photograph makes them, dense enough (over 8192 cells)
// not to be refined colour by colour. The cut leaves dozens of entries that no cell's mean is
// nearest to (59, 33 and 28 of these frames' 255); each goes to a cell served worst, and at most
// a few lose their cells again as the refinement moves the entries.
TEST(HighFidelityRefinement, DenseFramesGiveOutTheEntriesTheCutLeavesUnused) {
    struct Case {
        const char* name;
        BGRA (*color)(int x, int y);
    };
    const Case cases[] = {
        {"ramps in red and green, waves in blue",
         [](int x, int y) {
             return BGRA{Level(128 + 60 * std::sin(x / 50.0) * std::cos(y / 40.0)), Level(y * 255.0 / 480),
                         Level(x * 255.0 / 640), 255};
         }},
        {"crossed waves",
         [](int x, int y) {
             return BGRA{Level(90 + 60 * std::cos(y / 19.0)), Level(100 + 90 * std::sin(x / 47.0 + y / 31.0)),
                         Level(128 + 120 * std::sin(x / 30.0) * std::sin(y / 23.0)), 255};
         }},
        {"slow waves",
         [](int x, int y) {
             return BGRA{Level(128 + 100 * std::sin((x - y) / 90.0)), Level(128 + 100 * std::sin(y / 55.0)),
                         Level(128 + 100 * std::sin(x / 70.0)), 255};
         }},
    };
    constexpr int kWidth = 640, kHeight = 480;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const BGRA color = c.color(x, y);
                unsigned char* p = &pixels[(static_cast<size_t>(y) * kWidth + x) * 3];
                p[0] = color.b;
                p[1] = color.g;
                p[2] = color.r;
            }
        }
        std::vector<unsigned char> indices(static_cast<size_t>(kWidth) * kHeight);
        const ConversionRows rows{kWidth, kHeight, pixels.data(), kWidth * 3, 3, nullptr, 0, indices.data(), kWidth};
        HighFidelityPalette palette;
        palette.Build(rows);
        ASSERT_FALSE(palette.Exact());
        ASSERT_EQ(palette.Colors().size(), 255u);
        std::vector<bool> used(palette.Colors().size(), false);
        std::vector<bool> cellSeen(1 << 17, false);
        for (size_t at = 0; at < pixels.size(); at += 3) {
            const uint32_t key = static_cast<uint32_t>(pixels[at] | pixels[at + 1] << 8 | pixels[at + 2] << 16);
            cellSeen[HighFidelityPalette::CellOf(key)] = true;
            used[palette.IndexOf(key)] = true;
        }
        ASSERT_GT(std::count(cellSeen.begin(), cellSeen.end(), true), 8192) << "a frame of few cells";
        EXPECT_LE(std::count(used.begin(), used.end(), false), 3) << "entries no pixel maps to";
    }
}
