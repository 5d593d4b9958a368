#ifndef KESTROVE_WRITERIMPL_H
#define KESTROVE_WRITERIMPL_H

#include <Kestrove/Export.h>
#include <Kestrove/GifBitmap.h>

#include <cstdint>
#include <string>
#include <vector>

struct GifFileType;
struct ColorMapObject;

namespace Kestrove {

class MMCQ;
class HighFidelityPalette;
class OutputSink;
class ShownCanvas;
class PaletteReuse;
struct HeldPixels;
struct MappedFrame;
struct ConversionRows;
struct AlphaFrames;

/// The engine behind Writer: owns the giflib stream, the palette, the previous frame and
/// the index buffer, writes the blocks of the stream as a whole and runs the frame pipeline.
class KESTROVE_EXPORT WriterImpl {
public:
    /// Opens the file and writes the opening blocks. Sizes outside 1 to 65535, fewer than 3
    /// bytes per pixel, a frame rate that is not a positive number and a playback count
    /// outside 0 to 65536 are refused before anything is opened: WasError is then true and
    /// every later call does nothing or gives false.
    WriterImpl(const char* path, int width, int height, int bytesPerPixel, double frameRate,
               bool skipSimilarFrames, int numTimesToPlayback);
    /// The same on an open file descriptor, which the engine owns from then on (it is closed
    /// when the arguments are refused, too).
    WriterImpl(int fd, int width, int height, int bytesPerPixel, double frameRate, bool skipSimilarFrames,
               int numTimesToPlayback);
    /// An engine that writes nothing to a file: it prepares frames, each one's blocks in
    /// memory (see FrameEncoder).
    struct InMemory {};
    WriterImpl(InMemory, int width, int height, int bytesPerPixel, double frameRate, bool skipSimilarFrames);
    /// The same on the host's write function, called on the writer's thread with the bytes of
    /// each frame as it is finished and with those of the close; it returns 0 when it took them
    /// all, anything else fails the stream.
    struct WriteFunction {
        int (*write)(void* user, const uint8_t* bytes, size_t length);
        void* user;
    };
    WriterImpl(WriteFunction output, int width, int height, int bytesPerPixel, double frameRate,
               bool skipSimilarFrames, int numTimesToPlayback);
    ~WriterImpl();
    WriterImpl(const WriterImpl&) = delete;
    WriterImpl& operator=(const WriterImpl&) = delete;

    // ---- The stream as a whole: the closing blocks, and whether anything failed
    void Finalize();
    bool WasError() const { return _Error; }
    /// The system's error number (errno) of the first open, write or close of the output
    /// that failed; 0 when none has.
    int SystemError() const;
    /// The bytes that reached the output so far.
    uint64_t BytesWritten() const;
    /// Whether the stream failed because the host's write function said so.
    bool WriteFunctionFailed() const;
    /// Closes the output without the closing blocks, as it stands after the last frame.
    void Abandon();

    // ---- The frame pipeline: a whole frame of the host's pixels, compared with the last one,
    // converted to indices and written as the rectangle that changed
    bool WriteFrame(const unsigned char* data, int stride);
    // ---- Frames with durations of their own instead of ticks of the clock (see Writer): a
    // stream's frames either all take ticks or all have durations, the first frame deciding
    /// Units a second of the durations, 1000 unless set before the first frame with one.
    bool SetTimescale(uint32_t unitsPerSecond);
    bool WriteFrame(const unsigned char* data, int stride, int64_t duration);
    bool TakesTicks() const { return _Clock == kTicks; }
    bool TakesDurations() const { return _Clock == kDurations; }
    /// The longest duration the next frame may have, in timescale units.
    int64_t MostNextDuration() const;

