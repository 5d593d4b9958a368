#ifndef KESTROVE_WRITER_H
#define KESTROVE_WRITER_H

#include <Kestrove/Export.h>
#include <Kestrove/Version.h>

#include <cstddef>

namespace Kestrove {

class WriterImpl;
class PreparedFrame;

/// An open file descriptor to write to, for the constructor that takes one.
struct FileDescriptor {
    int fd;
};

/// The host's output, for the constructor that takes one: write is called with user on the
/// writer's thread, with the bytes of each frame as it is finished and with those of Finalize,
/// and returns 0 when it took all of them (anything else fails the writer, as a failed write
/// to a file does).
struct WriteFunction {
    int (*write)(void* user, const unsigned char* bytes, std::size_t length);
    void* user;
};

/// Writes one animated GIF file, frame by frame, as the frames arrive.
///
///   Kestrove::Writer writer("out.gif", 640, 480, 4, 30.0, true, 0);
///   writer.WriteFrame(pixels, 640 * 4);   // blue, green, red (and one more byte) per pixel
///   writer.Finalize();
///
/// Threads: a writer is used from one thread at a time (calls on one writer must not overlap);
/// separate writers share nothing and may run on as many threads as the host likes. The
/// library starts no threads of its own.
///
/// Errors. WasError becomes true when the file cannot be opened or its opening blocks cannot be
/// written (arguments outside the format's limits included), when any write to the file fails,
/// and when Finalize fails; it never goes back to false. After a failed write the file is
/// damaged for good: later frames return false and write nothing, and Finalize fails. A frame
/// refused before anything is written (a null frame, a short stride) makes WriteFrame return
/// false and leaves WasError as it was. A file holds at most 2,147,483,647 frames (full blank
/// frames and placeholders count): a frame past that is refused and sets WasError, and
/// Finalize still closes the file whole.
/// Running out of memory in the constructor, WriteFrame or WriteFullBlankFrame throws
/// std::bad_alloc (a constructor that throws leaves no writer behind, and a frame that throws
/// left nothing of itself in the file); nothing else throws, and Finalize and the destructor
/// never do.
class KESTROVE_EXPORT Writer {
public:
    /// numTimesToPlayback: 0 plays for ever, 1 plays once. Browsers play delays under 2
    /// hundredths as 10: above 50 frames per second, pass every k-th frame at frameRate / k
    /// (the smallest k that brings the rate to 50 or less) to keep the clock. skipSimilarFrames replaces a
    /// frame equal to the previous one by a tiny placeholder and crops changed frames to the rectangle that
    /// changed. The file is created, or emptied, with permissions 0666 less the umask.
    Writer(const char* path, int width, int height, int bytesPerPixel, double frameRate,
           bool skipSimilarFrames, int numTimesToPlayback);
    /// The same on an open descriptor (a file, a pipe, a device) instead of a path. The writer
    /// takes ownership: it closes the descriptor when finished, and at once when the arguments
    /// are refused. A negative descriptor sets WasError.
    Writer(FileDescriptor output, int width, int height, int bytesPerPixel, double frameRate,
           bool skipSimilarFrames, int numTimesToPlayback);
    /// The same on the host's write function.
    Writer(WriteFunction output, int width, int height, int bytesPerPixel, double frameRate,
           bool skipSimilarFrames, int numTimesToPlayback);
    /// Finalizes the file if that has not been done.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    /// data: the first byte of the top row; stride: bytes from one row to the next.
    [[nodiscard]] bool WriteFrame(const unsigned char* data, int stride);
    /// The same frame shown for a time of its own, `duration` units of the timescale, instead
    /// of a tick of the clock: for frames that arrive at irregular times. A writer's frames
    /// either all take ticks (WriteFrame, WritePreparedFrame, WriteFullBlankFrame,
    /// HoldLastFrame) or all have durations; the first frame decides, and the other kind is
    /// refused (false, WasError as it was), as is a negative duration. Frame n starts at the
    /// running total of the durations before it, rounded to the nearest hundredth, halves up:
    /// floor((100 * total + timescale / 2) / timescale); its delay is the next frame's start
    /// less its own, so rounding never adds up. A delay past 655.35 s is held on in tiny
    /// placeholders; browsers play delays under 2 hundredths as 10.
    [[nodiscard]] bool WriteFrame(const unsigned char* data, int stride, long long duration);
    /// Units a second of the durations: 1000 (milliseconds) by default; false, changing nothing,
    /// for 0 or once a frame has had a duration.
    bool SetTimescale(unsigned int unitsPerSecond);
    void SetUseDeltaFrames(bool use);        ///< on by default
    void SetUseDithering(bool use);          ///< on by default
    void SetDitheringFactor(double factor);  ///< 1.0 by default
    /// A new palette per frame; on by default. Off from the first frame, every frame maps to
    /// the first frame's palette; switched off later, to the colours of the last table built,
    /// each colour to the nearest of them.
    void SetUseDynamicPalette(bool use);
    void SetComment(const char* text);       ///< empty or null: no closing comment
    /// High fidelity, off by default: a frame whose changed pixels hold at most 255 colours is
    /// written with exactly those colours and no diffusion; other frames get true (mean)
    /// colours refined towards the frame's own (in photographs, favouring common colours where
    /// that shortens the file) and a gentler diffusion. Colour tables are only as large as
    /// needed. Better pictures and smaller files on screen content, at about the same speed;
    /// the default output stays as it is.
    void SetUseHighFidelity(bool use);
    /// Shown transparency, off by default: with delta frames, a pixel whose colour is already on
    /// screen is left transparent too (not only a pixel whose source is unchanged), and each
    /// frame is cropped to the pixels it shows anew; a frame that shows nothing new becomes a
    /// placeholder. Every frame shows exactly what it shows without it, in a smaller file (a
    /// pan or a zoom over a photograph re-codes many pixels whose colour does not change). The
    /// writer keeps one more frame of colours, made on the first frame that needs it.
    void SetUseShownTransparency(bool use);
    /// Quality from 1 to 100; 100, the default, writes every frame as it is. Below 100, by a
    /// number of levels that grows as the quality falls (2 at 90, 6 at 70, 10 at 50, 20 at 1:
    /// PixelHold::LevelsAt), a smaller file for a little picture:
    /// - a pixel of a frame given to WriteFrame whose colour lies within that many levels of the
    ///   frame before, in every channel, is held as it was (see PixelHold; from 30 up, at most 4
    ///   levels where its neighbours in the row lie within a level of it), so that a pan, a zoom
    ///   or grain re-codes only what really changed, but in a smooth stretch of a row between two
    ///   pixels that changed past the levels; a frame whose changes drift one way on the whole,
    ///   as in a fade, is held whole when no pixel lies past the levels (at most 3 frames in a
    ///   row), and is otherwise taken as it is, as is a frame whose changes hold 255 colours or
    ///   fewer, as a screen's (pixels held in the frame before that catch up with their source
    ///   are no drift);
    /// - with shown transparency, a pixel whose mapped colour lies within half that many levels
    ///   of the colour it shows keeps the colour shown, but in a frame that drifts one way;
    /// - the coder may write a pixel shown anew in another colour of the frame's table within
    ///   that many levels of its own (with shown transparency, in a frame that drifts one way,
    ///   only half as far past 6), where that continues a string of pixels it knows; a pixel
    ///   whose source did not change keeps the colour it shows;
    /// - with high fidelity, a frame written in exactly its own colours (its changes hold 255
    ///   or fewer, as a screen's) keeps them, neither of the two above applying, but where it
    ///   drifts one way with shown transparency (the dark end of a fade);
    /// - with high fidelity and shown transparency, a frame whose colours barely moved (a zoom
    ///   over a photograph: the palette kept serves it within a tenth of the error it had on its
    ///   own frame, and keeps the colour of 4 % of the changed pixels at least) maps to the
    ///   palette built for a frame before it, so that its nearly still pixels keep the colours
    ///   they are shown in; not a frame that drifts one way, nor one whose changes hold 255
    ///   colours or fewer. The writer keeps that palette and the tables of a second palette
    ///   builder, made on the first such frame, whatever the animation's length;
    /// - with high fidelity, from 77 down (where the levels pass 4, as far as its gentle
    ///   diffusion leaves pixels alone), frames are mapped without diffusion, whatever
    ///   SetUseDithering says: its dots are mostly what the hold re-codes (a zoom 2 to 5 %
    ///   smaller and 0.3 to 0.8 dB better for its size, its bands no more visible);
    /// - with high fidelity, below 30, a frame whose changes hold more than 255 colours gets a
    ///   palette of at most 127 (a table of 128 entries): a photographic clip's file is 11 to
    ///   28 % smaller; a palette kept from 30 or above is let go.
    /// Read by the next frame; values outside 1 to 100 are taken to the nearest. Frame encoders
    /// take the same quality for their coding; their host holds the frames and chooses their
    /// palettes (PixelHold).
    void SetQuality(int quality);
    /// Transparency kept, off by default: for a writer of 4-byte frames, before the first frame,
    /// a pixel whose fourth byte is below `threshold` (1 to 255; 128 is usual) is shown
    /// transparent and every other opaque, with its colour. 0 turns it off. A pixel shown
    /// opaque that turns transparent later is cleared by the disposal of the image before it
    /// ("restore to background"), so each image is written once the next frame, or Finalize,
    /// has decided that disposal: the writer holds one mapped image back and two more frames
    /// of pixels. Shown transparency does not apply in this mode, and prepared frames are
    /// refused. False, changing nothing, for a threshold outside 0 to 255, 3-byte frames, or
    /// after the first frame.
    bool SetAlphaThreshold(int threshold);
    /// Appends a frame a FrameEncoder prepared with this writer's settings. Frames go in order
    /// of their numbers, the next being the number of frames written so far (full blank
    /// frames count); a frame out of order or of another size is refused (false, WasError as
    /// it was). A frame given to WriteFrame after prepared ones is written whole.
    [[nodiscard]] bool WritePreparedFrame(const PreparedFrame& frame);
    /// The same frame shown for `duration` units of the timescale (see WriteFrame with a
    /// duration): prepared frames with durations are numbered 0, 1, 2, ... in the order
    /// given, whatever their durations, and prepared as for the clock.
    [[nodiscard]] bool WritePreparedFrame(const PreparedFrame& frame, long long duration);
    /// With shown transparency, the writer's part of a prepared frame is small (which pixels are
    /// already on screen) and the coding is large: DecideShown does the writer's part, in
    /// order of the frames' numbers and possibly ahead of the writes, after which any
    /// FrameEncoder may Code the frame on its thread; WritePreparedFrame then appends it, in the
    /// same order. The file is the same as without the two steps. While frames decided are
    /// still to be written, nothing else is written (holds excepted). False, changing nothing,
    /// for a frame out of order or not prepared with shown transparency.
    bool DecideShown(PreparedFrame& frame);
    bool WasError() const;
    /// Why the output failed, as the system's error number (errno: ENOSPC for a full disk,
    /// EFBIG past a file-size limit, EPIPE for a pipe closed early, ENOENT for a missing
    /// directory): that of the first open, write or close that failed, 0 when none has (or
    /// when WasError comes from refused arguments).
    int SystemError() const;
    /// Whether the output failed because the host's write function said so.
    bool WriteFunctionFailed() const;
    /// The bytes that reached the output so far (a whole file's size after Finalize), also
    /// where the output is a pipe or a device.
    unsigned long long BytesWritten() const;
    bool WriteFullBlankFrame();
    /// Keeps the picture on screen for this many more frames of the clock, as the same frame
    /// given that many times more would (the delays are the same running totals), in as few
    /// blocks as the delays allow: a tiny transparent placeholder holds up to 655.35 s. For
    /// frames that arrive with gaps between them. False, writing nothing, for fewer than one
    /// frame or before the first; a hold that would pass the most frames a file counts is
    /// refused and sets WasError. The next frame, prepared or not, is numbered after the hold.
    bool HoldLastFrame(long long frames);
    /// Writes the closing comment and the trailer and closes the file. Never throws.
    void Finalize();

private:
    WriterImpl* _Impl;
};

}  // namespace Kestrove

KESTROVE_EXTERN_C KESTROVE_EXPORT const unsigned char KestroveVersionString[42];
KESTROVE_EXTERN_C KESTROVE_EXPORT const double KestroveVersionNumber;

#endif
