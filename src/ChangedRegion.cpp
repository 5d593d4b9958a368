#include <Kestrove/ChangedRegion.h>

#include <algorithm>

namespace Kestrove {

bool IsLineOfPixelsIdentical(const unsigned char* a, int stepA, const unsigned char* b,
                             int stepB, int count) {
    for (int i = 0; i < count; ++i, a += stepA, b += stepB) {
        if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) return false;
    }
    return true;
}

bool IsHorzLineOfPixelsIdentical(const GifBitmap& a, const GifBitmap& b, int x, int y,
                                 int length) {
    return IsLineOfPixelsIdentical(a.BufAt(x, y), a.BytesPerPixel(), b.BufAt(x, y),
                                   b.BytesPerPixel(), length);
}

bool IsVertLineOfPixelsIdentical(const GifBitmap& a, const GifBitmap& b, int x, int y,
                                 int length) {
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
    const int rows = bottom - top;
    int left = 0;
    while (left < width && IsVertLineOfPixelsIdentical(frame, previous, left, top, rows)) ++left;
    int right = width;
    while (right > left && IsVertLineOfPixelsIdentical(frame, previous, right - 1, top, rows)) {
        --right;
    }
    return Rect{left, top, right, bottom};
}

} // namespace Kestrove
