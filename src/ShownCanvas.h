#ifndef KESTROVE_SHOWNCANVAS_H
#define KESTROVE_SHOWNCANVAS_H

// What the animation shows after the frames written so far, one colour per pixel, and the
// pass that leaves a frame's pixels transparent where their colour is already on screen: the
// picture stays exactly the same, and the coder gets longer runs of the transparent index.

#include <Kestrove/GifBitmap.h>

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

    // In the indices of the rectangle `area` (indices holds exactly its pixels), a pixel whose
    // colour in `colors` (index order; indices past the end are black) is already shown there
    // becomes `transparent` where that makes a run of transparent pixels, and keeps its colour
    // where that continues a run of it or stands alone among other colours; the other pixels
    // are shown from now on. The result is the smallest rectangle, in canvas coordinates, that
    // holds every pixel shown anew; empty (right <= left) when there is none.
    Rect LeaveShownTransparent(GifBitmap& indices, const Rect& area, const std::vector<BGRA>& colors,
                               unsigned char transparent);

private:
    int _Width;
    int _Height;
    bool _Known;
    // Per pixel, the colour shown as 0x01RRGGBB; 0 while unknown.
    std::unique_ptr<uint32_t[]> _Shown;
};

}  // namespace Kestrove

#endif
