// The table of a frame's distinct colours, with their counts and palette indices.

#include "ColorCounts.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Kestrove::ColorCounts;

// The table starts small and doubles as colours arrive: through every doubling each colour
// keeps its count, its index and its place in the order first seen, and a colour over the
// limit leaves it as it was.
TEST(ColorCounts, KeepsCountsIndicesAndOrderAsItGrows) {
    constexpr int kColors = 65536;
    const auto keyOf = [](int nth) { return static_cast<uint32_t>(nth) * 2654435761u & 0xFFFFFFu; };
    ColorCounts counts;
    for (int round = 0; round < 2; ++round) {  // the second round after a Clear
        counts.Clear();
        for (int nth = 0; nth < kColors; ++nth) {
            for (int k = 0; k <= nth % 3; ++k) {
                const int slot = counts.Add(keyOf(nth), kColors);
                ASSERT_GE(slot, 0) << "colour " << nth;
                ASSERT_EQ(counts.Find(keyOf(nth)), slot) << "colour " << nth;
            }
            if (nth < 300) counts.SetIndexAt(nth, nth % 255);
        }
        EXPECT_EQ(counts.Add(0xFFFFFFu, kColors), -1) << "a new colour over the limit";
        ASSERT_EQ(counts.Size(), kColors);
        EXPECT_EQ(counts.Find(0xFFFFFFu), -1);
        for (int nth = 0; nth < kColors; ++nth) {
            ASSERT_EQ(counts.KeyAt(nth), keyOf(nth)) << "round " << round;
            ASSERT_EQ(counts.CountAt(nth), static_cast<uint32_t>(nth % 3 + 1)) << "colour " << nth;
            const int slot = counts.Find(keyOf(nth));
            ASSERT_GE(slot, 0) << "colour " << nth;
            ASSERT_EQ(counts.IndexInSlot(slot), nth < 300 ? nth % 255 : -1) << "colour " << nth;
        }
    }
}

}  // namespace
