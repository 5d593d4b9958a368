/*
 * Pins down who owns a bitmap's memory and how its rows are laid out. A bitmap either owns a
 * packed buffer, whose stride is width times bytes per pixel, or borrows the caller's memory and
 * keeps the caller's stride. The sized constructor, Init with null and Copy lead to the first
 * state; Init with a buffer, FromExistingBuf and SubRect lead to the second. Borrowed memory comes
 * from vectors that outlive the bitmaps, so the tests can look at it afterwards for stray writes.
 */
#include <Kestrove/GifBitmap.h>

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <numeric>
#include <vector>

using Kestrove::GifBitmap;
using Kestrove::Rect;

namespace {

void ExpectShape(const GifBitmap& b, int width, int height, int stride, int bpp) {
    EXPECT_EQ(b.Width(), width);
    EXPECT_EQ(b.Height(), height);
    EXPECT_EQ(b.Stride(), stride);
    EXPECT_EQ(b.BytesPerPixel(), bpp);
}

// Byte i holds i (modulo 256), so a byte found in a copy tells the source offset it came from.
std::vector<unsigned char> Counting(size_t n) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), static_cast<unsigned char>(0));
    return v;
}

}  // namespace

TEST(GifBitmap, DefaultIsEmpty) {
    GifBitmap b;
    EXPECT_EQ(b.Buf(), nullptr);
    EXPECT_FALSE(b.OwnsBuf());
    ExpectShape(b, 0, 0, 0, 0);
    const Rect r = b.GetRect();
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 0);
    EXPECT_EQ(r.bottom, 0);
}

TEST(GifBitmap, SizedConstructorOwnsPackedBuffer) {
    GifBitmap b(4, 2, 3);
    ExpectShape(b, 4, 2, 12, 3);
    EXPECT_TRUE(b.OwnsBuf());
    ASSERT_NE(b.Buf(), nullptr);
    b.Buf()[23] = 7;  // the last of 24 bytes is ours (ASan checks the size)
}

TEST(GifBitmap, InitWithNullAllocatesAndIgnoresStride) {
    GifBitmap b;
    b.Init(nullptr, 4, 2, 100, 3);
    ExpectShape(b, 4, 2, 12, 3);
    EXPECT_TRUE(b.OwnsBuf());
    b.Buf()[23] = 1;
}

TEST(GifBitmap, InitWithBufferBorrowsAndKeepsStride) {
    std::vector<unsigned char> memory = Counting(32);
    {
        // The inner scope destroys the bitmap before the last check, which thus covers the
        // destructor as well as Clear.
        GifBitmap b;
        b.Init(memory.data(), 4, 2, 16, 3);
        ExpectShape(b, 4, 2, 16, 3);
        EXPECT_EQ(b.Buf(), memory.data());
        EXPECT_FALSE(b.OwnsBuf());
        b.Clear();
        EXPECT_EQ(b.Buf(), memory.data()) << "a borrowed buffer is not released";
    }
    EXPECT_EQ(memory, Counting(32));
}

TEST(GifBitmap, InitOnOwningBitmapReleasesOldBuffer) {
    std::vector<unsigned char> memory(12);
    GifBitmap b(100, 100, 4);  // LeakSanitizer reports this buffer if Init forgets it
    b.Init(memory.data(), 2, 2, 6, 3);
    EXPECT_EQ(b.Buf(), memory.data());
    EXPECT_FALSE(b.OwnsBuf());
}

TEST(GifBitmap, FromExistingBufIsInit) {
    std::vector<unsigned char> memory(64);
    const GifBitmap b = GifBitmap::FromExistingBuf(memory.data(), 3, 4, 16, 4);
    ExpectShape(b, 3, 4, 16, 4);
    EXPECT_EQ(b.Buf(), memory.data());
    EXPECT_FALSE(b.OwnsBuf());
}

TEST(GifBitmap, SubRectIsBorrowingViewWithParentStride) {
    GifBitmap parent(4, 2, 3);
    // Right and bottom lie just outside the rectangle, so this is 2 by 1 pixels, starting at 1 *
    // 12 + 1 * 3 = byte 15 of the parent. The other overload takes a width and height instead,
    // hence 2, 1 for the same view.
    Rect rect{1, 1, 3, 2};
    const GifBitmap view = parent.SubRect(rect);
    ExpectShape(view, 2, 1, 12, 3);
    EXPECT_EQ(view.Buf(), parent.Buf() + 15);
    EXPECT_FALSE(view.OwnsBuf());
    const GifBitmap same = parent.SubRect(1, 1, 2, 1);
    EXPECT_EQ(same.Buf(), view.Buf());
}

TEST(GifBitmap, BufAtAndPixel24At) {
    std::vector<unsigned char> memory(2 * 8, 0);
    const GifBitmap b(memory.data(), 2, 2, 8, 4);
    unsigned char* p = b.BufAt(1, 1);
    EXPECT_EQ(p, memory.data() + 12);
    p[0] = 0x10;
    p[1] = 0x20;
    p[2] = 0x30;
    p[3] = 0x40;
    // The first byte is the lowest: 0x10 + (0x20 << 8) + (0x30 << 16).
    EXPECT_EQ(b.Pixel24At(1, 1), 0x302010u) << "the fourth byte plays no part";
}

