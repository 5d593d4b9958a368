/*
 * Checks how two frames are compared pixel by pixel, both as a bounding box of the differences and
 * as runs along a row or column. The tests build pairs of frames that start with equal colours,
 * alter chosen bytes in one, and compare the result with a rectangle written by hand or found by a
 * plain scan. Rectangles are half-open: right and bottom lie one past the last changed pixel, and
 * equal frames give an empty one at (width, height). Only the first three bytes of a pixel count,
 * so frames of 3 and 4 bytes per pixel can be compared with each other.
 */
#include <Kestrove/ChangedRegion.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

using namespace Kestrove;

namespace {

// A frame in its own memory, every pixel (10, 20, 30) plus a fourth byte when asked.
struct TestFrame {
    // Padding widens each row in memory without adding pixels: width 10, bpp 3 and padding 5 give
    // a stride of 35. The buffer starts zeroed and Set writes three bytes, so padding and any
    // fourth byte stay 0.
    TestFrame(int width, int height, int bpp, int padding = 0)
        : stride(width * bpp + padding),
          memory(static_cast<size_t>(stride) * height, 0),
          bitmap(memory.data(), width, height, stride, bpp) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) Set(x, y, 10, 20, 30);
        }
    }
    void Set(int x, int y, unsigned char b, unsigned char g, unsigned char r) {
        unsigned char* p = bitmap.BufAt(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
    }
    // Members are initialised in declaration order, and bitmap is built from memory, which is
    // sized from stride, so this order must be kept.
    int stride;
    std::vector<unsigned char> memory;
    GifBitmap bitmap;
};

// EXPECT_EQ doesn't stop the test, so one failure shows every edge that is wrong.
void ExpectRect(const Rect& r, int left, int top, int right, int bottom) {
    EXPECT_EQ(r.left, left);
    EXPECT_EQ(r.top, top);
    EXPECT_EQ(r.right, right);
    EXPECT_EQ(r.bottom, bottom);
}

}  // namespace

TEST(ChangedRegion, SizeDifferencesGiveTheLargerArea) {
    TestFrame frame(10, 5, 3);
    ExpectRect(FindBoundingBoxOfChangedPixels(frame.bitmap, GifBitmap()), 0, 0, 10, 5);
    TestFrame other(12, 4, 3);
    // Each axis takes its own maximum: 10x5 against 12x4 gives 12x5, which matches neither frame.
    ExpectRect(FindBoundingBoxOfChangedPixels(frame.bitmap, other.bitmap), 0, 0, 12, 5);
    ExpectRect(FindBoundingBoxOfChangedPixels(GifBitmap(), GifBitmap()), 0, 0, 0, 0);
}

TEST(ChangedRegion, IdenticalFramesGiveEmptyRectAtFarCorner) {
    TestFrame a(10, 5, 3), b(10, 5, 3);
    ExpectRect(FindBoundingBoxOfChangedPixels(a.bitmap, b.bitmap), 10, 5, 10, 5);
}

struct ChangeCase {
    // Used as the suffix of the generated test name, so it must be unique among the cases and hold
    // only letters, digits or underscores.
    const char* name;
    std::vector<std::pair<int, int>> changed;
    Rect expected;
};

class ChangedPixels : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedPixels, BoundingBoxHoldsExactlyTheChanges) {
    const ChangeCase& c = GetParam();
    for (int bpp : {3, 4}) {
        // Different padding gives the frames different strides, 35 and 31 at 3 bytes per pixel, so
        // stepping through both with one stride would misalign the rows.
        TestFrame a(10, 5, bpp, 5), b(10, 5, bpp, 1);
        for (auto [x, y] : c.changed) a.Set(x, y, 10, 20, 31);
        const Rect r = FindBoundingBoxOfChangedPixels(a.bitmap, b.bitmap);
        ExpectRect(r, c.expected.left, c.expected.top, c.expected.right, c.expected.bottom);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedPixels,
                         ::testing::Values(ChangeCase{"OnePixel", {{3, 2}}, {3, 2, 4, 3}},
                                           ChangeCase{"TwoCorners", {{1, 1}, {8, 3}}, {1, 1, 9, 4}},
                                           ChangeCase{"AntiDiagonal", {{8, 1}, {1, 3}}, {1, 1, 9, 4}},
                                           ChangeCase{"TopLeft", {{0, 0}}, {0, 0, 1, 1}},
                                           ChangeCase{"BottomRight", {{9, 4}}, {9, 4, 10, 5}},
                                           ChangeCase{"WholeRow", {{0, 2}, {9, 2}}, {0, 2, 10, 3}}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// Random scatterings of changes, against the box found by looking at every pixel.
TEST(ChangedRegion, BoundingBoxMatchesEveryPixelLookedAt) {
    // The fixed seed makes every run produce the same 400 rounds, so a failing round can be
    // repeated.
    uint32_t seed = 2024;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the remainder is taken.
        return static_cast<int>((seed >> 8) % n);
    };
    for (int round = 0; round < 400; ++round) {
        const int width = 1 + next(40), height = 1 + next(12);
        const int bppA = 3 + next(2), bppB = 3 + next(2);
        TestFrame a(width, height, bppA, next(3)), b(width, height, bppB, next(3));
        const int changes = next(5);
        for (int i = 0; i < changes; ++i) {
            const int x = next(width), y = next(height);
            // The XOR value is 1 to 255, so each step really alters a byte. Two steps can still
            // hit the same byte and cancel out, which is why the expected box comes from a scan
            // and not from the chosen positions.
            a.bitmap.BufAt(x, y)[next(3)] ^= static_cast<unsigned char>(1 + next(255));
        }
        if (bppA == 4) a.bitmap.BufAt(next(width), next(height))[3] ^= 0x55;  // never a change
        Rect expected{width, height, width, height};
        bool any = false;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned char* p = a.bitmap.BufAt(x, y);
                const unsigned char* q = b.bitmap.BufAt(x, y);
                if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) continue;
                // The first difference must replace the empty starting box, since right and bottom
                // only grow and would otherwise stay at width and height.
                if (!any) expected = Rect{x, y, x + 1, y + 1};
                any = true;
                expected.left = std::min(expected.left, x);
                expected.top = std::min(expected.top, y);
                expected.right = std::max(expected.right, x + 1);
                expected.bottom = std::max(expected.bottom, y + 1);
            }
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << width << "x" << height);
        const Rect r = FindBoundingBoxOfChangedPixels(a.bitmap, b.bitmap);
        ExpectRect(r, expected.left, expected.top, expected.right, expected.bottom);
    }
}

