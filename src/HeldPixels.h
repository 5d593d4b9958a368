#ifndef KESTROVE_HELDPIXELS_H
#define KESTROVE_HELDPIXELS_H

// Which pixels of a held frame kept the colour of the frame before although their own differs.
// In the next frame their changes are the picture catching up with the hold, all one way when
// the hold kept back one large change, and not a change of that frame's own: they are left out
// when judging whether the frame drifts (SummarizeChanges), so that a frame after a held change
// is held in turn rather than taken whole, which would re-code every pixel the hold kept.

#include <Kestrove/GifBitmap.h>

#include <algorithm>
#include <vector>

namespace Kestrove {

// The marks of a frame: one byte a pixel, rows packed, non-zero where held; then one byte, how
// many frames in a row up to it a fade was held whole (PixelHold::Hold).
inline size_t MarksSize(int width, int height) { return static_cast<size_t>(width) * height + 1; }

// The writer's held frame, with its marks.
struct HeldPixels {
    HeldPixels(int width, int height, int bytesPerPixel)
        : frame(width, height, bytesPerPixel), marks(MarksSize(width, height), 0) {}
    // The frame after the next one given is not held against a held frame.
    void Unmark() { std::fill(marks.begin(), marks.end(), 0); }

    GifBitmap frame;
    std::vector<unsigned char> marks;
};

// PixelHold::Hold, where marks (MarksSize bytes) gives what was held in previous, and then what
// is held in held.
void HoldAndMark(const GifBitmap& frame, const GifBitmap& previous, int quality, GifBitmap& held,
                 unsigned char* marks);

}  // namespace Kestrove

#endif
