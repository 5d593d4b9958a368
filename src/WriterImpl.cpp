// The engine: the giflib stream and its opening and closing blocks, the frame blocks, and the
// frame pipeline that takes a host frame through change detection and conversion to the file.

#include <Kestrove/WriterImpl.h>

#include <Kestrove/ChangedRegion.h>
#include <Kestrove/MMCQ.h>
#include <Kestrove/PixelHold.h>

#include "AlphaFrames.h"
#include "CoderShadow.h"
#include "Conversion.h"
#include "FatalAssert.h"
#include "HeldPixels.h"
#include "HighFidelity.h"
#include "IndexBytes.h"
#include "KeptPalette.h"
#include "MappedFrame.h"
#include "OutputSink.h"
#include "PaletteReuse.h"
#include "ShownCanvas.h"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <unistd.h>

namespace Kestrove {

namespace {

constexpr int kMaxDimension = 65535;      // the file's 16-bit size fields
constexpr int kMaxPlaybackCount = 65536;  // a 16-bit loop count plus the first showing
constexpr int kMaxSubBlock = 255;
constexpr int64_t kMostDelay = 65535;  // hundredths in a graphic control extension

// The delay of the images of a frame with a duration of its own; the clock decides again
// however the frame ends.
class GivenDelay {
public:
    GivenDelay(int64_t& delay, int64_t hundredths) : _Delay(delay) { _Delay = hundredths; }
    ~GivenDelay() { _Delay = -1; }
    GivenDelay(const GivenDelay&) = delete;
    GivenDelay& operator=(const GivenDelay&) = delete;

private:
    int64_t& _Delay;
};
constexpr int kExtensionGraphicControl = 0xF9;
constexpr int kExtensionComment = 0xFE;
constexpr int kExtensionApplication = 0xFF;
constexpr int kBlankColorCount = 4;
constexpr unsigned char kBlankOpaqueIndex = 2;
constexpr unsigned char kBlankTransparentIndex = 3;
const char kDefaultComment[] = "Created by Valdomere";
constexpr size_t kOpeningBlocksBytes = 128;

// The most bytes one frame's blocks take: LZW codes are at most 12 bits and one per pixel,
// plus clear codes and sub-block lengths (under 1/64 of that), the colour table and the
// other blocks.
size_t MostBytesOfAFrame(int width, int height) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    return pixels * 3 / 2 + pixels / 64 + 4096;
}

bool ArgumentsFitTheFormat(int width, int height, int bytesPerPixel, double frameRate,
                           int numTimesToPlayback) {
    const auto inRange = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    return inRange(width, 1, kMaxDimension) && inRange(height, 1, kMaxDimension) && bytesPerPixel >= 3 &&
           static_cast<int64_t>(width) * bytesPerPixel <= INT_MAX && std::isfinite(frameRate) &&
           frameRate > 0 && inRange(numTimesToPlayback, 0, kMaxPlaybackCount);
}

bool PutSubBlock(GifFileType* gif, int length, const void* bytes) {
    return EGifPutExtensionBlock(gif, length, bytes) != 0;
}

// giflib's copy of a colour table; a table that cannot be allocated is the frame running out
// of memory, before anything of it is written.
ColorMapObject* MakeMapObject(int count, const std::vector<GifColorType>& colors) {
    ColorMapObject* map = GifMakeMapObject(count, colors.data());
    if (map == nullptr) throw std::bad_alloc();
    return map;
}

// The giflib colour table of one frame.
class ColorMapWrapper {
public:
    ColorMapWrapper() : _ColorMap(nullptr) {}
    // count entries, all black; the 4-entry blank table has (1, 1, 1) in entry 2.
    explicit ColorMapWrapper(int count) : _ColorMap(nullptr) {
        std::vector<GifColorType> colors(static_cast<size_t>(count), GifColorType{0, 0, 0});
        if (count == kBlankColorCount) colors[kBlankOpaqueIndex] = GifColorType{1, 1, 1};
        _ColorMap = MakeMapObject(count, colors);
    }
    // The colours as they stand (a power of two of them).
    explicit ColorMapWrapper(const std::vector<GifColorType>& colors)
        : _ColorMap(MakeMapObject(static_cast<int>(colors.size()), colors)) {}
    ~ColorMapWrapper() { GifFreeMapObject(_ColorMap); }
    ColorMapWrapper(const ColorMapWrapper&) = delete;
    ColorMapWrapper& operator=(const ColorMapWrapper&) = delete;

    // A full table: the palette's colours in index order, then black up to the last entry,
    // the transparent index kUnchangedIndex.
    void Init(IPalette* palette) { Init(palette->Palette(), kColorTableEntries); }

    // entries (a power of two) entries: the colours in index order, then black.
    void Init(const std::vector<BGRA>& paletteColors, int entries) {
        std::vector<GifColorType> colors(static_cast<size_t>(entries), GifColorType{0, 0, 0});
        const size_t used = std::min(paletteColors.size(), colors.size());
        for (size_t i = 0; i < used; ++i) {
            colors[i] = GifColorType{paletteColors[i].r, paletteColors[i].g, paletteColors[i].b};
        }
        ColorMapObject* made = MakeMapObject(entries, colors);
        GifFreeMapObject(_ColorMap);
        _ColorMap = made;
    }

    ColorMapObject* Get() const { return _ColorMap; }
    int TransparentIndex() const { return _ColorMap->ColorCount - 1; }

private:
    ColorMapObject* _ColorMap;
};

// The smallest table that holds the colours and one transparent entry after them: 2^k
// entries, at least 2.
int TableEntriesFor(size_t colors) {
    int entries = 2;
    while (static_cast<size_t>(entries) < colors + 1) entries *= 2;
    return entries;
}

}  // namespace

// ---- Construction, opening and closing blocks --------------------------------------------

WriterImpl::WriterImpl(const char* path, int width, int height, int bytesPerPixel, double frameRate,
                       bool skipSimilarFrames, int numTimesToPlayback)
    : WriterImpl(-1, width, height, bytesPerPixel, frameRate, skipSimilarFrames, numTimesToPlayback, path) {}

WriterImpl::WriterImpl(int fd, int width, int height, int bytesPerPixel, double frameRate,
                       bool skipSimilarFrames, int numTimesToPlayback)
    : WriterImpl(fd, width, height, bytesPerPixel, frameRate, skipSimilarFrames, numTimesToPlayback,
                 nullptr) {}

WriterImpl::WriterImpl(Unopened, int width, int height, int bytesPerPixel, double frameRate,
                       bool skipSimilarFrames, int numTimesToPlayback)
    : _PrevFrame(nullptr),
      _Finalized(false),
      _FrameCount(0),
      _IndexBuf(nullptr),
      _Width(width),
      _Height(height),
      _BytesPerPixel(bytesPerPixel),
      _NumTimesToPlayback(numTimesToPlayback),
      _FrameRate(frameRate),
      _UseDeltaFrames(true),
      _UseDithering(true),
      _DitheringFactor(1.0),
      _Comment(kDefaultComment),
      _UseDynamicPalette(true),
      _Error(false),
      _SkipSimilarFrames(skipSimilarFrames),
      _GifFile(nullptr),
      _Palette(nullptr),
      _HasPalette(false),
      _UseHighFidelity(false),
      _Fidelity(nullptr),
      _Sink(nullptr),
      _UseShownTransparency(false),
      _Shown(nullptr),
      _GivenDelay(-1),
      _Clock(kUndecided),
      _Timescale(1000),
      _Elapsed(0),
      _FramesWithDurations(0),
      _LastDecided(-1),
      _DecidedPending(0),
      _PaletteOrigin(kNoPalette),
      _MappingCarried(false),
      _MappingOut(nullptr),
      _AlphaThreshold(0),
      _Alpha(nullptr),
      _Quality(100),
      _Held(nullptr),
      _Reuse(nullptr),
      _ReusedColors(nullptr) {
    _Error = !ArgumentsFitTheFormat(width, height, bytesPerPixel, frameRate, numTimesToPlayback);
}

