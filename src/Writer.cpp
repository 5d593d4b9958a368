// The public writer: a facade that forwards every call to its engine, WriterImpl.

#include <Kestrove/Writer.h>
#include <Kestrove/WriterImpl.h>

KESTROVE_EXTERN_C KESTROVE_EXPORT const unsigned char KestroveVersionString[42] =
    "@(#)PROGRAM:Kestrove  PROJECT:Kestrove-1\n";
KESTROVE_EXTERN_C KESTROVE_EXPORT const double KestroveVersionNumber = 1.0;

namespace Kestrove {

Writer::Writer(const char* path, int width, int height, int bytesPerPixel, double frameRate,
               bool skipSimilarFrames, int numTimesToPlayback)
    : _Impl(new WriterImpl(path, width, height, bytesPerPixel, frameRate, skipSimilarFrames,
                           numTimesToPlayback)) {}

Writer::~Writer() { delete _Impl; }

bool Writer::WriteFrame(const unsigned char* data, int stride) {
    return _Impl->WriteFrame(data, stride);
}

void Writer::SetUseDeltaFrames(bool use) { _Impl->SetUseDeltaFrames(use); }
void Writer::SetUseDithering(bool use) { _Impl->SetUseDithering(use); }
void Writer::SetDitheringFactor(double factor) { _Impl->SetDitheringFactor(factor); }
void Writer::SetUseDynamicPalette(bool use) { _Impl->SetUseDynamicPalette(use); }
void Writer::SetComment(const char* text) { _Impl->SetComment(text); }
void Writer::SetUseHighFidelity(bool use) { _Impl->SetUseHighFidelity(use); }
bool Writer::WasError() const { return _Impl->WasError(); }
bool Writer::WriteFullBlankFrame() { return _Impl->WriteFullBlankFrame(); }

void Writer::Finalize() {
    try {
        _Impl->Finalize();
    } catch (...) {
    }
}

} // namespace Kestrove
