/*
 * Reduces a host's frames to pixels that are either fully opaque or all zeros, then works out what
 * a GIF needs to show them. A fourth byte of 255 is the one mark of an opaque pixel, so the
 * comparisons here rely on frames that went through NormalizeAlpha. BoxTurnedTransparent finds
 * what must be cleared, and BuildComparison treats pixels inside such a box as no longer shown. A
 * held image with a box to clear grows to cover it: WrittenRect gives the rectangle that
 * WrittenIndices fills.
 */
#include "AlphaFrames.h"

#include "ColorKey.h"

#include <algorithm>
#include <cstring>

namespace Kestrove {

namespace {

constexpr uint8_t kOpaque = 255;

Rect Union(const Rect& a, const Rect& b) {
    // An empty rectangle adds nothing; without these tests its corners would still stretch the
    // result.
    if (IsEmpty(a)) return b;
    if (IsEmpty(b)) return a;
    return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

bool Inside(const Rect& rect, int x, int y) {
    return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

}  // namespace

void NormalizeAlpha(const GifBitmap& host, int threshold, GifBitmap& out) {
    const int bytes = host.BytesPerPixel();
    for (int y = 0; y < host.Height(); ++y) {
        const uint8_t* from = host.BufAt(0, y);
        uint8_t* to = out.BufAt(0, y);
        std::memset(to, 0, static_cast<size_t>(host.Width()) * bytes);
        for (int x = 0; x < host.Width(); ++x, from += bytes, to += bytes) {
            // With a threshold of 128, a fourth byte of 127 leaves the zeros set above and 128
            // becomes 255.
            if (from[3] < threshold) continue;
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            to[3] = kOpaque;
        }
    }
}

bool ShownPixels::OpaqueAt(int x, int y) const {
    if (allBlank) return true;
    return previous.Buf() != nullptr && previous.BufAt(x, y)[3] == kOpaque;
}

bool ShownPixels::ShowsColorOf(const uint8_t* pixel, int x, int y) const {
    if (allBlank || previous.Buf() == nullptr) return false;
    const uint8_t* before = previous.BufAt(x, y);
    return before[3] == kOpaque && ColorKey(before) == ColorKey(pixel);
}

Rect BoxTurnedTransparent(const GifBitmap& frame, const ShownPixels& shown) {
    // Starts inside out, so the first pixel found sets all four sides: (3, 5) gives 3, 5, 4, 6,
    // right and bottom being exclusive.
    Rect box{frame.Width(), frame.Height(), 0, 0};
    const int bytes = frame.BytesPerPixel();
    for (int y = 0; y < frame.Height(); ++y) {
        const uint8_t* pixel = frame.BufAt(0, y);
        for (int x = 0; x < frame.Width(); ++x, pixel += bytes) {
            if (pixel[3] == kOpaque || !shown.OpaqueAt(x, y)) continue;
            box = Rect{std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1),
                       std::max(box.bottom, y + 1)};
        }
    }
    return IsEmpty(box) ? Rect{0, 0, 0, 0} : box;
}

void BuildComparison(const GifBitmap& frame, const ShownPixels& shown, const Rect& cleared,
                     bool keepUnchanged, GifBitmap& against) {
    const int bytes = frame.BytesPerPixel();
    for (int y = 0; y < frame.Height(); ++y) {
        const uint8_t* pixel = frame.BufAt(0, y);
        uint8_t* compared = against.BufAt(0, y);
        std::memcpy(compared, pixel, static_cast<size_t>(frame.Width()) * bytes);
        for (int x = 0; x < frame.Width(); ++x, pixel += bytes, compared += bytes) {
            if (pixel[3] != kOpaque) continue;
            // A pixel inside the cleared box is gone from the screen, so it must be drawn again
            // even if its colour is unchanged.
            const bool kept = keepUnchanged && !Inside(cleared, x, y) && shown.ShowsColorOf(pixel, x, y);
            if (!kept) compared[0] ^= 1;  // any difference in colour makes the pipeline map it
        }
    }
}

Rect HeldImage::WrittenRect() const {
    const Rect own{left, top, left + width, top + height};
    if (IsEmpty(cleared)) return own;
    return blank ? cleared : Union(own, cleared);
}

std::vector<uint8_t> HeldImage::WrittenIndices(const Rect& written) const {
    const int writtenWidth = written.right - written.left;
    const int writtenHeight = written.bottom - written.top;
    if (written.left == left && written.top == top && writtenWidth == width && writtenHeight == height) {
        return indices;
    }
    // A written rectangle larger than the image's own must contain it, or the row copies below
    // would fall outside this buffer.
    std::vector<uint8_t> grown(static_cast<size_t>(writtenWidth) * writtenHeight, transparentIndex);
    if (blank) return grown;
    for (int y = 0; y < height; ++y) {
        std::memcpy(&grown[static_cast<size_t>(top - written.top + y) * writtenWidth + (left - written.left)],
                    &indices[static_cast<size_t>(y) * width], static_cast<size_t>(width));
    }
    return grown;
}

unsigned char HeldImage::PackedFlags() const {
    constexpr unsigned char kTransparentFlag = 0x01;
    // Clearing wins over leaving in place. The packed byte is 9 when clearing, 5 when leaving in
    // place and 1 otherwise.
    const unsigned disposal = !IsEmpty(cleared) ? 2u : (leaveInPlace ? 1u : 0u);
    return static_cast<unsigned char>(disposal << 2 | kTransparentFlag);
}

}  // namespace Kestrove
