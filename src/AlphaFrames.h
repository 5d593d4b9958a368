#ifndef KESTROVE_ALPHAFRAMES_H
#define KESTROVE_ALPHAFRAMES_H

// Frames whose fourth byte tells which pixels are transparent. The shared pipeline maps a
// frame against a comparison frame; here that frame is built so that the pipeline leaves
// exactly the right pixels transparent. A pixel shown opaque that turns transparent can only
// be cleared by the disposal of the image before, so that image is held back until the next
// frame says what its disposal must be.

#include <Kestrove/GifBitmap.h>

#include <gif_lib.h>

#include <cstdint>
#include <vector>

namespace Kestrove {

/// Copies the host's frame into `out` (its shape): a pixel whose fourth byte is below the
/// threshold as all zeros, any other with its colour and a fourth byte of 255.
void NormalizeAlpha(const GifBitmap& host, int threshold, GifBitmap& out);

/// What is on screen before a frame: the previous normalised frame's opaque pixels in their
/// colours (previous empty: nothing), or, after a full blank frame, every pixel opaque, none
/// taken to show a source's colour.
struct ShownPixels {
    const GifBitmap& previous;
    bool allBlank;
    bool OpaqueAt(int x, int y) const;
    bool ShowsColorOf(const uint8_t* pixel, int x, int y) const;
};

/// The box of the pixels shown opaque that the frame makes transparent; empty when none.
Rect BoxTurnedTransparent(const GifBitmap& frame, const ShownPixels& shown);

/// The frame the pipeline compares `frame` with: equal to it where the pixel is to be left
/// transparent (transparent in the frame; or, when unchanged pixels are kept, shown already in
/// its colour and outside `cleared`), different from it everywhere else.
void BuildComparison(const GifBitmap& frame, const ShownPixels& shown, const Rect& cleared,
                     bool keepUnchanged, GifBitmap& against);

/// The last image of the stream, mapped and timed but not yet written.
struct HeldImage {
    bool valid = false;
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<uint8_t> indices;
    std::vector<GifColorType> colors;
    unsigned char transparentIndex = 0;
    unsigned int delay = 0;
    bool leaveInPlace = false;
    /// Every pixel transparent (a placeholder): clearing needs none of its own rectangle.
    bool blank = false;
    /// Where the next frame needs the canvas cleared; empty for none.
    Rect cleared{0, 0, 0, 0};

    /// The rectangle the image is written with: its own, grown to what it must clear.
    Rect WrittenRect() const;
    /// Its indices over WrittenRect, transparent where it grew.
    std::vector<uint8_t> WrittenIndices(const Rect& written) const;
    /// The graphic control extension's packed byte: restore to background when it clears,
    /// otherwise leave in place or no disposal; the transparent colour flag always set.
    unsigned char PackedFlags() const;
};

/// The alpha mode's state beside the engine's: the comparison frame, the held image, the
/// buffer the next normalised frame takes (the one before the previous frame), and whether a
/// full blank frame is what is shown.
struct AlphaFrames {
    GifBitmap against;
    GifBitmap spare;
    HeldImage held;
    bool blankShown = false;
};

inline bool IsEmpty(const Rect& rect) { return rect.right <= rect.left || rect.bottom <= rect.top; }

}  // namespace Kestrove

#endif
