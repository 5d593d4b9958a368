#ifndef KESTROVE_PIXELHOLD_H
#define KESTROVE_PIXELHOLD_H

#include <Kestrove/Export.h>
#include <Kestrove/GifBitmap.h>

#include <memory>
#include <vector>

namespace Kestrove {

class PaletteReuse;

/// The palette PixelHold chose for a held frame, which FrameEncoder::Prepare takes with it:
/// with high fidelity and shown transparency, a frame whose colours barely moved maps to the
/// palette of a frame before it (Writer::SetQuality), and any other frame builds its own.
class KESTROVE_EXPORT HeldPalette {
public:
    /// Whether the frame maps to a palette kept from a frame before.
    bool Kept() const { return !_Colors.empty(); }

private:
    friend class PixelHold;
    friend class FrameEncoder;
    std::vector<BGRA> _Colors;
};

/// Below quality 100 (Writer::SetQuality), a pixel whose colour lies within a few levels of the
/// colour it had in the frame before, in every channel, keeps that colour: the writer then leaves
/// it as it is shown, and a pan, a zoom or grain re-codes only what really changed. A pixel whose
/// neighbours in its row lie within a level of it is held at most 4 levels from quality 30 up,
/// since a held step shows in a smooth area (a sky). A smooth stretch of a row between two pixels
/// that changed past the levels is an exception: it takes its own colours, and the changes come in
/// one run, which codes shorter. A frame whose changes drift one way on the whole (a fade) is held
/// whole when none of its pixels lies past the levels (at most 3 frames in a row, so that a picture
/// left still after a fade is soon shown as it is), and otherwise taken as it is, so that its
/// pixels do not stick and then jump: a fade is shown in fewer steps. A frame whose changed pixels
/// hold 255 colours or fewer (a screen's), which high fidelity writes exactly, is taken as it is.
/// Pixels held in the frame before that now catch up with their source do not count towards a
/// drift, and beside them a drift of fewer than a sixteenth of the frame's pixels (a sprite) is no
/// fade: the frame after a change held back in part is held in turn, not re-coded whole.
///
/// It also chooses each frame's palette: with high fidelity and shown transparency, a frame whose
/// colours barely moved (a zoom over a photograph) maps to the palette of a frame before it, so
/// that its nearly still pixels keep the colours they are shown in.
///
/// A Writer does this itself for the frames it is given. A host that prepares frames on other
/// threads (FrameEncoder) does it first, in order, on one PixelHold, and gives the encoders the
/// held frames, each with the held frame before it as the previous one and the HeldPalette
/// chosen for it.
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
    /// The same, with the palette chosen for the frame in palette (none kept at 100, and on
    /// false): for frames written with high fidelity, shown transparency, delta frames and the
    /// dynamic palette, where the writer keeps palettes. Give other frames to the Apply above,
    /// which starts the choice afresh, as the writer does on such a frame.
    bool Apply(unsigned char* data, int stride, HeldPalette& palette);
    /// The next frame passes as it is: after Writer::WriteFullBlankFrame.
    void Forget();
    /// The quality for the frames from the next one on, as Writer::SetQuality (1 to 100, values
    /// outside taken to the nearest). A hold that has taken frames only at 100 kept none of
    /// them: the next frame after it is lowered passes as it is, as the first does.
    void SetQuality(int quality);

    /// The whole levels of this quality (0 at 98 to 100, 1 at 93 to 97, 2 at 90, 6 at 70, 10 at
    /// 50, 20 at 1), which the writer's other steps take. The hold takes fifths of a level more
    /// (2.4 at 90, 2.2 at 91, 0.6 at 99): one level more in 1, 2, 3 or 4 rows of every 5, so
    /// that each quality below 100 holds a little more than the one above.
    static int LevelsAt(int quality);
    /// held: frame's pixels, but those within the quality's levels of previous (of the same shape)
    /// in every channel take previous's (within 4 levels from quality 30 up, for a pixel whose
    /// neighbours in the row lie within a level of it in every channel), unless they lie in a
    /// stretch of at most 256 pixels of a row between two that do not, whose neighbours (the two
    /// ends included) all lie within 4 levels of one another; all of frame's when its changes from
    /// previous hold 255 colours or fewer, or drift one way with some pixel past the levels; all of
    /// previous's when they drift one way with none past the levels. held may be frame. It does not
    /// know which pixels of previous were held, as Apply and the writer do, so every change counts
    /// towards a drift, nor how many frames before were held whole, so a frame that drifts within
    /// the levels is always held whole.
    static void Hold(const GifBitmap& frame, const GifBitmap& previous, int quality, GifBitmap& held);

private:
    bool HoldNext(unsigned char* data, int stride, HeldPalette* palette);
    void KeepAsPrevious(const GifBitmap& frame);
    int _Width, _Height, _BytesPerPixel, _Quality;
    // The last held frame, rows packed, then which of its pixels were held; null before.
    std::unique_ptr<unsigned char[]> _Previous;
    std::unique_ptr<PaletteReuse> _Reuse;        // made on the first frame whose palette it chooses
};

}  // namespace Kestrove

#endif