    // ---- Prepared frames: the blocks a frame gets in the stream, made apart from it, then
    // appended in order
    /// The blocks of frame number `number` (from 0) when previous is the host frame before it
    /// (null for none: the first frame, or the one after a full blank frame), as WriteFrame
    /// writes them: graphic control extension, descriptor, colour table, compressed indices.
    /// reusedColors: the palette kept from a frame before that the frame maps to (PixelHold
    /// chose it), or null; 1 to 255 colours.
    bool PrepareFrame(const GifBitmap& frame, const GifBitmap* previous, int64_t number,
                      const std::vector<BGRA>* reusedColors, std::vector<uint8_t>& blocks);
    bool PrepareFrame(const GifBitmap& frame, const GifBitmap* previous, int64_t number,
                      std::vector<uint8_t>& blocks);
    /// Appends blocks prepared for a frame of this size as frame number `number`, which must
    /// be the next; a frame out of order or of another size is refused.
    bool WritePreparedFrame(const std::vector<uint8_t>& blocks, int64_t number, int width, int height);
    /// The same shown for `duration` timescale units: frames with durations are numbered 0,
    /// 1, 2, ... in the order given, whatever their durations.
    bool WritePreparedFrame(const std::vector<uint8_t>& blocks, int64_t number, int width, int height,
                            int64_t duration);

    /// Settles a mapped frame (shown transparency) against what is on screen, in order of the
    /// frames' numbers, so that an encoder may code it (CodeDecidedFrame) on another thread
    /// before WritePreparedFrame appends it; until the frames settled are written, nothing else
    /// is (holds excepted). Frames settled here leave what is shown to this step.
    bool DecideShown(std::vector<uint8_t>& bytes, int64_t number, int width, int height);
    /// A settled frame as its finished blocks, for frame number `number` (an encoder's step);
    /// other prepared frames are left as they are.
    bool CodeDecidedFrame(std::vector<uint8_t>& bytes, int64_t number);

    /// The whole canvas painted near-black; the next frame is written whole.
    bool WriteFullBlankFrame();
    /// The picture on screen kept for this many more frames of the clock (see Writer).
    bool HoldLastFrame(int64_t frames);

    // ---- Options, read by the next frame
    void SetUseDeltaFrames(bool use) { _UseDeltaFrames = use; }
    void SetUseDithering(bool use) { _UseDithering = use; }
    void SetDitheringFactor(double factor) { _DitheringFactor = factor; }
    void SetUseDynamicPalette(bool use) { _UseDynamicPalette = use; }
    /// Exact colours where a frame's changed pixels hold at most 255, true colours and gentler
    /// diffusion elsewhere, and colour tables only as large as needed. Off by default.
    void SetUseHighFidelity(bool use) { _UseHighFidelity = use; }
    /// With delta frames, a pixel whose colour is already on screen is left transparent too,
    /// and each frame is cropped to what it shows anew. The same pictures in a smaller file.
    /// Off by default.
    void SetUseShownTransparency(bool use) { _UseShownTransparency = use; }
    /// Transparency from the frames' fourth byte: a pixel whose fourth byte is below the
    /// threshold (1 to 255) is shown transparent, any other opaque; 0, the default, is off.
    /// Only for 4-byte frames and before the first frame; false, changing nothing, otherwise.
    /// Each image is then written when the next frame (or Finalize) has decided its disposal.
    bool SetAlphaThreshold(int threshold);
    bool UsesAlpha() const { return _AlphaThreshold > 0; }
    /// 1 to 100, 100 (the default) writing every frame as it is. Below it, a host frame's pixels
    /// within a few levels of the frame before are held as they were (PixelHold), mapped pixels
    /// within half as many of the colour shown keep it (ShownCanvas::Settle), and the coder may
    /// write a pixel in another colour of the frame's table that lies within as many levels of
    /// it in every channel, where that continues a string it knows: a smaller file.
    /// The levels are PixelHold::LevelsAt(quality). Values outside 1 to 100 are taken to the
    /// nearest.
    void SetQuality(int quality) { _Quality = quality < 1 ? 1 : quality > 100 ? 100 : quality; }
    /// A null text means no closing comment, as an empty one does.
    void SetComment(const char* text) { _Comment = text != nullptr ? text : ""; }

private:
    // The steps below each write part of the stream or release part of the engine; called on
    // their own they would break the stream (a frame not remembered, a canvas painted behind
    // the previous frame's back, a frame after the release), so only the engine calls them.
    // ---- The stream as a whole: opening blocks, closing blocks, release
    bool WriteInitialTags();
    bool WriteLoopingTag();
    bool WriteFileEndExtensions();
    void Cleanup();
    /// A frame through change detection and conversion, not remembered as the previous one.
    bool WriteFrame(const GifBitmap& frame);
    // ---- Frame blocks
    /// The indices of a rectangle of the frame whose top-left pixel is (left, top).
    bool WriteFrame(const GifBitmap& indices, int left, int top);
    bool WriteImageExtensions(unsigned char transparentIndex);
    bool WriteImageExtensions(unsigned char transparentIndex, int64_t frames);
    bool WriteImageExtensions(unsigned char transparentIndex, int64_t frames, bool leaveInPlace);
    /// A width x height frame of the opaque near-black blank colour.
    bool WriteBlankFrame(int width, int height);
    /// A 1 x 1 transparent frame: it takes up a frame's delay and changes nothing on screen.
    bool WriteBlankFrame();

