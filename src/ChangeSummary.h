#ifndef KESTROVE_CHANGESUMMARY_H
#define KESTROVE_CHANGESUMMARY_H

// What a frame's changes from the frame before hold, in one pass over them: whether they drift
// one way on the whole (DriftSums), and whether the pixels that changed hold few enough colours
// for an exact palette (a screen's, which high fidelity shows exactly).

#include <Kestrove/GifBitmap.h>

namespace Kestrove {

struct ChangeSummary {
    bool fewColours = true;  // 255 colours or fewer changed; so too when nothing changed
    bool drifts = false;
    int largestGap = 0;  // the largest change of a channel
};

// frame and previous of the same shape; only the first three bytes of a pixel count. heldBefore,
// when given, marks the pixels of previous that a hold kept (HeldPixels.h): their changes do not
// count towards a drift, and once some of them changed, the other changes drift only when they
// make a sixteenth of the frame at least (a sprite moving over held pixels is no fade).
ChangeSummary SummarizeChanges(const GifBitmap& frame, const GifBitmap& previous,
                               const unsigned char* heldBefore = nullptr);

}  // namespace Kestrove

#endif
