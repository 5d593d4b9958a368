// Change detection: the rectangle that holds every pixel that differs from the previous frame.

#include <Kestrove/ChangedRegion.h>

#include "PixelWords.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Kestrove {

namespace {

// Runs of packed 4-byte pixels: two pixels a word, the fourth bytes masked off.
bool AreFourBytePixelsIdentical(const unsigned char* a, const unsigned char* b, int count) {
    const uint64_t colours = kLittleEndian ? 0x00FFFFFF00FFFFFFull : 0xFFFFFF00FFFFFF00ull;
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        if (((Load64(a + 4 * i) ^ Load64(b + 4 * i)) & colours) != 0) return false;
    }
    return i == count || ((Load32(a + 4 * i) ^ Load32(b + 4 * i)) & static_cast<uint32_t>(colours)) == 0;
}

// The first of count pixels that differ, or count. Steps may be row strides, so offsets are
// formed in pointer-sized arithmetic.
int FirstChangedPixel(const unsigned char* a, int stepA, const unsigned char* b, int stepB, int count) {
    for (int i = 0; i < count; ++i, a += stepA, b += stepB) {
        if (!SamePixel(a, b)) return i;
    }
    return count;
}

// One past the last of count pixels that differ, or 0.
int EndOfChangedPixels(const unsigned char* a, int stepA, const unsigned char* b, int stepB, int count) {
    for (int i = count; i > 0; --i) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i - 1);
        if (!SamePixel(a + at * stepA, b + at * stepB)) return i;
    }
    return 0;
}

}  // namespace

bool IsLineOfPixelsIdentical(const unsigned char* a, int stepA, const unsigned char* b, int stepB,
                             int count) {
    if (count <= 0) return true;
    // Packed 3-byte runs hold nothing but colour bytes: one comparison of the whole run.
    if (stepA == 3 && stepB == 3) return std::memcmp(a, b, static_cast<size_t>(count) * 3) == 0;
    if (stepA == 4 && stepB == 4) return AreFourBytePixelsIdentical(a, b, count);
    return FirstChangedPixel(a, stepA, b, stepB, count) == count;
}

bool IsHorzLineOfPixelsIdentical(const GifBitmap& a, const GifBitmap& b, int x, int y, int length) {
    return IsLineOfPixelsIdentical(a.BufAt(x, y), a.BytesPerPixel(), b.BufAt(x, y), b.BytesPerPixel(),
                                   length);
}

bool IsVertLineOfPixelsIdentical(const GifBitmap& a, const GifBitmap& b, int x, int y, int length) {
    return IsLineOfPixelsIdentical(a.BufAt(x, y), a.Stride(), b.BufAt(x, y), b.Stride(), length);
}

Rect FindBoundingBoxOfChangedPixels(const GifBitmap& frame, const GifBitmap& previous) {
    if (frame.Width() != previous.Width() || frame.Height() != previous.Height()) {
        return Rect{0, 0, std::max(frame.Width(), previous.Width()),
                    std::max(frame.Height(), previous.Height())};
    }
    const int width = frame.Width();
    const int height = frame.Height();

    int top = 0;
    while (top < height && IsHorzLineOfPixelsIdentical(frame, previous, 0, top, width)) ++top;
    int bottom = height;
    while (bottom > top && IsHorzLineOfPixelsIdentical(frame, previous, 0, bottom - 1, width)) {
        --bottom;
    }
    // The side edges row by row, which reads memory in order where columns would not. Only
    // pixels outside the columns found so far can widen the box, and one quick comparison of
    // each of those runs usually shows that they have not changed.
    const int stepA = frame.BytesPerPixel();
    const int stepB = previous.BytesPerPixel();
    int left = width;
    int right = 0;
    for (int y = top; y < bottom; ++y) {
        if (left > 0 && !IsHorzLineOfPixelsIdentical(frame, previous, 0, y, left)) {
            left = FirstChangedPixel(frame.BufAt(0, y), stepA, previous.BufAt(0, y), stepB, left);
        }
        const int from = std::max(left, right);
        if (from < width && !IsHorzLineOfPixelsIdentical(frame, previous, from, y, width - from)) {
            right = from + EndOfChangedPixels(frame.BufAt(from, y), stepA, previous.BufAt(from, y), stepB,
                                              width - from);
        }
    }
    if (right < left) right = left;  // nothing changed: both sides at the far edge
    return Rect{left, top, right, bottom};
}

}  // namespace Kestrove