WriterImpl::WriterImpl(int fd, int width, int height, int bytesPerPixel, double frameRate,
                       bool skipSimilarFrames, int numTimesToPlayback, const char* path)
    : WriterImpl(Unopened{}, width, height, bytesPerPixel, frameRate, skipSimilarFrames, numTimesToPlayback) {
    int openError = fd < 0 ? EBADF : 0;
    if (!_Error && path != nullptr) {
        fd = OutputSink::OpenPath(path);
        openError = fd < 0 ? errno : 0;
    }
    if (_Error || fd < 0) {
        if (fd >= 0) close(fd);
        // A failed open keeps its cause; arguments refused have none.
        if (!_Error) _Sink = new OutputSink(-1, openError);
        _Error = true;
        return;
    }
    try {
        _Sink = new OutputSink(fd);
    } catch (...) {
        close(fd);
        throw;
    }
    StartStream();
}

WriterImpl::WriterImpl(InMemory, int width, int height, int bytesPerPixel, double frameRate,
                       bool skipSimilarFrames)
    : WriterImpl(Unopened{}, width, height, bytesPerPixel, frameRate, skipSimilarFrames, 0) {
    if (_Error) return;
    _Sink = new OutputSink;
    // The file's opening blocks set giflib up for images; they are not part of a frame.
    _Sink->Reserve(kOpeningBlocksBytes);
    if (!StartStream()) return;
    std::vector<uint8_t> opening;
    _Sink->TakeBytes(opening);
}

WriterImpl::WriterImpl(WriteFunction output, int width, int height, int bytesPerPixel, double frameRate,
                       bool skipSimilarFrames, int numTimesToPlayback)
    : WriterImpl(Unopened{}, width, height, bytesPerPixel, frameRate, skipSimilarFrames, numTimesToPlayback) {
    if (_Error || output.write == nullptr) {
        _Error = true;
        return;
    }
    _Sink = new OutputSink(output.write, output.user);
    StartStream();
}

bool WriterImpl::StartStream() {
    _GifFile = EGifOpen(_Sink, OutputSink::Write, nullptr);
    if (_GifFile == nullptr) {
        CloseStream();
        _Error = true;
        return false;
    }
    try {
        _Palette = new MMCQ;
        _PrevFrame = new GifBitmap;
        _IndexBuf = new GifBitmap(_Width, _Height, 1);
    } catch (...) {
        CloseStream();
        Cleanup();
        delete _Sink;
        _Sink = nullptr;
        throw;
    }
    if (!WriteInitialTags()) return StreamFailed();
    return true;
}

WriterImpl::~WriterImpl() {
    Finalize();
    CloseStream();  // what a failed Finalize left open
    Cleanup();
    delete _Sink;
}

int WriterImpl::SystemError() const { return _Sink != nullptr ? _Sink->ErrorNumber() : 0; }
uint64_t WriterImpl::BytesWritten() const { return _Sink != nullptr ? _Sink->BytesWritten() : 0; }
bool WriterImpl::WriteFunctionFailed() const { return _Sink != nullptr && _Sink->WriteFunctionFailed(); }

// giflib's close writes the trailer into the sink's buffer, which the sink then drops unwritten.
void WriterImpl::Abandon() {
    if (_Finalized) return;
    if (CanWrite()) ReleaseHeldImage();  // the file as it stands after the last frame
    CloseStream();
    _Finalized = true;
}

bool WriterImpl::WriteInitialTags() {
    if (!CanWrite()) return false;
    EGifSetGifVersion(_GifFile, true);
    if (EGifPutScreenDesc(_GifFile, _Width, _Height, 8, 0, nullptr) == 0) return false;
    if (_NumTimesToPlayback != 1 && !WriteLoopingTag()) return false;
    return true;
}

bool WriterImpl::WriteLoopingTag() {
    KESTROVE_FATAL_ASSERT(_NumTimesToPlayback != 1);
    if (!CanWrite()) return false;
    // The first showing is not counted: playing twice is one loop.
    const unsigned loops = _NumTimesToPlayback == 0 ? 0u : unsigned(_NumTimesToPlayback - 1);
    const unsigned char loopBlock[3] = {0x01, static_cast<unsigned char>(loops & 0xFF),
                                        static_cast<unsigned char>(loops >> 8)};
    unsigned char blanks[29];
    std::fill(std::begin(blanks), std::end(blanks), ' ');
    return EGifPutExtensionLeader(_GifFile, kExtensionApplication) != 0 &&
           PutSubBlock(_GifFile, 11, "NETSCAPE2.0") && PutSubBlock(_GifFile, sizeof loopBlock, loopBlock) &&
           EGifPutExtensionTrailer(_GifFile) != 0 &&
           EGifPutExtensionLeader(_GifFile, kExtensionComment) != 0 &&
           PutSubBlock(_GifFile, sizeof blanks, blanks) && EGifPutExtensionTrailer(_GifFile) != 0;
}

void WriterImpl::Finalize() {
    if (_Finalized || !HasStream()) return;
    const bool commentWritten = CanWrite() && ReleaseHeldImage() && WriteFileEndExtensions();
    if (commentWritten) {
        // giflib releases the stream whether or not the close succeeds; the trailer it writes
        // must then reach the file.
        const bool closed = EGifCloseFile(_GifFile, nullptr) != 0;
        _GifFile = nullptr;
        const bool flushed = _Sink->Close();
        if (closed && flushed) {
            _Finalized = true;
            return;
        }
    }
    CloseStream();
    _Error = true;
}

bool WriterImpl::WriteFileEndExtensions() {
    if (_Comment.empty()) return true;
    if (!CanWrite()) return false;
    if (EGifPutExtensionLeader(_GifFile, kExtensionComment) == 0) return false;
    // A comment longer than one sub-block continues in further sub-blocks.
    for (size_t at = 0; at < _Comment.size(); at += kMaxSubBlock) {
        const size_t length = std::min<size_t>(kMaxSubBlock, _Comment.size() - at);
        if (!PutSubBlock(_GifFile, static_cast<int>(length), _Comment.data() + at)) return false;
    }
    return EGifPutExtensionTrailer(_GifFile) != 0;
}

void WriterImpl::Cleanup() {
    delete _PrevFrame;
    _PrevFrame = nullptr;
    delete _Palette;
    _Palette = nullptr;
    delete _IndexBuf;
    _IndexBuf = nullptr;
    delete _Fidelity;
    _Fidelity = nullptr;
    delete _Shown;
    _Shown = nullptr;
    delete _Alpha;
    _Alpha = nullptr;
    delete _Held;
    _Held = nullptr;
    delete _Reuse;
    _Reuse = nullptr;
}

// The sink stays, closed, for the error number it keeps; the destructor frees it.
void WriterImpl::CloseStream() {
    if (HasStream()) EGifCloseFile(_GifFile, nullptr);
    _GifFile = nullptr;
    if (_Sink != nullptr) _Sink->Abandon();
}

bool WriterImpl::CanWrite() const { return HasStream() && !_Sink->Failed(); }

// A write that failed may have left part of a block in the file: nothing after it can make a
// readable file, so the stream takes no more and the failure is the writer's.
bool WriterImpl::StreamFailed() {
    _Error = true;
    if (_Sink != nullptr) _Sink->Poison();
    return false;
}

