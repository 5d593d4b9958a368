#ifndef KESTROVE_SHOWNCANVAS_H
#define KESTROVE_SHOWNCANVAS_H

// What the animation shows after the frames written so far, one colour per pixel, and the
// pass that leaves a frame's already shown pixels free to be written transparent or in their
// colour, whichever the coder codes in fewer codes: the same picture in a smaller file.

#include <Kestrove/GifBitmap.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kestrove {

class ShownCanvas {
public:
    // Nothing is known to be shown yet.
    ShownCanvas(int width, int height);

    // Forgets what is shown: after a frame whose pixels the canvas did not see.
    void Forget() { _Known = false; }

    // In the indices of the rectangle `area` (indices holds exactly its pixels, mapped to a
    // table of tableEntries entries whose colours are `colors`, in index order), a pixel whose
    // colour is already shown there becomes `transparent`, with its own index as its
    // alternative, and a transparent pixel whose shown colour the table holds gets that colour's
    // index as its alternative: the coder may take either (ChooseForCoder). The other pixels are
    // shown from now on. The result is the smallest rectangle, in canvas coordinates, that holds
    // every pixel shown anew; empty (right <= left) when there is none.
    // With closeLevels above 0 (a quality below 100), unless the frame's changes drift one way
    // (DriftSums) or the table holds the frame's own colours (exact), a pixel whose colour lies
    // within half closeLevels of the colour shown, in every channel, stays as it is shown;
    // drifts, when given, tells whether they drift. The canvas holds the colours mapped: where
    // the coder wrote a close colour instead, the screen differs from it by as much until the
    // pixel is written again.
    Rect Settle(GifBitmap& indices, const Rect& area, const std::vector<BGRA>& colors, int tableEntries,
                unsigned char transparent, int closeLevels, bool exact = false, bool* drifts = nullptr);
    // The alternatives the last Settle of `area` left for the pixels of `image` inside it.
    GifBitmap AlternativesOf(const Rect& area, const Rect& image) const;

private:
    // Whether the frame's pixels shown anew drift one way from what is shown.
    bool ChangesDrift(const GifBitmap& indices, const Rect& area, const std::array<uint32_t, 256>& keys,
                      unsigned char transparent) const;

    int _Width;
    int _Height;
    bool _Known;
    // Per pixel, the colour shown as 0x01RRGGBB; 0 while unknown.
    std::unique_ptr<uint32_t[]> _Shown;
    // Per pixel of the frame's area, row after row, the other index it may be written as.
    std::unique_ptr<uint8_t[]> _Alternative;
};

}  // namespace Kestrove

#endif