    /// The settings alone, checked (WasError tells); no stream yet.
    struct Unopened {};
    WriterImpl(Unopened, int width, int height, int bytesPerPixel, double frameRate, bool skipSimilarFrames,
               int numTimesToPlayback);
    WriterImpl(int fd, int width, int height, int bytesPerPixel, double frameRate, bool skipSimilarFrames,
               int numTimesToPlayback, const char* path);
    /// Opens the giflib stream on the sink and writes the opening blocks.
    bool StartStream();
    bool HasStream() const { return _GifFile != nullptr; }
    /// The stream is open and no write has failed.
    bool CanWrite() const;
    bool StreamFailed();
    bool CountIsFull();
    /// Counts the frames of the clock the image just written takes up.
    bool FrameWritten(int64_t frames = 1);
    void CloseStream();

    /// A host frame through the pipeline, remembered as the previous one.
    bool WriteHostFrame(const unsigned char* data, int stride);
    /// The host frame with its pixels near the previous frame held (PixelHold), or as given.
    GifBitmap HeldFrame(const GifBitmap& frame);
    const std::vector<BGRA>* PaletteFor(const GifBitmap& frame);
    bool KeepsPalettes() const;
    bool ReusesPalette() const;
    /// The colours the frame maps to, set while it is encoded.
    struct ColorsReused {
        ColorsReused(WriterImpl& writer, const std::vector<BGRA>* colors) : writer(writer) {
            writer._ReusedColors = colors;
        }
        ~ColorsReused() { writer._ReusedColors = nullptr; }
        ColorsReused(const ColorsReused&) = delete;
        ColorsReused& operator=(const ColorsReused&) = delete;
        WriterImpl& writer;
    };
    /// The host frame shown for this many hundredths; past 65535 the rest is held in tiny
    /// placeholders, as HoldLastFrame holds.
    bool WriteHostFrameFor(const unsigned char* data, int stride, int64_t hundredths);
    int64_t HundredthsAt(int64_t elapsed) const;
    /// What a frame's duration leaves past the image's own delay, in tiny placeholders.
    bool HoldTheRest(int64_t hundredths);
    /// Prepared blocks with the delay of their graphic control extension replaced.
    bool PutWithDelay(const uint8_t* blocks, size_t size, int64_t delay);

    /// The pipeline's steps. EncodeFrame also tells which rectangle may differ from the
    /// previous frame, which RememberFrame then copies.
    bool EncodeFrame(const GifBitmap& frame, Rect& changed);
    bool AcceptsFrame(const GifBitmap& frame) const;
    bool PreviousFrameFits(const GifBitmap& frame) const;
    /// Copies what changed into the previous frame, or the whole frame into fresh when that
    /// was allocated (a previous frame of another shape) and makes it the previous frame.
    void RememberFrame(const GifBitmap& frame, const Rect& changed, GifBitmap& fresh);
    void ForgetPreviousFrame();
    /// The same steps in the high-fidelity mode, from the conversion on.
    bool EncodeFrameFaithfully(const GifBitmap& frame, const Rect& rect, bool buildPalette);
    bool DiffusesFaithfully() const;