// ---- Frame blocks -------------------------------------------------------------------------

// The delay of the next frames of the clock together, in hundredths; at most 65535.
unsigned int WriterImpl::DelayOfNextFrames(int64_t frames) const {
    if (_GivenDelay >= 0) return static_cast<unsigned int>(_GivenDelay);
    // Each delay is the difference of two truncated running totals, so the rounding never
    // adds up over the animation.
    const int64_t n = _FrameCount;
    const double total = std::trunc(static_cast<double>(100 * (n + frames)) / _FrameRate) -
                         std::trunc(static_cast<double>(100 * n) / _FrameRate);
    if (!(total < 65535.0)) return 65535;  // also the infinite quotients of tiny frame rates
    return total > 0 ? static_cast<unsigned int>(total) : 0;
}

// The most of the next frames, up to frames, whose delay one block can hold (at least one).
int64_t WriterImpl::FramesInOneDelay(int64_t frames) const {
    int64_t low = 1, high = frames;
    while (low < high) {
        const int64_t middle = low + (high - low + 1) / 2;
        const double total = std::trunc(static_cast<double>(100 * (_FrameCount + middle)) / _FrameRate) -
                             std::trunc(static_cast<double>(100 * _FrameCount) / _FrameRate);
        if (total <= 65535.0) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

bool WriterImpl::HoldLastFrame(int64_t frames) {
    if (!CanWrite() || frames < 1 || _FrameCount == 0 || _Clock == kDurations) return false;
    if (frames > INT32_MAX - static_cast<int64_t>(_FrameCount)) {
        _Error = true;  // the count would wrap
        return false;
    }
    while (frames > 0) {
        const int64_t held = FramesInOneDelay(frames);
        if (!WriteBlankImage(1, 1, kBlankTransparentIndex, held)) return false;
        frames -= held;
    }
    return true;
}

bool WriterImpl::WriteImageExtensions(unsigned char transparentIndex) {
    return WriteImageExtensions(transparentIndex, 1);
}

bool WriterImpl::WriteImageExtensions(unsigned char transparentIndex, int64_t frames) {
    return WriteImageExtensions(transparentIndex, frames, _UseDeltaFrames);
}

bool WriterImpl::WriteImageExtensions(unsigned char transparentIndex, int64_t frames, bool leaveInPlace) {
    if (!CanWrite()) return false;
    // Transparent colour flag always set; disposal 1 (leave in place) for delta frames.
    const unsigned char packed = leaveInPlace ? 0x05 : 0x01;
    return WriteControlExtension(packed, DelayOfNextFrames(frames), transparentIndex);
}

bool WriterImpl::WriteControlExtension(unsigned char packed, unsigned int delay, unsigned char transparentIndex) {
    const unsigned char block[4] = {packed, static_cast<unsigned char>(delay & 0xFF),
                                    static_cast<unsigned char>(delay >> 8), transparentIndex};
    return EGifPutExtension(_GifFile, kExtensionGraphicControl, sizeof block, block) != 0 || StreamFailed();
}

bool WriterImpl::WriteFrame(const GifBitmap& indices, int left, int top) {
    return WriteImageBlocks(indices, left, top);
}

bool WriterImpl::WriteImageBlocks(const GifBitmap& indices, int left, int top) {
    if (!CanWrite()) return false;
    ColorMapWrapper table;
    table.Init(_Palette);
    if (PixelHold::LevelsAt(_Quality) > 0) {
        GifBitmap chosen(indices.BufAt(0, 0), indices.Width(), indices.Height(), indices.Stride(), 1);
        ChooseIndices(chosen, nullptr, _Palette->Palette(), kColorTableEntries,
                      static_cast<unsigned char>(table.TransparentIndex()));
    }
    return WriteImage(indices, left, top, table.Get(), static_cast<unsigned char>(table.TransparentIndex()),
                      _UseDeltaFrames);
}

bool WriterImpl::WriteImage(const GifBitmap& indices, int left, int top, ColorMapObject* table,
                            unsigned char transparentIndex, bool leaveInPlace) {
    if (UsesAlpha()) return HoldImage(indices, left, top, table, transparentIndex, 1, leaveInPlace, false);
    return WriteImageExtensions(transparentIndex, 1, leaveInPlace) && PutImageData(indices, left, top, table) &&
           FrameWritten();
}

bool WriterImpl::PutImageData(const GifBitmap& indices, int left, int top, ColorMapObject* table) {
    const int width = indices.Width();
    const int height = indices.Height();
    if (EGifPutImageDesc(_GifFile, left, top, width, height, false, table) == 0) return StreamFailed();
    for (int y = 0; y < height; ++y) {
        if (EGifPutLine(_GifFile, indices.BufAt(0, y), width) == 0) return StreamFailed();
    }
    return true;
}

bool WriterImpl::WriteBlankImage(int width, int height, unsigned char index, int64_t frames) {
    return WriteBlankImage(width, height, index, frames, _UseDeltaFrames);
}

bool WriterImpl::WriteBlankImage(int width, int height, unsigned char index, int64_t frames, bool leaveInPlace) {
    if (!CanWrite()) return false;
    ColorMapWrapper table(kBlankColorCount);
    if (UsesAlpha()) {
        GifBitmap pixels(width, height, 1);
        for (int y = 0; y < height; ++y) std::memset(pixels.BufAt(0, y), index, static_cast<size_t>(width));
        return HoldImage(pixels, 0, 0, table.Get(), static_cast<unsigned char>(table.TransparentIndex()), frames,
                         leaveInPlace, index == kBlankTransparentIndex);
    }
    if (!WriteImageExtensions(static_cast<unsigned char>(table.TransparentIndex()), frames, leaveInPlace)) {
        return false;
    }
    if (EGifPutImageDesc(_GifFile, 0, 0, width, height, false, table.Get()) == 0) return StreamFailed();
    for (int64_t i = 0; i < static_cast<int64_t>(width) * height; ++i) {
        if (EGifPutPixel(_GifFile, index) == 0) return StreamFailed();
    }
    return FrameWritten(frames);
}

// The frame count is kept in 32 bits: a stream that holds the most frames it can count takes
// no more, and the writer says so (the file stays whole, and Finalize closes it).
bool WriterImpl::CountIsFull() {
    if (_FrameCount < INT32_MAX) return false;
    _Error = true;
    return true;
}

// Each frame goes to the file as it is finished.
bool WriterImpl::FrameWritten(int64_t frames) {
    if (!_Sink->Flush()) return StreamFailed();
    _FrameCount = static_cast<int32_t>(_FrameCount + frames);
    return true;
}

bool WriterImpl::WriteBlankFrame(int width, int height) {
    ForgetShown();
    return WriteBlankImage(width, height, kBlankOpaqueIndex);
}

bool WriterImpl::WriteBlankFrame() { return WriteBlankImage(1, 1, kBlankTransparentIndex); }

bool WriterImpl::WriteFullBlankFrame() {
    if (!CanWrite() || CountIsFull() || _Clock == kDurations || DecidedPending()) return false;
    _Clock = kTicks;
    // Pixels left transparent against the last host frame would show the blank canvas, so
    // the next frame is written whole.
    ForgetPreviousFrame();
    if (_Reuse != nullptr) _Reuse->Forget();
    if (!WriteBlankFrame(_Width, _Height)) return false;
    if (_Alpha != nullptr) _Alpha->blankShown = true;
    return true;
}

void WriterImpl::ForgetPreviousFrame() { *_PrevFrame = GifBitmap(); }

// ---- Prepared frames ------------------------------------------------------------------------

bool WriterImpl::PrepareFrame(const GifBitmap& frame, const GifBitmap* previous, int64_t number,
                              std::vector<uint8_t>& blocks) {
    return PrepareFrame(frame, previous, number, nullptr, blocks);
}

bool WriterImpl::PrepareFrame(const GifBitmap& frame, const GifBitmap* previous, int64_t number,
                              const std::vector<BGRA>* reusedColors, std::vector<uint8_t>& blocks) {
    if (!CanWrite() || !AcceptsFrame(frame) || number < 0 || number >= INT32_MAX) return false;
    if (reusedColors != nullptr && (reusedColors->empty() || reusedColors->size() > 255)) return false;
    if (previous != nullptr && !AcceptsFrame(*previous)) return false;
    _Sink->Reserve(MostBytesOfAFrame(_Width, _Height));
    *_PrevFrame = previous != nullptr
                      ? GifBitmap(previous->Buf(), _Width, _Height, previous->Stride(), _BytesPerPixel)
                      : GifBitmap();
    _FrameCount = static_cast<int32_t>(number);
    const ColorsReused reused(*this, reusedColors);
    Rect changed = frame.GetRect();
    const bool written = EncodeFrame(frame, changed);
    ForgetPreviousFrame();
    if (written) _Sink->TakeBytes(blocks);
    return written;
}

bool WriterImpl::WritePreparedFrame(const std::vector<uint8_t>& blocks, int64_t number, int width,
                                    int height) {
    if (!CanWrite() || CountIsFull() || blocks.empty() || number != _FrameCount || width != _Width ||
        height != _Height || _Clock == kDurations) {
        return false;
    }
    if (!InTurn(blocks) || UsesAlpha()) return false;
    _Clock = kTicks;
    return AppendPrepared(blocks, false);
}

bool WriterImpl::WritePreparedFrame(const std::vector<uint8_t>& blocks, int64_t number, int width, int height,
                                    int64_t duration) {
    if (!CanWrite() || CountIsFull() || blocks.empty() || number != _FramesWithDurations || width != _Width ||
        height != _Height || _Clock == kTicks || duration < 0 || duration > MostNextDuration()) {
        return false;
    }
    if (!InTurn(blocks) || UsesAlpha()) return false;
    const int64_t hundredths = HundredthsAt(_Elapsed + duration) - HundredthsAt(_Elapsed);
    const GivenDelay given(_GivenDelay, std::min<int64_t>(hundredths, kMostDelay));
    if (!AppendPrepared(blocks, true) || !HoldTheRest(hundredths - _GivenDelay)) return false;
    _Elapsed += duration;
    _Clock = kDurations;
    ++_FramesWithDurations;
    return true;
}

bool WriterImpl::IsDecided(const std::vector<uint8_t>& blocks) {
    return IsDecidedFrame(blocks) || IsCodedFrame(blocks) || IsDecidedUnchangedMark(blocks);
}

// Frames settled ahead are written first, in order; then what is shown is the write's again.
bool WriterImpl::InTurn(const std::vector<uint8_t>& blocks) const { return IsDecided(blocks) == DecidedPending(); }

// A prepared frame in whichever form it came; with durations, finished blocks get the delay
// given instead of the one they were prepared with.
bool WriterImpl::AppendPrepared(const std::vector<uint8_t>& blocks, bool durations) {
    // The last host frame is not known here: a frame given as pixels next is written whole.
    ForgetPreviousFrame();
    if (IsDecided(blocks)) return WriteDecided(blocks, durations);
    if (IsCarriedFrame(blocks)) return MapCarriedFrame(blocks, nullptr);
    if (IsMappedFrame(blocks) || IsUnchangedFrameMark(blocks)) return WritePreparedMapping(blocks);
    std::vector<BGRA> kept;
    if (KeptColorsOfBlocks(blocks.data(), blocks.size(), kept)) RecordTable(std::move(kept));
    const bool put = durations ? PutWithDelay(blocks.data(), blocks.size(), _GivenDelay)
                               : _Sink->Put(blocks.data(), blocks.size()) || StreamFailed();
    if (!put) return false;
    ForgetShown();
    return FrameWritten();
}

// Finished blocks begin with their graphic control extension: introducer, label, size 4,
// packed fields, then the delay's two bytes.
bool WriterImpl::PutWithDelay(const uint8_t* blocks, size_t size, int64_t delay) {
    constexpr size_t kDelayAt = 4;
    if (size < 8 || blocks[0] != 0x21 || blocks[1] != kExtensionGraphicControl || blocks[2] != 4) return false;
    const uint8_t bytes[2] = {static_cast<uint8_t>(delay & 0xFF), static_cast<uint8_t>(delay >> 8)};
    if (!_Sink->Put(blocks, kDelayAt) || !_Sink->Put(bytes, 2) ||
        !_Sink->Put(blocks + kDelayAt + 2, size - kDelayAt - 2)) {
        return StreamFailed();
    }
    return true;
}

// ---- Frames settled on the writer's thread and coded on others -----------------------------

bool WriterImpl::DecideShown(std::vector<uint8_t>& bytes, int64_t number, int width, int height) {
    if (!CanWrite() || UsesAlpha() || width != _Width || height != _Height || number <= _LastDecided ||
        (!DecidedPending() && number < NextNumber())) {
        return false;
    }
    const bool mappedElsewhere = IsMappedFrame(bytes);
    if (IsCarriedFrame(bytes)) {
        std::vector<uint8_t> mapping;
        if (!LeavesShownTransparent() || !MapCarriedFrame(bytes, &mapping)) return false;
        bytes.swap(mapping);
    }
    if (IsUnchangedFrameMark(bytes)) {
        bytes = DecidedUnchangedMark();
    } else {
        MappedFrame frame;
        if (!IsMappedFrame(bytes) || !ReadMappedFrame(bytes, _Width, _Height, frame)) return false;
        if (mappedElsewhere) RecordTable(KeptColors(frame.colors, frame.tableEntries, frame.transparentIndex));
        // Everything that can run out of memory comes before the canvas changes.
        if (_Shown == nullptr) _Shown = new ShownCanvas(_Width, _Height);
        std::vector<uint8_t> decided;
        decided.reserve(DecidedFrameBytes(frame.area, frame.colors.size()));
        // The frame's own indices are settled where they are: the bytes are the host's to give.
        const Rect& area = frame.area;
        const int areaWidth = area.right - area.left;
        uint8_t* indices = bytes.data() + (frame.indices - bytes.data());
        GifBitmap view(indices, areaWidth, area.bottom - area.top, areaWidth, 1);
        bool drifts = false;
        const Rect shown =
            _Shown->Settle(view, area, frame.colors, frame.tableEntries, frame.transparentIndex,
                           PixelHold::LevelsAt(_Quality), frame.exact, &drifts);
        if (shown.right <= shown.left) {
            decided.assign(1, DecidedUnchangedMark()[0]);
        } else {
            const GifBitmap settled = view.SubRect(shown.left - area.left, shown.top - area.top,
                                                   shown.right - shown.left, shown.bottom - shown.top);
            DecidedFrameInto(decided, shown, frame.colors, frame.tableEntries, frame.transparentIndex,
                             settled, _Shown->AlternativesOf(area, shown), drifts, frame.exact);
        }
        bytes.swap(decided);
    }
    _LastDecided = number;
    ++_DecidedPending;
    return true;
}

bool WriterImpl::CodeDecidedFrame(std::vector<uint8_t>& bytes, int64_t number) {
    if (!IsDecidedFrame(bytes)) return true;
    MappedFrame frame;
    if (!CanWrite() || number < 0 || number >= INT32_MAX || !ReadMappedFrame(bytes, _Width, _Height, frame)) {
        return false;
    }
    _Sink->Reserve(MostBytesOfAFrame(frame.area.right - frame.area.left, frame.area.bottom - frame.area.top) + 1);
    const uint8_t kind = CodedFrameKind();
    if (!_Sink->Put(&kind, 1)) return StreamFailed();
    _FrameCount = static_cast<int32_t>(number);
    try {
        if (!WriteSettledImage(frame)) return false;
    } catch (...) {
        std::vector<uint8_t> partial;  // the kind byte alone: nothing of it may reach the next frame
        _Sink->TakeBytes(partial);
        throw;
    }
    std::vector<uint8_t> coded;
    _Sink->TakeBytes(coded);
    bytes.swap(coded);
    return true;
}

// A decided frame is made with delta frames on; what it shows is on the canvas already.
bool WriterImpl::WriteDecided(const std::vector<uint8_t>& bytes, bool durations) {
    bool written;
    if (IsDecidedUnchangedMark(bytes)) {
        written = WriteBlankImage(1, 1, kBlankTransparentIndex, 1, true);
    } else if (IsCodedFrame(bytes)) {
        const uint8_t* blocks = bytes.data() + 1;
        const size_t size = bytes.size() - 1;
        written = (durations ? PutWithDelay(blocks, size, _GivenDelay) : _Sink->Put(blocks, size) || StreamFailed()) &&
                  FrameWritten();
    } else {
        MappedFrame frame;
        if (!ReadMappedFrame(bytes, _Width, _Height, frame)) return false;
        written = WriteSettledImage(frame);
    }
    if (written) --_DecidedPending;
    return written;
}

// The indices are chosen for the coder here, on whichever thread codes the frame.
bool WriterImpl::WriteSettledImage(const MappedFrame& frame) {
    const int width = frame.area.right - frame.area.left, height = frame.area.bottom - frame.area.top;
    ColorMapWrapper table;
    table.Init(frame.colors, frame.tableEntries);
    GifBitmap indices = _IndexBuf->SubRect(frame.area.left, frame.area.top, width, height);
    for (int y = 0; y < height; ++y) {
        std::memcpy(indices.BufAt(0, y), frame.indices + static_cast<size_t>(y) * width, static_cast<size_t>(width));
    }
    std::optional<GifBitmap> alternatives;
    if (frame.alternatives != nullptr) {
        alternatives.emplace(const_cast<uint8_t*>(frame.alternatives), width, height, width, 1);
    }
    ChooseIndices(indices, alternatives ? &*alternatives : nullptr, frame.colors, frame.tableEntries,
                  frame.transparentIndex, frame.drifts, frame.exact);
    return WriteImage(indices, frame.area.left, frame.area.top, table.Get(), frame.transparentIndex, true);
}

// The writer finishes a mapping against what it shows; a mapping is made with delta frames on.
bool WriterImpl::WritePreparedMapping(const std::vector<uint8_t>& bytes) {
    if (IsUnchangedFrameMark(bytes)) return WriteBlankImage(1, 1, kBlankTransparentIndex, 1, true);
    MappedFrame frame;
    if (!ReadMappedFrame(bytes, _Width, _Height, frame)) return false;
    RecordTable(KeptColors(frame.colors, frame.tableEntries, frame.transparentIndex));
    const int width = frame.area.right - frame.area.left;
    for (int y = frame.area.top; y < frame.area.bottom; ++y) {
        std::memcpy(_IndexBuf->BufAt(frame.area.left, y),
                    frame.indices + static_cast<size_t>(y - frame.area.top) * width, static_cast<size_t>(width));
    }
    return WriteAgainstShown(frame.area, frame.colors, frame.tableEntries, frame.transparentIndex,
                             frame.exact);
}

// ---- Frame pipeline -------------------------------------------------------------------------

bool WriterImpl::AcceptsFrame(const GifBitmap& frame) const {
    return frame.Buf() != nullptr && frame.Width() == _Width && frame.Height() == _Height &&
           frame.BytesPerPixel() == _BytesPerPixel && frame.Stride() >= _Width * _BytesPerPixel;
}

bool WriterImpl::WriteFrame(const unsigned char* data, int stride) {
    if (_Clock == kDurations || !WriteHostFrame(data, stride)) return false;
    _Clock = kTicks;
    return true;
}

bool WriterImpl::SetTimescale(uint32_t unitsPerSecond) {
    if (unitsPerSecond == 0 || _Clock == kDurations) return false;
    _Timescale = unitsPerSecond;
    return true;
}

int64_t WriterImpl::MostNextDuration() const { return (INT64_MAX - _Timescale) / 100 - _Elapsed; }

// The start of the frame after `elapsed` timescale units, in hundredths, rounded half up.
int64_t WriterImpl::HundredthsAt(int64_t elapsed) const { return (elapsed * 100 + _Timescale / 2) / _Timescale; }

// Each delay is the difference of two rounded running totals, so rounding never adds up.
bool WriterImpl::WriteFrame(const unsigned char* data, int stride, int64_t duration) {
    if (_Clock == kTicks || duration < 0 || duration > MostNextDuration()) return false;
    const int64_t hundredths = HundredthsAt(_Elapsed + duration) - HundredthsAt(_Elapsed);
    if (!WriteHostFrameFor(data, stride, hundredths)) return false;
    _Elapsed += duration;
    _Clock = kDurations;
    ++_FramesWithDurations;
    return true;
}

bool WriterImpl::WriteHostFrame(const unsigned char* data, int stride) {
    if (!CanWrite() || CountIsFull() || data == nullptr || stride < _Width * _BytesPerPixel || DecidedPending()) {
        return false;
    }
    const GifBitmap given(const_cast<unsigned char*>(data), _Width, _Height, stride, _BytesPerPixel);
    if (UsesAlpha()) return WriteAlphaFrame(given);
    // What the frame needs is allocated before any of it is written, so that running out of
    // memory leaves no trace of the frame in the file.
    const GifBitmap frame = HeldFrame(given);
    GifBitmap fresh = PreviousFrameFits(frame) ? GifBitmap() : GifBitmap(_Width, _Height, _BytesPerPixel);
    const ColorsReused reused(*this, PaletteFor(frame));
    Rect changed = frame.GetRect();
    const bool written = EncodeFrame(frame, changed);
    RememberFrame(frame, changed, fresh);
    return written;
}

// The colours kept from a frame before that the held frame maps to, or null. Chosen for every
// frame that may keep a palette, as PixelHold chooses for hosts; any other frame starts the
// choice afresh, as PixelHold::Apply without a palette does.
const std::vector<BGRA>* WriterImpl::PaletteFor(const GifBitmap& frame) {
    if (_Quality >= 100) return nullptr;
    if (!KeepsPalettes()) {
        if (_Reuse != nullptr) _Reuse->Forget();
        return nullptr;
    }
    if (_Reuse == nullptr) _Reuse = new PaletteReuse;
    return _Reuse->Choose(frame, PreviousFrameFits(frame) ? _PrevFrame : nullptr, CutColorsAt(_Quality));
}

GifBitmap WriterImpl::HeldFrame(const GifBitmap& frame) {
    if (_Quality >= 100 || !PreviousFrameFits(frame)) {
        if (_Held != nullptr) _Held->Unmark();  // the frame before the next is held nowhere
        return frame.SubRect(frame.GetRect());
    }
    if (_Held == nullptr) _Held = new HeldPixels(_Width, _Height, _BytesPerPixel);
    HoldAndMark(frame, *_PrevFrame, _Quality, _Held->frame, _Held->marks.data());
    return _Held->frame.SubRect(_Held->frame.GetRect());
}

bool WriterImpl::WriteHostFrameFor(const unsigned char* data, int stride, int64_t hundredths) {
    if (hundredths < 0) return false;
    const GivenDelay given(_GivenDelay, std::min<int64_t>(hundredths, kMostDelay));
    return WriteHostFrame(data, stride) && HoldTheRest(hundredths - _GivenDelay);
}

bool WriterImpl::HoldTheRest(int64_t hundredths) {
    for (int64_t rest = hundredths; rest > 0; rest -= _GivenDelay) {
        if (CountIsFull()) return false;
        _GivenDelay = std::min<int64_t>(rest, kMostDelay);
        if (!WriteBlankImage(1, 1, kBlankTransparentIndex)) return false;
    }
    return true;
}

bool WriterImpl::PreviousFrameFits(const GifBitmap& frame) const {
    return _PrevFrame->OwnsBuf() && _PrevFrame->Buf() != nullptr && _PrevFrame->Width() == frame.Width() &&
           _PrevFrame->Height() == frame.Height() && _PrevFrame->BytesPerPixel() == frame.BytesPerPixel();
}

void WriterImpl::RememberFrame(const GifBitmap& frame, const Rect& changed, GifBitmap& fresh) {
    if (fresh.Buf() != nullptr) {
        const size_t rowBytes = static_cast<size_t>(frame.Width()) * frame.BytesPerPixel();
        for (int y = 0; y < frame.Height(); ++y) std::memcpy(fresh.BufAt(0, y), frame.BufAt(0, y), rowBytes);
        *_PrevFrame = std::move(fresh);
        return;
    }
    // Outside the changed rectangle the colours already equal the frame's, and nothing reads
    // the previous frame's fourth bytes, so a buffer of the same shape takes just the rectangle.
    const size_t rowBytes = static_cast<size_t>(changed.right - changed.left) * frame.BytesPerPixel();
    for (int y = changed.top; y < changed.bottom && rowBytes > 0; ++y) {
        std::memcpy(_PrevFrame->BufAt(changed.left, y), frame.BufAt(changed.left, y), rowBytes);
    }
}

bool WriterImpl::WriteFrame(const GifBitmap& frame) {
    Rect changed = frame.GetRect();
    return EncodeFrame(frame, changed);
}

bool WriterImpl::EncodeFrame(const GifBitmap& frame, Rect& changed) {
    if (!CanWrite() || !AcceptsFrame(frame)) return false;
    // Made on the first frame of the mode, before anything of the frame is written.
    if (_UseHighFidelity && _Fidelity == nullptr) _Fidelity = new HighFidelityPalette;
    Rect rect = frame.GetRect();
    if (_SkipSimilarFrames) {
        rect = FindBoundingBoxOfChangedPixels(frame, *_PrevFrame);
        changed = rect;
        if (rect.left == rect.right || rect.top == rect.bottom) return WriteUnchangedFrame();
    }
    if (!_UseDeltaFrames) rect = frame.GetRect();

    const PaletteStep step = NextPaletteStep();
    if (step == PaletteStep::kCarry) return PutCarriedFrame(frame);
    if (step == PaletteStep::kRefuse) return false;
    if (_UseHighFidelity) return EncodeFrameFaithfully(frame, rect, step == PaletteStep::kBuild);

    const bool buildPalette = step == PaletteStep::kBuild;
    const bool againstPrevious = MapsAgainstPrevious();
    // The converter also builds the frame's palette (when buildPalette) from the changed
    // pixels, all inside the rectangle, before mapping the rows it needs to indices.
    const ConversionSettings settings{_UseDithering, _DitheringFactor, kFastestDiffusionPath};
    ConvertFrame(*_Palette, settings, RowsOf(frame, rect, againstPrevious),
                 MappedRows(frame, rect, _UseDithering, againstPrevious), buildPalette);
    if (buildPalette) {
        _HasPalette = true;
        PaletteBuilt(KeptColors(_Palette->Palette(), kColorTableEntries, kUnchangedIndex));
    }

    return WriteMapped(rect, _Palette->Palette(), kColorTableEntries, kUnchangedIndex, false);
}

// ---- The palette in force -------------------------------------------------------------------

WriterImpl::PaletteStep WriterImpl::NextPaletteStep() {
    if (_MappingCarried) {
        if (_PaletteOrigin == kBuilt) KeepLastTable();
        const bool known = _PaletteOrigin == kKept || _PaletteOrigin == kFirstFrame;
        return known && HasPaletteOfMode() ? PaletteStep::kMap : PaletteStep::kRefuse;
    }
    if (_UseDynamicPalette) return PaletteStep::kBuild;
    if (_Sink->InMemory()) {
        // An encoder knows the first frame's palette once it has seen that frame; any other
        // palette in force was built from frames it may not have seen.
        if (_FrameCount == 0) return PaletteStep::kBuild;
        return _PaletteOrigin == kFirstFrame && HasPaletteOfMode() ? PaletteStep::kMap : PaletteStep::kCarry;
    }
    // The writer alone: the first frame's palette, or the last table's kept at the switch (also
    // when the tables before came from prepared frames).
    const bool firstFrame = !_UseHighFidelity && _FrameCount == 0;
    if (_PaletteOrigin == kBuilt && !firstFrame) KeepLastTable();
    return !HasPaletteOfMode() || firstFrame ? PaletteStep::kBuild : PaletteStep::kMap;
}

bool WriterImpl::HasPaletteOfMode() const { return _UseHighFidelity ? _Fidelity->Built() : _HasPalette; }

void WriterImpl::PaletteBuilt(std::vector<BGRA> kept) {
    _PaletteOrigin = _UseDynamicPalette ? kBuilt : kFirstFrame;
    _LastTable = std::move(kept);
}

void WriterImpl::RecordTable(std::vector<BGRA> kept) {
    _PaletteOrigin = kBuilt;
    _LastTable = std::move(kept);
}

void WriterImpl::KeepLastTable() {
    if (_LastTable.empty()) return;
    if (_UseHighFidelity) {
        _Fidelity->AdoptColors(_LastTable);
    } else {
        ImplOf(*_Palette).AdoptColors(_LastTable);
        _HasPalette = true;
    }
    _PaletteOrigin = kKept;
}

bool WriterImpl::PutCarriedFrame(const GifBitmap& frame) {
    const bool hasPrevious = _PrevFrame->Buf() != nullptr;
    const std::vector<uint8_t> header = CarriedFrameHeader(hasPrevious);
    const size_t rowBytes = static_cast<size_t>(_Width) * static_cast<size_t>(_BytesPerPixel);
    _Sink->Reserve(CarriedFrameBytes(rowBytes, _Height, hasPrevious));
    if (!_Sink->Put(header.data(), header.size())) return StreamFailed();
    const GifBitmap* const parts[2] = {&frame, hasPrevious ? _PrevFrame : nullptr};
    for (const GifBitmap* rows : parts) {
        for (int y = 0; rows != nullptr && y < _Height; ++y) {
            if (!_Sink->Put(rows->BufAt(0, y), rowBytes)) return StreamFailed();
        }
    }
    return FrameWritten();
}

bool WriterImpl::MapCarriedFrame(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* mapping) {
    const size_t rowBytes = static_cast<size_t>(_Width) * static_cast<size_t>(_BytesPerPixel);
    CarriedFrame carried;
    if (!ReadCarriedFrame(bytes, rowBytes, _Height, carried)) return false;
    const int stride = static_cast<int>(rowBytes);
    const GifBitmap frame(const_cast<uint8_t*>(carried.pixels), _Width, _Height, stride, _BytesPerPixel);
    *_PrevFrame = carried.previous != nullptr
                      ? GifBitmap(const_cast<uint8_t*>(carried.previous), _Width, _Height, stride, _BytesPerPixel)
                      : GifBitmap();
    struct Carrying {  // the writer's own frames are mapped as before once this one is
        WriterImpl& writer;
        ~Carrying() {
            writer._MappingCarried = false;
            writer._MappingOut = nullptr;
            writer.ForgetPreviousFrame();
        }
    } carrying{*this};
    _MappingCarried = true;
    _MappingOut = mapping;
    Rect changed = frame.GetRect();
    return EncodeFrame(frame, changed);
}

bool WriterImpl::KeepMapping(const Rect& rect, const std::vector<BGRA>& colors, int tableEntries,
                             unsigned char transparentIndex, bool exact) {
    std::vector<uint8_t> bytes = MappedFrameHeader(rect, colors, tableEntries, transparentIndex, exact);
    const size_t width = static_cast<size_t>(rect.right - rect.left);
    bytes.reserve(bytes.size() + width * static_cast<size_t>(rect.bottom - rect.top));
    for (int y = rect.top; y < rect.bottom; ++y) {
        const uint8_t* row = _IndexBuf->BufAt(rect.left, y);
        bytes.insert(bytes.end(), row, row + width);
    }
    _MappingOut->swap(bytes);
    return true;
}

// The frame's rows inside the area, with the previous frame's when unchanged pixels are to be
// transparent.
ConversionRows WriterImpl::RowsOf(const GifBitmap& frame, const Rect& area, bool againstPrevious) const {
    return ConversionRows{area.right - area.left,
                          area.bottom - area.top,
                          frame.BufAt(area.left, area.top),
                          frame.Stride(),
                          frame.BytesPerPixel(),
                          againstPrevious ? _PrevFrame->BufAt(area.left, area.top) : nullptr,
                          _PrevFrame->Stride(),
                          _IndexBuf->BufAt(area.left, area.top),
                          _IndexBuf->Stride()};
}

// The rows mapped for the rectangle written. Diffusion carries error only along the row and
// into the rows below: it needs every row from the top down to the rectangle's bottom, each
// only as far as its error can still reach the rectangle. Plain mapping needs nothing outside it.
ConversionRows WriterImpl::MappedRows(const GifBitmap& frame, const Rect& written, bool diffused,
                                      bool againstPrevious) const {
    if (!diffused) return RowsOf(frame, written, againstPrevious);
    ConversionRows rows = RowsOf(frame, Rect{0, 0, _Width, written.bottom}, againstPrevious);
    rows.lastRowWidth = written.right;
    return rows;
}

// The high-fidelity pipeline from the conversion on: the palette is built from the changed
// pixels of the rectangle written, and only diffusion needs the rows above it.
bool WriterImpl::EncodeFrameFaithfully(const GifBitmap& frame, const Rect& rect, bool buildPalette) {
    const bool againstPrevious = MapsAgainstPrevious();
    const std::vector<BGRA>& colors = _Fidelity->Colors();
    if (buildPalette) {
        if (ReusesPalette()) {
            _Fidelity->ReuseColors(*_ReusedColors, RowsOf(frame, rect, againstPrevious));
        } else {
            _Fidelity->Build(RowsOf(frame, rect, againstPrevious), CutColorsAt(_Quality));
        }
        PaletteBuilt(KeptColors(colors, TableEntriesFor(colors.size()), static_cast<unsigned char>(colors.size())));
    }

    const int transparentIndex = static_cast<int>(colors.size());
    const bool dither = DiffusesFaithfully();
    MapFaithfully(*_Fidelity, HighFidelitySettings{dither, _DitheringFactor, transparentIndex},
                  MappedRows(frame, rect, _Fidelity->Diffuses(dither), againstPrevious));

    return WriteMapped(rect, colors, TableEntriesFor(colors.size()),
                       static_cast<unsigned char>(transparentIndex), _Fidelity->Exact());
}

// High fidelity's gentle diffusion leaves a pixel alone within 4 levels of a palette colour; at a
// quality that holds pixels further than that (77 and below), its dots are mostly what the hold
// re-codes, and it is left out. A zoom came out 2 to 5 % smaller there and 0.3 to 0.8 dB better
// against gifski's curve, a crossfade and a fade to black 1 to 3 % smaller and 0.06 to 0.2 dB
// better, the flicker of still pixels no worse, and the error blurred over 7 x 7 pixels (where
// bands show) within 0.05 dB or better at the same size; a sky it smooths, a grainy pan,
// photographs and a gradient moved by under 1 %. From 78 to 97 the zoom and the fades gained
// 0.3 to 0.7 dB without it, but their error blurred was 0.4 to 0.5 dB worse at the same size;
// at 98 and 99, where nothing is held, the sky lost 0.6 to 0.9 dB.
constexpr int kMostLevelsHeldWithDiffusion = 4;

bool WriterImpl::DiffusesFaithfully() const {
    return _UseDithering && PixelHold::LevelsAt(_Quality) <= kMostLevelsHeldWithDiffusion;
}

// A palette kept from a frame before serves only where its still pixels can be left as they are
// shown: with shown transparency, in high fidelity on a palette built frame by frame.
bool WriterImpl::KeepsPalettes() const {
    return _UseHighFidelity && _UseDynamicPalette && LeavesShownTransparent();
}

bool WriterImpl::ReusesPalette() const {
    return _ReusedColors != nullptr && KeepsPalettes() && _PrevFrame->Buf() != nullptr;
}

// ---- What is shown ------------------------------------------------------------------------

bool WriterImpl::WriteMapped(const Rect& rect, const std::vector<BGRA>& colors, int tableEntries,
                             unsigned char transparentIndex, bool exact) {
    if (_MappingOut != nullptr) return KeepMapping(rect, colors, tableEntries, transparentIndex, exact);
    if (LeavesShownTransparent()) {
        if (_Sink->InMemory()) return PutMappedFrame(rect, colors, tableEntries, transparentIndex, exact);
        return WriteAgainstShown(rect, colors, tableEntries, transparentIndex, exact);
    }
    ForgetShown();
    ColorMapWrapper table;
    table.Init(colors, tableEntries);
    GifBitmap view = _IndexBuf->SubRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    ChooseIndices(view, nullptr, colors, tableEntries, transparentIndex, false, exact);
    return WriteImage(view, rect.left, rect.top, table.Get(), transparentIndex, _UseDeltaFrames);
}

// Pixels already shown in their colour become transparent, and the frame is cropped to the
// rest; a frame that shows nothing new is a placeholder. Everything that can run out of memory
// comes before the canvas changes.
bool WriterImpl::WriteAgainstShown(const Rect& rect, const std::vector<BGRA>& colors, int tableEntries,
                                   unsigned char transparentIndex, bool exact) {
    if (_Shown == nullptr) _Shown = new ShownCanvas(_Width, _Height);
    ColorMapWrapper table;
    table.Init(colors, tableEntries);
    GifBitmap area = _IndexBuf->SubRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    bool drifts = false;
    const Rect shown = _Shown->Settle(area, rect, colors, tableEntries, transparentIndex,
                                      PixelHold::LevelsAt(_Quality), exact, &drifts);
    if (shown.right <= shown.left) return WriteBlankImage(1, 1, kBlankTransparentIndex, 1, true);
    GifBitmap view = _IndexBuf->SubRect(shown.left, shown.top, shown.right - shown.left, shown.bottom - shown.top);
    const GifBitmap alternatives = _Shown->AlternativesOf(rect, shown);
    ChooseIndices(view, &alternatives, colors, tableEntries, transparentIndex, drifts, exact);
    return WriteImage(view, shown.left, shown.top, table.Get(), transparentIndex, true);
}

namespace {

// In a frame whose pixels shown anew drift one way (a fade), every pixel is written anew frame
// after frame, and the coder's close colours past this many levels cost more than they save:
// they reach half as far beyond it (10 levels at 30, 8 at 50). A fade to black at 30 came out
// 0.29 dB below gifski's size/PSNR curve, and 0.65 dB above it so, for 7 % more; at 50, and a
// crossfade at 30 and 50, gained 0.4 to 0.8 dB against the curve for 5 to 7 %, a drifting
// gradient 0.1 dB. Capped at 6 levels they gained 0.7 to 1 dB more, but fades at 30 came out as
// large as at 70.
constexpr int kFullCloseLevelsInDrift = 6;

int CloseLevels(int levels, bool drifts) {
    if (!drifts || levels <= kFullCloseLevelsInDrift) return levels;
    return kFullCloseLevelsInDrift + (levels - kFullCloseLevelsInDrift) / 2;
}

}  // namespace

void WriterImpl::ChooseIndices(GifBitmap& indices, const GifBitmap* alternatives,
                               const std::vector<BGRA>& colors, int tableEntries,
                               unsigned char transparentIndex, bool drifts, bool exact) const {
    const int levels = exact && !drifts ? 0 : CloseLevels(PixelHold::LevelsAt(_Quality), drifts);
    if (levels <= 0) {
        if (alternatives != nullptr) ChooseForCoder(indices, *alternatives, tableEntries);
        return;
    }
    const CloseColors close(colors, tableEntries, transparentIndex, levels);
    ChooseForCoder(indices, alternatives != nullptr ? *alternatives : indices, tableEntries, &close);
}

bool WriterImpl::PutMappedFrame(const Rect& rect, const std::vector<BGRA>& colors, int tableEntries,
                                unsigned char transparentIndex, bool exact) {
    const std::vector<uint8_t> header =
        MappedFrameHeader(rect, colors, tableEntries, transparentIndex, exact);
    if (!_Sink->Put(header.data(), header.size())) return StreamFailed();
    const size_t width = static_cast<size_t>(rect.right - rect.left);
    for (int y = rect.top; y < rect.bottom; ++y) {
        if (!_Sink->Put(_IndexBuf->BufAt(rect.left, y), width)) return StreamFailed();
    }
    return FrameWritten();
}

bool WriterImpl::WriteUnchangedFrame() {
    if (_MappingOut != nullptr) {
        *_MappingOut = UnchangedFrameMark();
        return true;
    }
    if (!LeavesShownTransparent() || !_Sink->InMemory()) return WriteBlankFrame();
    const std::vector<uint8_t> mark = UnchangedFrameMark();
    if (!_Sink->Put(mark.data(), mark.size())) return StreamFailed();
    return FrameWritten();
}

void WriterImpl::ForgetShown() {
    if (_Shown != nullptr) _Shown->Forget();
}

// ---- Transparency from the fourth byte ------------------------------------------------------

bool WriterImpl::SetAlphaThreshold(int threshold) {
    const bool started = _FrameCount > 0 || _Clock != kUndecided;
    if (threshold < 0 || threshold > 255 || started || (threshold > 0 && _BytesPerPixel < 4)) return false;
    _AlphaThreshold = threshold;
    return true;
}

bool WriterImpl::MapsAgainstPrevious() const {
    return (_UseDeltaFrames || UsesAlpha()) && _PrevFrame->Buf() != nullptr;
}

// A pixel shown opaque that the frame makes transparent is cleared by the held image's
// disposal, whose rectangle grows to cover it; every opaque pixel in that rectangle is then
// written anew. The rest follows the pipeline: a pixel shown in its unchanged colour is left
// transparent (with delta frames), a transparent one always is, and the others are mapped.
bool WriterImpl::WriteAlphaFrame(const GifBitmap& frame) {
    AlphaFrames& alpha = AlphaState();
    if (alpha.against.Buf() == nullptr) alpha.against = GifBitmap(_Width, _Height, _BytesPerPixel);
    // The frame before last's buffer takes this one, once there is one.
    GifBitmap normalized =
        alpha.spare.Buf() != nullptr ? std::move(alpha.spare) : GifBitmap(_Width, _Height, _BytesPerPixel);
    NormalizeAlpha(frame, _AlphaThreshold, normalized);

    HeldImage& held = alpha.held;
    const ShownPixels shown{*_PrevFrame, alpha.blankShown};
    held.cleared = held.valid ? BoxTurnedTransparent(normalized, shown) : Rect{0, 0, 0, 0};
    const Rect cleared = IsEmpty(held.cleared) ? held.cleared : held.WrittenRect();
    BuildComparison(normalized, shown, cleared, _UseDeltaFrames, alpha.against);

    GifBitmap previous = std::move(*_PrevFrame);
    *_PrevFrame = GifBitmap(alpha.against.Buf(), _Width, _Height, alpha.against.Stride(), _BytesPerPixel);
    Rect changed = frame.GetRect();
    const bool written = EncodeFrame(normalized, changed);
    *_PrevFrame = std::move(normalized);
    if (previous.OwnsBuf()) alpha.spare = std::move(previous);
    alpha.blankShown = false;
    return written;
}

AlphaFrames& WriterImpl::AlphaState() {
    if (_Alpha == nullptr) _Alpha = new AlphaFrames;
    return *_Alpha;
}

// Everything the image needs is copied before the one held is written, so that running out of
// memory leaves the stream as it was.
bool WriterImpl::HoldImage(const GifBitmap& indices, int left, int top, const ColorMapObject* table,
                           unsigned char transparentIndex, int64_t frames, bool leaveInPlace, bool blank) {
    if (!CanWrite()) return false;
    AlphaFrames& alpha = AlphaState();
    HeldImage next;
    next.valid = true;
    next.left = left;
    next.top = top;
    next.width = indices.Width();
    next.height = indices.Height();
    next.indices.resize(static_cast<size_t>(next.width) * next.height);
    for (int y = 0; y < next.height; ++y) {
        std::memcpy(&next.indices[static_cast<size_t>(y) * next.width], indices.BufAt(0, y),
                    static_cast<size_t>(next.width));
    }
    next.colors.assign(table->Colors, table->Colors + table->ColorCount);
    next.transparentIndex = transparentIndex;
    next.delay = DelayOfNextFrames(frames);
    next.leaveInPlace = leaveInPlace;
    next.blank = blank;
    if (!WriteHeldImage()) return false;
    alpha.held = std::move(next);
    return FrameWritten(frames);
}

bool WriterImpl::WriteHeldImage() {
    HeldImage& held = _Alpha->held;
    if (!held.valid) return true;
    if (!CanWrite()) return false;
    const Rect rect = held.WrittenRect();
    std::vector<uint8_t> indices = held.WrittenIndices(rect);
    const ColorMapWrapper table(held.colors);
    held.valid = false;
    const int width = rect.right - rect.left;
    const GifBitmap view(indices.data(), width, rect.bottom - rect.top, width, 1);
    if (!WriteControlExtension(held.PackedFlags(), held.delay, held.transparentIndex)) return false;
    if (!PutImageData(view, rect.left, rect.top, table.Get())) return false;
    return _Sink->Flush() || StreamFailed();
}

}  // namespace Kestrove
