// The nearest-colour search against a search over every entry in index order.

#include "NearestColor.h"

#include "support/ExhaustiveSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using Kestrove::BGRA;
using KestroveTest::CheapestByExhaustion;
using Kestrove::NearestColor;

// Colours every one near a few others, as a photograph's palette has them.
std::vector<BGRA> PhotographicPalette(int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<BGRA> colors(static_cast<size_t>(count));
    for (BGRA& c : colors) {
        const int shade = static_cast<int>(random() % 200);
        const int grain = static_cast<int>(random() % 13) - 6;
        c = BGRA{static_cast<uint8_t>(shade / 2 + 40 + grain), static_cast<uint8_t>(shade + 20 + grain),
                 static_cast<uint8_t>(random() % 256), 255};
    }
    return colors;
}

// Palettes of one entry, two, a few colours repeated (ties, where the lowest index must win),
// and photographs' colours; every query found as an exhaustive search in index order finds it,
// with no hint and from any entry as the hint.
TEST(NearestColor, NearestMatchesASearchOverEveryEntry) {
    std::vector<BGRA> repeated;
    for (int i = 0; i < 60; ++i) repeated.push_back(BGRA{uint8_t(i % 4 * 60), uint8_t(i % 3 * 90), 128, 255});
    struct Case {
        const char* name;
        std::vector<BGRA> colors;
    };
    const Case cases[] = {{"one entry", {BGRA{10, 200, 30, 255}}},
                          {"two", {BGRA{0, 0, 0, 255}, BGRA{255, 255, 255, 255}}},
                          {"repeated colours", repeated},
                          {"a photograph's 255", PhotographicPalette(255, 3)},
                          {"a photograph's 17", PhotographicPalette(17, 5)}};
    std::mt19937 random(13);
    for (const Case& c : cases) {
        NearestColor palette;
        palette.Index(c.colors);
        const std::vector<float> noCosts(c.colors.size(), 0.0f);
        for (int trial = 0; trial < 5000; ++trial) {
            const int r = static_cast<int>(random() % 256), g = static_cast<int>(random() % 256),
                      b = static_cast<int>(random() % 256);
            const int expected = CheapestByExhaustion(c.colors, noCosts, r, g, b);
            ASSERT_EQ(palette.Nearest(r, g, b), expected) << c.name << ": colour " << r << "," << g << "," << b;
            const int hint = static_cast<int>(random() % c.colors.size());
            ASSERT_EQ(palette.Nearest(r, g, b, hint), expected)
                << c.name << ": colour " << r << "," << g << "," << b << " from entry " << hint;
        }
    }
}

// Costs spread as code lengths are (a few bits to tens), flat (ties everywhere), all high
// (the search may stop far earlier than by distance alone), and one entry far cheaper than the
// rest (which bounds the search loosely).
TEST(NearestColor, NearestAtCostMatchesASearchOverEveryEntry) {
    struct CostCase {
        const char* name;
        float low, high;
        bool oneCheap;
    };
    const CostCase cases[] = {{"code lengths", 3.0f, 50.0f, false},
                              {"flat", 5.0f, 5.0f, false},
                              {"all high", 40.0f, 60.0f, false},
                              {"one cheap entry", 40.0f, 60.0f, true}};
    const std::vector<BGRA> colors = PhotographicPalette(255, 7);
    NearestColor palette;
    palette.Index(colors);
    std::mt19937 random(11);
    for (const CostCase& c : cases) {
        std::uniform_real_distribution<float> spread(c.low, c.high);
        std::vector<float> costs(colors.size());
        for (float& cost : costs) cost = c.low == c.high ? c.low : spread(random);
        if (c.oneCheap) costs[colors.size() / 2] = 0.5f;
        const float cheapest = *std::min_element(costs.begin(), costs.end());
        const std::vector<float> ordered = palette.InSearchOrder(costs);
        for (int trial = 0; trial < 5000; ++trial) {
            const int r = static_cast<int>(random() % 256), g = static_cast<int>(random() % 256),
                      b = static_cast<int>(random() % 256);
            const int hint = static_cast<int>(random() % colors.size());
            ASSERT_EQ(palette.NearestAtCost(r, g, b, hint, ordered.data(), cheapest),
                      CheapestByExhaustion(colors, costs, r, g, b))
                << c.name << ": colour " << r << "," << g << "," << b << " from entry " << hint;
        }
    }
}

}  // namespace
