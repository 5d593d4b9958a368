// The public writer: a facade that forwards every call to its engine, WriterImpl.

#include <Kestrove/FrameEncoder.h>
#include <Kestrove/Writer.h>
#include <Kestrove/WriterImpl.h>

#include <new>

#include <unistd.h>

// Gives hosts a writer whose only state is a pointer to the engine it owns: the constructors
// create the engine, the destructor deletes it, and the other methods pass their arguments
// through. Refusals and failed writes come back as results and error queries, while running out of
// memory can throw. The version string's 42 bytes are its 41 characters and the closing zero.
KESTROVE_EXTERN_C KESTROVE_EXPORT const unsigned char KestroveVersionString[42] =
    "@(#)PROGRAM:Kestrove  PROJECT:Kestrove-1\n";
KESTROVE_EXTERN_C KESTROVE_EXPORT const double KestroveVersionNumber = 1.0;

namespace Kestrove {

Writer::Writer(const char* path, int width, int height, int bytesPerPixel, double frameRate,
               bool skipSimilarFrames, int numTimesToPlayback)
    : _Impl(new WriterImpl(path, width, height, bytesPerPixel, frameRate, skipSimilarFrames,
                           numTimesToPlayback)) {}

namespace {

// The engine on a descriptor it owns: when even the engine's memory cannot be had, the
// descriptor is closed before the exception leaves, as the engine itself would close it.
WriterImpl* EngineOn(int fd, int width, int height, int bytesPerPixel, double frameRate,
                     bool skipSimilarFrames, int numTimesToPlayback) {
    void* memory = nullptr;
    try {
        memory = ::operator new(sizeof(WriterImpl));
    } catch (...) {
        if (fd >= 0) close(fd);
        throw;
    }
    // Placement new does not release the block when the constructor throws, so the handler does.
    // It leaves fd alone: from here on the descriptor is the engine's, and a second close could
    // hit a number already in use again.
    try {
        return new (memory)
            WriterImpl(fd, width, height, bytesPerPixel, frameRate, skipSimilarFrames, numTimesToPlayback);
    } catch (...) {
        ::operator delete(memory);
        throw;
    }
}

}  // namespace

Writer::Writer(FileDescriptor output, int width, int height, int bytesPerPixel, double frameRate,
               bool skipSimilarFrames, int numTimesToPlayback)
    : _Impl(EngineOn(output.fd, width, height, bytesPerPixel, frameRate, skipSimilarFrames,
                     numTimesToPlayback)) {}

Writer::Writer(WriteFunction output, int width, int height, int bytesPerPixel, double frameRate,
               bool skipSimilarFrames, int numTimesToPlayback)
    : _Impl(new WriterImpl(WriterImpl::WriteFunction{output.write, output.user}, width, height, bytesPerPixel,
                           frameRate, skipSimilarFrames, numTimesToPlayback)) {}

Writer::~Writer() { delete _Impl; }

bool Writer::WriteFrame(const unsigned char* data, int stride) { return _Impl->WriteFrame(data, stride); }
// At 1000 units a second, three frames of 15 units start at 0, 2 and 3 hundredths and end at 5, so
// their delays are 2, 1 and 2.
bool Writer::WriteFrame(const unsigned char* data, int stride, long long duration) {
    return _Impl->WriteFrame(data, stride, static_cast<int64_t>(duration));
}
bool Writer::SetTimescale(unsigned int unitsPerSecond) { return _Impl->SetTimescale(unitsPerSecond); }

void Writer::SetUseDeltaFrames(bool use) { _Impl->SetUseDeltaFrames(use); }
void Writer::SetUseDithering(bool use) { _Impl->SetUseDithering(use); }
void Writer::SetDitheringFactor(double factor) { _Impl->SetDitheringFactor(factor); }
void Writer::SetUseDynamicPalette(bool use) { _Impl->SetUseDynamicPalette(use); }
void Writer::SetComment(const char* text) { _Impl->SetComment(text); }
void Writer::SetUseHighFidelity(bool use) { _Impl->SetUseHighFidelity(use); }
void Writer::SetUseShownTransparency(bool use) { _Impl->SetUseShownTransparency(use); }
void Writer::SetQuality(int quality) { _Impl->SetQuality(quality); }
bool Writer::SetAlphaThreshold(int threshold) { return _Impl->SetAlphaThreshold(threshold); }
bool Writer::WasError() const { return _Impl->WasError(); }
int Writer::SystemError() const { return _Impl->SystemError(); }
bool Writer::WriteFunctionFailed() const { return _Impl->WriteFunctionFailed(); }
unsigned long long Writer::BytesWritten() const { return _Impl->BytesWritten(); }
bool Writer::WritePreparedFrame(const PreparedFrame& frame) {
    return _Impl->WritePreparedFrame(frame._Blocks, frame._Number, frame._Width, frame._Height);
}
// The frame's number must equal the count of frames written with durations, not of images: a long
// frame adds placeholder images that raise only the latter.
bool Writer::WritePreparedFrame(const PreparedFrame& frame, long long duration) {
    return _Impl->WritePreparedFrame(frame._Blocks, frame._Number, frame._Width, frame._Height,
                                     static_cast<int64_t>(duration));
}
// Replaces the frame's blocks with their settled form. Until the frames settled this way are
// written, host frames and full blank frames are refused.
bool Writer::DecideShown(PreparedFrame& frame) {
    return _Impl->DecideShown(frame._Blocks, frame._Number, frame._Width, frame._Height);
}
bool Writer::WriteFullBlankFrame() { return _Impl->WriteFullBlankFrame(); }
// At 10 frames a second, 10000 frames are 100000 hundredths, too long for one delay: they become
// images of 6553 and 3447 frames.
bool Writer::HoldLastFrame(long long frames) { return _Impl->HoldLastFrame(frames); }

void Writer::Finalize() {
    // An exception ends here with the engine not yet finalized, so its destructor tries again.
    try {
        _Impl->Finalize();
    } catch (...) {
    }
}

}  // namespace Kestrove
