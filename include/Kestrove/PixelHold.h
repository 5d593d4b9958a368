#ifndef KESTROVE_PIXELHOLD_H
#define KESTROVE_PIXELHOLD_H

#include <Kestrove/Export.h>
#include <Kestrove/GifBitmap.h>

#include <memory>

namespace Kestrove {

/// Below quality 100 (Writer::SetQuality), a pixel whose colour lies within a few levels of
/// the colour it had in the frame before, in every channel, keeps that colour: the writer then
/// leaves it as it is shown, and a pan, a zoom or grain re-codes only what really changed. A
/// frame whose changes drift one way on the whole (a fade) is taken as it is, so that its
/// pixels do not stick and then jump; so is a frame whose changed pixels hold 255 colours or
/// fewer (a screen's), which high fidelity writes exactly.
///
/// A Writer does this itself for the frames it is given. A host that prepares frames on other
/// threads (FrameEncoder) does it first, in order, on one PixelHold, and gives the encoders the
/// held frames, each with the held frame before it as the previous one.
class KESTROVE_EXPORT PixelHold {
public:
    /// For frames of this shape (1 to 65535 a side, 3 or 4 bytes a pixel; only the first three
    /// count), at this quality; at 100 frames pass as they are.
    PixelHold(int width, int height, int bytesPerPixel, int quality);
    ~PixelHold();
    PixelHold(const PixelHold&) = delete;
    PixelHold& operator=(const PixelHold&) = delete;

    /// The next frame, held against the one before (the first passes as it is), in place.
    /// Allocates a frame of pixels on the first call; throws std::bad_alloc when it cannot.
    /// False, changing nothing, for a null frame, rows shorter than the width, or a shape
    /// outside the above.
    bool Apply(unsigned char* data, int stride);
    /// The next frame passes as it is: after Writer::WriteFullBlankFrame.
    void Forget() { _Previous.reset(); }

    /// The whole levels of this quality (0 at 98 to 100, 1 at 93 to 97, 2 at 90, 6 at 70, 10 at
    /// 50, 20 at 1), which the writer's other steps take. The hold takes fifths of a level more
    /// (2.4 at 90, 2.2 at 91, 0.6 at 99): one level more in 1, 2, 3 or 4 rows of every 5, so
    /// that each quality below 100 holds a little more than the one above.
    static int LevelsAt(int quality);
    /// held: frame's pixels, but those within the quality's levels of previous (of the same
    /// shape) in every channel take previous's; all of frame's when its changes from previous
    /// drift one way or hold 255 colours or fewer. held may be frame.
    static void Hold(const GifBitmap& frame, const GifBitmap& previous, int quality, GifBitmap& held);

private:
    int _Width, _Height, _BytesPerPixel, _Quality;
    std::unique_ptr<unsigned char[]> _Previous;  // the last held frame, rows packed; null before
};

}  // namespace Kestrove

#endif
