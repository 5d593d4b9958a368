#ifndef KESTROVE_FRAMEENCODER_H
#define KESTROVE_FRAMEENCODER_H

#include <Kestrove/Export.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrove {

class WriterImpl;
class HeldPalette;

/// One frame made ready for a Writer by a FrameEncoder: its blocks as the file will hold
/// them (delay, rectangle, colour table, compressed indices), or with shown transparency its
/// indices for the writer to code, and its place in the animation.
class KESTROVE_EXPORT PreparedFrame {
public:
    PreparedFrame() = default;
    /// The frame's number, from 0.
    int64_t Number() const { return _Number; }
    /// The bytes it adds to the file; for a frame the writer finishes (shown transparency),
    /// the bytes of its indices and colour table.
    size_t Size() const { return _Blocks.size(); }

private:
    friend class FrameEncoder;
    friend class Writer;
    std::vector<uint8_t> _Blocks;
    int64_t _Number = -1;
    int _Width = 0;
    int _Height = 0;
};

/// Prepares frames for a Writer apart from it, so that a host can encode frames on several
/// threads and still write the file the Writer alone would write:
///
///   // on each worker thread, an encoder of its own with the writer's settings
///   Kestrove::FrameEncoder encoder(640, 480, 4, 30.0, true);
///   encoder.Prepare(pixels, stride, previousPixels, stride, n, prepared);
///   // on the thread that owns the writer, in order of n
///   writer.WritePreparedFrame(prepared);
///
/// With the same settings, and each frame prepared with the host frame before it, the
/// file is byte for byte what Writer::WriteFrame writes for the same frames.
///
/// What crosses frames, and how the stages carry it:
/// - The frame before: WriteFrame keeps a copy; Prepare is given it (null for frame 0, and
///   for the frame after Writer::WriteFullBlankFrame, which takes a number of its own).
/// - The frame number, which fixes the frame's delay on the running clock: given to Prepare;
///   the writer refuses a frame that is not the next.
/// - The palette, when the dynamic palette is off. Off from the first frame, every frame maps
///   to the first frame's palette: each encoder must prepare that frame (or LearnPalette from
///   it) before any other. Switched off part way, the palette in force is kept: the colours of
///   the last colour table built, each colour mapping to the nearest of them. An encoder
///   cannot know that table when other encoders prepared the frames before, so it hands such a
///   frame on as its pixels (and the previous frame's), and the writer maps it: slower, the
///   same bytes. Switch the setting on the writer and the encoders for the same frames.
/// - Below quality 100, the pixels held (Writer::SetQuality): the host holds each frame with
///   one PixelHold, in order, before an encoder prepares it, and gives the held frame before it
///   as the previous one and the HeldPalette the hold chose for it; after a full blank frame it
///   calls PixelHold::Forget, as the writer forgets the frame before.
///
/// An encoder is used from one thread at a time; encoders share nothing. The library starts
/// no threads. Running out of memory throws std::bad_alloc.
class KESTROVE_EXPORT FrameEncoder {
public:
    /// The writer's size, bytes per pixel, frame rate and skipSimilarFrames. Arguments the
    /// writer would refuse leave the encoder unusable: WasError is then true.
    FrameEncoder(int width, int height, int bytesPerPixel, double frameRate, bool skipSimilarFrames);
    ~FrameEncoder();
    FrameEncoder(const FrameEncoder&) = delete;
    FrameEncoder& operator=(const FrameEncoder&) = delete;

    /// The settings of Writer, with the same defaults; each applies from the next frame.
    void SetUseDeltaFrames(bool use);
    void SetUseDithering(bool use);
    void SetDitheringFactor(double factor);
    void SetUseDynamicPalette(bool use);
    void SetUseHighFidelity(bool use);
    /// With shown transparency on (and delta frames), the frame is prepared mapped but not
    /// coded: the writer, which alone knows what is on screen, finishes it.
    void SetUseShownTransparency(bool use);
    /// The writer's quality (Writer::SetQuality) for the palettes and the coding of this
    /// encoder's frames. The host holds the frames itself before it gives them out (PixelHold),
    /// in order, and gives each with the held frame before it.
    void SetQuality(int quality);

    /// Prepares frame number `number` of the animation from its pixels and the host frame
    /// before it (previous null: none). False, with out unchanged, for a null frame, a short
    /// stride or a negative number.
    [[nodiscard]] bool Prepare(const unsigned char* data, int stride, const unsigned char* previous, int previousStride,
                 int64_t number, PreparedFrame& out);
    /// The same for a frame held by a PixelHold, with the palette it chose for the frame.
    [[nodiscard]] bool Prepare(const unsigned char* data, int stride, const unsigned char* previous,
                               int previousStride, int64_t number, const HeldPalette& palette,
                               PreparedFrame& out);
    /// Codes a frame the writer has decided (Writer::DecideShown) into the blocks it adds to the
    /// file; any encoder may, on any thread. Other prepared frames are left as they are.
    bool Code(PreparedFrame& frame);
    /// Makes the fixed palette from the first frame converted, as preparing it would.
    [[nodiscard]] bool LearnPalette(const unsigned char* firstFrame, int stride);
    bool WasError() const;

private:
    WriterImpl* _Engine;
    int _Width;
    int _Height;
    int _BytesPerPixel;
};

}  // namespace Kestrove

#endif