    /// Which palette a frame maps to. With the dynamic palette on, its own; off, the first
    /// frame's, or after frames with palettes of their own the colours of the last table built
    /// (kept; see KeptPalette.h). A frame encoder that cannot know that palette carries the
    /// frame to the writer, which maps it.
    enum class PaletteStep { kBuild, kMap, kCarry, kRefuse };
    PaletteStep NextPaletteStep();
    bool HasPaletteOfMode() const;
    void PaletteBuilt(std::vector<BGRA> kept);
    void KeepLastTable();
    /// The table of a frame prepared elsewhere, as the last one built.
    void RecordTable(std::vector<BGRA> kept);
    bool PutCarriedFrame(const GifBitmap& frame);
    /// Maps a carried frame as WriteFrame maps a frame after its previous one; with mapping
    /// not null, the mapping (shown transparency) is kept there instead of written.
    bool MapCarriedFrame(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* mapping);
    bool KeepMapping(const Rect& rect, const std::vector<BGRA>& colors, int tableEntries,
                     unsigned char transparentIndex, bool exact);
    ConversionRows RowsOf(const GifBitmap& frame, const Rect& area, bool againstPrevious) const;
    ConversionRows MappedRows(const GifBitmap& frame, const Rect& written, bool diffused,
                              bool againstPrevious) const;

    /// Indices to be written in a table of these colours, chosen for the coder at the quality
    /// set, alternatives (null: none) being the other index each pixel may take; drifts: the
    /// pixels shown anew drift one way from what is shown (ShownCanvas::Settle); exact: the
    /// table holds the frame's own colours, which a frame that does not drift (a screen's)
    /// keeps at every quality.
    void ChooseIndices(GifBitmap& indices, const GifBitmap* alternatives, const std::vector<BGRA>& colors,
                       int tableEntries, unsigned char transparentIndex, bool drifts = false,
                       bool exact = false) const;
    /// The blocks of one image: control extension, descriptor with its colour table, indices.
    bool WriteImageBlocks(const GifBitmap& indices, int left, int top);
    bool WriteImage(const GifBitmap& indices, int left, int top, ColorMapObject* table,
                    unsigned char transparentIndex, bool leaveInPlace);
    bool WriteBlankImage(int width, int height, unsigned char index, int64_t frames = 1);
    bool WriteBlankImage(int width, int height, unsigned char index, int64_t frames, bool leaveInPlace);
    bool WriteControlExtension(unsigned char packed, unsigned int delay, unsigned char transparentIndex);
    /// An image's descriptor with its colour table, then its rows of indices.
    bool PutImageData(const GifBitmap& indices, int left, int top, ColorMapObject* table);

    /// The alpha mode: a frame normalised and mapped against a comparison frame that leaves the
    /// right pixels transparent; each image is held until the next one decides its disposal.
    bool WriteAlphaFrame(const GifBitmap& frame);
    AlphaFrames& AlphaState();
    bool HoldImage(const GifBitmap& indices, int left, int top, const ColorMapObject* table,
                   unsigned char transparentIndex, int64_t frames, bool leaveInPlace, bool blank);
    bool WriteHeldImage();
    bool ReleaseHeldImage() { return _Alpha == nullptr || WriteHeldImage(); }

