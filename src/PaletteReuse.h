#ifndef KESTROVE_PALETTEREUSE_H
#define KESTROVE_PALETTEREUSE_H

// Below quality 100, with high fidelity and shown transparency, a frame whose colours barely
// moved maps to the palette built for a frame before it rather than to one of its own: its
// still and nearly still pixels then take the colours they are shown in, the writer leaves them
// transparent, and the picture stops shimmering where a fresh palette would move every colour a
// little. A zoom over a photograph is the case; a pan with grain, a fade or a screen is not.
//
// The choice depends on the held frames alone, in order, so that a host preparing frames on
// other threads (PixelHold) chooses as the writer does.

#include <Kestrove/GifBitmap.h>

#include "HighFidelity.h"
#include "NearestColor.h"

#include <memory>
#include <vector>

namespace Kestrove {

class PaletteReuse {
public:
    PaletteReuse();
    ~PaletteReuse();
    PaletteReuse(const PaletteReuse&) = delete;
    PaletteReuse& operator=(const PaletteReuse&) = delete;

    // The colours the next held frame maps to, against the held frame before it (null after a
    // frame that was forgotten, and for the first); null when it builds its own palette of at
    // most cutColors (HighFidelityPalette::Build). A palette kept of another size is let go.
    // Valid until the next call.
    const std::vector<BGRA>* Choose(const GifBitmap& frame, const GifBitmap* previous, int cutColors);
    // The next frame starts afresh: after a full blank frame.
    void Forget();

private:
    struct Fit {
        double error = 0;   // mean squared distance of the sampled pixels to their nearest colour
        double stable = 0;  // the share of them whose nearest colour is their previous colour's
    };
    Fit Measure(const GifBitmap& frame, const GifBitmap* previous) const;
    void Keep(const GifBitmap& frame, const GifBitmap* previous, int cutColors);

    std::unique_ptr<HighFidelityPalette> _Builder;
    std::vector<BGRA> _Kept;  // empty while no palette is kept
    NearestColor _Nearest;    // over _Kept
    double _KeptError = 0;    // _Kept's error on the frame it was built for
    int _KeptCutColors = 0;   // the most colours _Kept was built with
};

}  // namespace Kestrove

#endif
