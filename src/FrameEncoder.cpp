// Frames prepared apart from the writer: an engine of their own that writes into memory.

#include <Kestrove/FrameEncoder.h>
#include <Kestrove/GifBitmap.h>
#include <Kestrove/PixelHold.h>
#include <Kestrove/WriterImpl.h>

#include <optional>

namespace Kestrove {

// Puts a thin layer over one owned engine, so that frames become blocks in memory instead of
// output. Prepare lends the caller's rows to the engine as borrowed bitmaps, lets it fill the
// blocks, and stamps them with the frame's number and size; Code later hands those blocks and that
// number back to the same engine. The setters go straight through to the engine, and once it
// reports an error both Prepare and Code return false without giving it more work.
FrameEncoder::FrameEncoder(int width, int height, int bytesPerPixel, double frameRate, bool skipSimilarFrames)
    : _Engine(
          new WriterImpl(WriterImpl::InMemory{}, width, height, bytesPerPixel, frameRate, skipSimilarFrames)),
      _Width(width),
      _Height(height),
      _BytesPerPixel(bytesPerPixel) {}

FrameEncoder::~FrameEncoder() { delete _Engine; }

void FrameEncoder::SetUseDeltaFrames(bool use) { _Engine->SetUseDeltaFrames(use); }
void FrameEncoder::SetUseDithering(bool use) { _Engine->SetUseDithering(use); }
void FrameEncoder::SetDitheringFactor(double factor) { _Engine->SetDitheringFactor(factor); }
void FrameEncoder::SetUseDynamicPalette(bool use) { _Engine->SetUseDynamicPalette(use); }
void FrameEncoder::SetUseHighFidelity(bool use) { _Engine->SetUseHighFidelity(use); }
void FrameEncoder::SetUseShownTransparency(bool use) { _Engine->SetUseShownTransparency(use); }
void FrameEncoder::SetQuality(int quality) { _Engine->SetQuality(quality); }
bool FrameEncoder::WasError() const { return _Engine->WasError(); }

bool FrameEncoder::Prepare(const unsigned char* data, int stride, const unsigned char* previous,
                           int previousStride, int64_t number, PreparedFrame& out) {
    // The temporary palette lives until this call returns, so the pointer to its colours that the
    // overload gives the engine stays valid.
    return Prepare(data, stride, previous, previousStride, number, HeldPalette(), out);
}

bool FrameEncoder::Prepare(const unsigned char* data, int stride, const unsigned char* previous,
                           int previousStride, int64_t number, const HeldPalette& palette,
                           PreparedFrame& out) {
    // A refused encoder's sizes may overflow any product of them; the engine checks the strides.
    if (_Engine->WasError() || data == nullptr) return false;
    // The bitmap borrows the rows rather than allocating, since data is known not to be null here.
    const GifBitmap frame(const_cast<unsigned char*>(data), _Width, _Height, stride, _BytesPerPixel);
    // A bitmap made over no memory would allocate its own, so none is made without a previous frame.
    std::optional<GifBitmap> before;
    if (previous != nullptr) {
        before.emplace(const_cast<unsigned char*>(previous), _Width, _Height, previousStride, _BytesPerPixel);
    }
    // Filled apart from out, so that a refused frame leaves the caller's earlier result untouched.
    PreparedFrame prepared;
    const std::vector<BGRA>* reused = palette.Kept() ? &palette._Colors : nullptr;
    if (!_Engine->PrepareFrame(frame, before ? &*before : nullptr, number, reused, prepared._Blocks)) {
        return false;
    }
    prepared._Number = number;
    prepared._Width = _Width;
    prepared._Height = _Height;
    out = std::move(prepared);
    return true;
}

bool FrameEncoder::Code(PreparedFrame& frame) {
    if (_Engine->WasError()) return false;
    return _Engine->CodeDecidedFrame(frame._Blocks, frame._Number);
}

bool FrameEncoder::LearnPalette(const unsigned char* firstFrame, int stride) {
    // The blocks are dropped on return; only what the engine itself retains from coding a first
    // frame, number 0 with none before it, outlasts the call.
    PreparedFrame discarded;
    return Prepare(firstFrame, stride, nullptr, 0, 0, discarded);
}

}  // namespace Kestrove
