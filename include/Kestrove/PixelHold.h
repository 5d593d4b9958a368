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
/// pixels do not stick and then jump.
///
/// A Writer does this itself for the frames it is given. A host that prepares frames on other
/// threads (FrameEncoder) does it first, in order, on one PixelHold, and gives the encoders the
/// held frames, each with the held frame before it as the previous one.
class KESTROVE_EXPORT PixelHold {
public:
    /// For frames of this shape (3 or 4 bytes a pixel; only the first three count), at this
    /// quality; at 100 frames pass as they are.
    PixelHold(int width, int height, int bytesPerPixel, int quality);
    ~PixelHold();
    PixelHold(const PixelHold&) = delete;
    PixelHold& operator=(const PixelHold&) = delete;

    /// The next frame, held against the one before (the first passes as it is), in place.
    /// Allocates a frame of pixels on the first call; throws std::bad_alloc when it cannot.
    void Apply(unsigned char* data, int stride);
    /// The next frame passes as it is: after Writer::WriteFullBlankFrame.
    void Forget() { _Previous.reset(); }

    /// How many levels a held pixel may lie from its colour at this quality (0: none held).
    static int LevelsAt(int quality);
    /// held: frame's pixels, but those within levels of previous (of the same shape) in every
    /// channel take previous's; all of frame's when its changes from previous drift one way.
    static void Hold(const GifBitmap& frame, const GifBitmap& previous, int levels, GifBitmap& held);

private:
    int _Width, _Height, _BytesPerPixel, _Levels;
    std::unique_ptr<unsigned char[]> _Previous;  // the last held frame, rows packed; null before
};

}  // namespace Kestrove

#endif