    /// What is already shown decides transparency: how the frame's mapped rectangle of the
    /// index buffer, with its colour table, reaches the stream.
    bool LeavesShownTransparent() const { return _UseShownTransparency && _UseDeltaFrames && !UsesAlpha(); }
    /// Whether the mapping compares with the previous frame (in the alpha mode, always with
    /// the comparison frame).
    bool MapsAgainstPrevious() const;
    /// exact: the table holds the frame's own colours (ChooseIndices).
    bool WriteMapped(const Rect& rect, const std::vector<BGRA>& colors, int tableEntries,
                     unsigned char transparentIndex, bool exact);
    bool WriteAgainstShown(const Rect& rect, const std::vector<BGRA>& colors, int tableEntries,
                           unsigned char transparentIndex, bool exact);
    /// A frame encoder hands the mapping on unfinished, for the writer to decide on.
    bool PutMappedFrame(const Rect& rect, const std::vector<BGRA>& colors, int tableEntries,
                        unsigned char transparentIndex, bool exact);
    bool WritePreparedMapping(const std::vector<uint8_t>& bytes);
    /// A frame settled by DecideShown, coded or not: appended without a new look at the canvas.
    bool WriteDecided(const std::vector<uint8_t>& bytes, bool durations);
    static bool IsDecided(const std::vector<uint8_t>& blocks);
    bool InTurn(const std::vector<uint8_t>& blocks) const;
    bool AppendPrepared(const std::vector<uint8_t>& blocks, bool durations);
    /// The image of a settled frame, with the delay in force.
    bool WriteSettledImage(const MappedFrame& frame);
    bool DecidedPending() const { return _DecidedPending > 0; }
    int64_t NextNumber() const { return _Clock == kDurations ? _FramesWithDurations : _FrameCount; }
    /// A frame that changes nothing: a placeholder, or its mark from a frame encoder.
    bool WriteUnchangedFrame();
    void ForgetShown();
    unsigned int DelayOfNextFrames(int64_t frames) const;
    int64_t FramesInOneDelay(int64_t frames) const;

    /// The tests reach the frame count through it, to start a stream near its limit.
    friend struct WriterImplTestAccess;

    /// The fields keep the order the engine's layout fixes; roles are interleaved in it.
    GifBitmap* _PrevFrame;
    bool _Finalized;
    int32_t _FrameCount;
    GifBitmap* _IndexBuf;
    int32_t _Width;
    int32_t _Height;
    int32_t _BytesPerPixel;
    int32_t _NumTimesToPlayback;
    double _FrameRate;
    bool _UseDeltaFrames;
    bool _UseDithering;
    double _DitheringFactor;
    std::string _Comment;
    bool _UseDynamicPalette;
    bool _Error;
    bool _SkipSimilarFrames;
    GifFileType* _GifFile;
    MMCQ* _Palette;
    /// Whether any palette has been built yet, so that a frame never maps to none.
    bool _HasPalette;
    bool _UseHighFidelity;
    /// The high-fidelity mode's palette, made on the first frame that uses the mode.
    HighFidelityPalette* _Fidelity;
    /// The output behind the giflib stream: open while the stream is, then kept closed for
    /// the error number of its first failure.
    OutputSink* _Sink;
    bool _UseShownTransparency;
    /// What is on screen, made on the first frame written against it.
    ShownCanvas* _Shown;
    /// The delay of the image being written when a frame has a duration of its own; -1 while
    /// the clock decides.
    int64_t _GivenDelay;
    enum Clock : int32_t { kUndecided, kTicks, kDurations };
    Clock _Clock;
    uint32_t _Timescale;
    /// The durations of the frames so far, in timescale units, and how many frames they are.
    int64_t _Elapsed;
    int64_t _FramesWithDurations;
    /// The number of the last frame settled by DecideShown (-1: none), and how many settled
    /// frames are still to be written.
    int64_t _LastDecided;
    int64_t _DecidedPending;
    /// Where the palette in force came from, and the colours of the last table built.
    enum PaletteOrigin : int32_t { kNoPalette, kFirstFrame, kBuilt, kKept };
    PaletteOrigin _PaletteOrigin;
    std::vector<BGRA> _LastTable;
    /// While the writer maps a carried frame; and where DecideShown keeps its mapping.
    bool _MappingCarried;
    std::vector<uint8_t>* _MappingOut;
    /// The alpha mode's threshold (0: off) and its state, made on its first frame.
    int32_t _AlphaThreshold;
    AlphaFrames* _Alpha;
    /// 1 to 100; below 100 pixels are held and the coder may write colours close to the mapped
    /// ones. The held host frame, and which of its pixels were held, made on the first frame that
    /// holds pixels.
    int32_t _Quality;
    HeldPixels* _Held;
    /// Below 100, the choice of palettes kept from a frame before, made on the first frame
    /// held; and the colours the frame being encoded maps to (null: a palette of its own).
    PaletteReuse* _Reuse;
    const std::vector<BGRA>* _ReusedColors;
};

}  // namespace Kestrove

#endif
