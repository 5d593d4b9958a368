// The coder's shadow against giflib's coder itself: for any indices, the bits the shadow counts
// are the bits giflib writes, table resets included; and a choice it makes never costs more
// than making none.

#include "CoderShadow.h"

#include "support/CodedImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Indices(int width, int height, int entries, int runs, uint32_t seed) {
    std::vector<uint8_t> out(static_cast<size_t>(width) * height);
    uint8_t value = 0;
    for (uint8_t& v : out) {
        seed = seed * 1103515245u + 12345u;
        if (static_cast<int>(seed >> 24) % runs == 0) value = static_cast<uint8_t>((seed >> 8) % entries);
        v = value;
    }
    return out;
}

}  // namespace

TEST(CoderShadow, CountsTheBitsGiflibWrites) {
    struct Case {
        int width, height, entries, runs;
    } cases[] = {{1, 1, 2, 1},     {7, 3, 2, 1},    {64, 64, 4, 3},   {100, 50, 16, 1},
                 {200, 120, 256, 1}, {300, 200, 256, 5}, {640, 40, 128, 2}, {33, 900, 8, 1}};
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " of " +
                                  std::to_string(c.entries) + ", runs " + std::to_string(c.runs);
        const std::vector<uint8_t> indices = Indices(c.width, c.height, c.entries, c.runs, 77);
        Kestrove::CoderShadow shadow(c.entries);
        for (uint8_t v : indices) shadow.Take(v, v, nullptr, nullptr, 0);
        EXPECT_EQ(static_cast<size_t>((shadow.Bits() + 7) / 8), KestroveTest::CodeWithGiflib(indices, c.width, c.height, c.entries).dataBytes)
            << label;
    }
}

// Pixels free to be either of two indices: the choice is one of them at every pixel, and it is
// coded in no more bytes than the indices as they stood.
TEST(CoderShadow, AChoiceIsOneOfTheTwoAndNeverCostsMore) {
    for (const int runs : {1, 2, 6}) {
        const int width = 120, height = 40, entries = 16;
        std::vector<uint8_t> first = Indices(width, height, entries, runs, 3);
        const std::vector<uint8_t> second = Indices(width, height, entries, runs * 2, 9);
        const std::vector<uint8_t> before = first;
        Kestrove::GifBitmap indices(first.data(), width, height, width, 1);
        const Kestrove::GifBitmap alternatives(const_cast<uint8_t*>(second.data()), width, height, width, 1);
        Kestrove::ChooseForCoder(indices, alternatives, entries);
        for (size_t i = 0; i < first.size(); ++i) {
            ASSERT_TRUE(first[i] == before[i] || first[i] == second[i]) << "pixel " << i;
        }
        EXPECT_LE(KestroveTest::CodeWithGiflib(first, width, height, entries).dataBytes,
                  KestroveTest::CodeWithGiflib(before, width, height, entries).dataBytes)
            << "runs " << runs;
    }
}