TEST(GifBitmap, CopyPacksRowsOfStridedView) {
    std::vector<unsigned char> memory = Counting(16);
    // A row holds 6 bytes of pixels in a stride of 8, so bytes 6, 7, 14 and 15 are padding that
    // must not reach the copy.
    const GifBitmap view(memory.data(), 2, 2, 8, 3);
    GifBitmap copy;
    copy.Copy(view);
    ExpectShape(copy, 2, 2, 6, 3);
    EXPECT_TRUE(copy.OwnsBuf());
    const std::vector<unsigned char> expected{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(std::vector<unsigned char>(copy.Buf(), copy.Buf() + 12), expected);
}

TEST(GifBitmap, CopyIntoBorrowingBitmapLeavesBorrowedMemory) {
    std::vector<unsigned char> borrowed = Counting(12);
    std::vector<unsigned char> source(12, 0xAB);
    GifBitmap b(borrowed.data(), 2, 2, 6, 3);
    b.Copy(GifBitmap(source.data(), 2, 2, 6, 3));
    EXPECT_TRUE(b.OwnsBuf());
    EXPECT_NE(b.Buf(), borrowed.data());
    EXPECT_EQ(borrowed, Counting(12));
    EXPECT_EQ(b.Buf()[11], 0xAB);
}

TEST(GifBitmap, CopyOfEmptyIsOwnedZeroLength) {
    GifBitmap b(3, 3, 3);
    b.Copy(GifBitmap());
    ExpectShape(b, 0, 0, 0, 0);
    // Unlike a default bitmap, which has the same zero shape but owns nothing.
    EXPECT_TRUE(b.OwnsBuf());
}

TEST(GifBitmap, CopyFromItselfPacksInPlace) {
    std::vector<unsigned char> memory = Counting(16);
    GifBitmap b(memory.data(), 2, 2, 8, 3);
    // Source and destination are one object, so its old pointer and stride must stay usable until
    // the pixels are read. The second row starts at byte 8 of the source and at byte 6 of the
    // packed result.
    b.Copy(b);
    ExpectShape(b, 2, 2, 6, 3);
    EXPECT_TRUE(b.OwnsBuf());
    EXPECT_EQ(b.Buf()[6], 8);
    b.Copy(b);  // an owning packed bitmap copied onto itself keeps its pixels
    EXPECT_EQ(b.Buf()[11], 13);
}

TEST(GifBitmap, ClearKeepsSizes) {
    GifBitmap b(5, 3, 4);
    // An owned buffer is given up and the pointer becomes null, while the shape stays; a nonzero
    // width is therefore no sign that there are pixels.
    b.Clear();
    EXPECT_EQ(b.Buf(), nullptr);
    ExpectShape(b, 5, 3, 20, 4);
    b.Clear();
    EXPECT_EQ(b.Buf(), nullptr);
}

struct BadSize {
    int width, height, bpp;
};

class GifBitmapBadSize : public ::testing::TestWithParam<BadSize> {};

TEST_P(GifBitmapBadSize, AllocationThrowsAndCopyLeavesBitmapIntact) {
    const BadSize s = GetParam();
    EXPECT_THROW(GifBitmap(s.width, s.height, s.bpp), std::bad_alloc);

    std::vector<unsigned char> memory(12, 9);
    GifBitmap b(memory.data(), 2, 2, 6, 3);
    // Borrowing allocates nothing, so a bitmap can claim any size over these 12 bytes. Copy has to
    // throw before it reads a pixel from it or changes the destination.
    const GifBitmap huge(memory.data(), s.width, s.height, 0, s.bpp);
    EXPECT_THROW(b.Copy(huge), std::bad_alloc);
    EXPECT_EQ(b.Buf(), memory.data());
    EXPECT_FALSE(b.OwnsBuf()) << "must not claim to own borrowed memory";
}

// One negative value in each position, then products too large for an int: INT_MAX * 3 already
// overflows within a single row.
INSTANTIATE_TEST_SUITE_P(Sizes, GifBitmapBadSize,
                         ::testing::Values(BadSize{-1, 2, 3}, BadSize{2, -1, 3}, BadSize{2, 2, -3},
                                           BadSize{INT_MAX, 1, 3}, BadSize{INT_MAX, INT_MAX, INT_MAX}));

TEST(GifBitmap, RepeatedCopiesOfTheSameShapeTakeEachSource) {
    std::vector<unsigned char> a = Counting(16), b(16, 0x42);
    GifBitmap previous;
    previous.Copy(GifBitmap(a.data(), 2, 2, 8, 3));
    previous.Copy(GifBitmap(b.data(), 2, 2, 8, 3));
    ExpectShape(previous, 2, 2, 6, 3);
    EXPECT_EQ(std::vector<unsigned char>(previous.Buf(), previous.Buf() + 12),
              std::vector<unsigned char>(12, 0x42));
    // The packed size falls from 12 to 8 bytes, and the second row, at source byte 8, now lands at
    // byte 4.
    previous.Copy(GifBitmap(a.data(), 1, 2, 8, 4));  // another shape
    ExpectShape(previous, 1, 2, 4, 4);
    EXPECT_EQ(previous.Buf()[4], 8);
}