TEST(ChangedRegion, EachColourByteCountsAndFourthByteDoesNot) {
    for (int byte = 0; byte < 4; ++byte) {
        TestFrame a(10, 5, 4), b(10, 5, 4);
        a.bitmap.BufAt(6, 1)[byte] ^= 0xFF;
        const Rect r = FindBoundingBoxOfChangedPixels(a.bitmap, b.bitmap);
        if (byte == 3) {
            ExpectRect(r, 10, 5, 10, 5);
        } else {
            ExpectRect(r, 6, 1, 7, 2);
        }
    }
}

TEST(ChangedRegion, ThreeAndFourByteFramesCompareByColour) {
    TestFrame three(10, 5, 3), four(10, 5, 4);
    ExpectRect(FindBoundingBoxOfChangedPixels(three.bitmap, four.bitmap), 10, 5, 10, 5);
    four.Set(2, 3, 0, 0, 0);
    ExpectRect(FindBoundingBoxOfChangedPixels(three.bitmap, four.bitmap), 2, 3, 3, 4);
}

TEST(ChangedRegion, LineComparisons) {
    TestFrame a(6, 4, 3), b(6, 4, 4);
    a.Set(2, 1, 0, 0, 0);
    EXPECT_TRUE(IsHorzLineOfPixelsIdentical(a.bitmap, b.bitmap, 0, 0, 6));
    EXPECT_FALSE(IsHorzLineOfPixelsIdentical(a.bitmap, b.bitmap, 0, 1, 6));
    // Starts just right of the changed pixel at x 2 and covers x 3 to 5, so the same row now
    // compares equal.
    EXPECT_TRUE(IsHorzLineOfPixelsIdentical(a.bitmap, b.bitmap, 3, 1, 3));
    EXPECT_FALSE(IsVertLineOfPixelsIdentical(a.bitmap, b.bitmap, 2, 0, 4));
    EXPECT_TRUE(IsVertLineOfPixelsIdentical(a.bitmap, b.bitmap, 2, 2, 2));
    EXPECT_TRUE(IsVertLineOfPixelsIdentical(a.bitmap, b.bitmap, 1, 0, 4));
}

TEST(ChangedRegion, EmptyOrNegativeCountReadsNothing) {
    EXPECT_TRUE(IsLineOfPixelsIdentical(nullptr, 3, nullptr, 3, 0));
    // With null pointers, a count that isn't positive has to return true before any byte is read.
    EXPECT_TRUE(IsLineOfPixelsIdentical(nullptr, 3, nullptr, 3, -4));
    const unsigned char x[] = {1, 2, 3, 1, 2, 4};
    EXPECT_TRUE(IsLineOfPixelsIdentical(x, 3, x, 3, 2));
    EXPECT_FALSE(IsLineOfPixelsIdentical(x, 3, x + 3, 3, 1));
}

TEST(ChangedRegion, EveryPixelOfLongRunsIsCompared) {
    // Runs compared in wide chunks: a change at any position, odd counts included, is found.
    for (int bpp : {3, 4}) {
        for (int count : {1, 2, 3, 7, 8, 33}) {
            for (int at = 0; at < count; ++at) {
                for (int byte = 0; byte < bpp; ++byte) {
                    // The 8 spare bytes are equal in both buffers, so the flipped byte is the sole
                    // difference.
                    std::vector<unsigned char> a(count * bpp + 8, 9), b = a;
                    b[at * bpp + byte] ^= 0x80;
                    EXPECT_EQ(IsLineOfPixelsIdentical(a.data(), bpp, b.data(), bpp, count), byte == 3)
                        << "bpp " << bpp << " count " << count << " at " << at << " byte " << byte;
                }
            }
            // Here a ends exactly with the run while b has one differing byte after it. For 7
            // pixels of 3 bytes that is b[21], so a comparison rounded up to a wider chunk would
            // wrongly report a difference.
            std::vector<unsigned char> a(count * bpp, 1), b(count * bpp + 1, 1);
            b[count * bpp] = 2;  // just past the run
            EXPECT_TRUE(IsLineOfPixelsIdentical(a.data(), bpp, b.data(), bpp, count));
        }
    }
}
