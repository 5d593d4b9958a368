#ifndef KESTROVE_TOOL_FRAMESOURCE_H
#define KESTROVE_TOOL_FRAMESOURCE_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrove_tool {

// One frame as the writer takes it: blue, green, red (and a fourth byte when bytesPerPixel
// is 4), rows packed.
struct Frame {
    int width = 0;
    int height = 0;
    int bytesPerPixel = 4;
    std::vector<uint8_t> pixels;
    int64_t ticks = 1;  // the frames of the output clock it is shown for
    // How long it is shown, in microseconds, when it keeps the source's own time instead of
    // ticks of the clock; -1 on the clock.
    int64_t microseconds = -1;

    int Stride() const { return width * bytesPerPixel; }
};

// Kept transparency: a pixel at least half covered is shown, as a viewer rounds an edge; one
// less covered is transparent.
constexpr int kAlphaThreshold = 128;

// A bad input: the message names the problem and where it is.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Frames one at a time, so that only the frame at hand is held in memory.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Fills frame with the next frame; false at the end. Throws InputError.
    virtual bool Next(Frame& frame) = 0;
    // The number of frames, or -1 when it is not known in advance.
    virtual int TotalFrames() const = 0;
    // Whether a frame is read already and Next gives it without waiting for the input.
    virtual bool HoldsAFrame() { return false; }
};

// PNG frames in the order given. Transparent pixels are shown on background (0xRRGGBB), as a
// viewer shows them, or with keepAlpha keep their alpha as the fourth byte; with warn, an
// animated PNG is said to give only its first image.
std::unique_ptr<FrameSource> MakePngSource(std::vector<std::string> paths, uint32_t background = 0xFFFFFF,
                                           bool warn = false, bool keepAlpha = false);
// Whether a PNG file says its pixels may be transparent (an alpha channel, or a tRNS chunk);
// false for what is not a PNG or cannot be read.
bool PngHasAlpha(const std::string& path);
// Whether a PNG file has pixels whose alpha is below the threshold (it is decoded for it, when
// its header allows any). Throws InputError for a PNG that cannot be decoded.
bool PngShowsTransparency(const std::string& path, int threshold);
// The PNG files the inputs name: files as they are, a directory's PNG files, and a numbered
// pattern (frame-%04d.png) from its first number on. With sorted, in natural order (numbers by
// value: frame-2 before frame-10); otherwise directories and patterns in order within the
// order given. Throws InputError for a pattern that matches nothing.
std::vector<std::string> ExpandPngInputs(const std::vector<std::string>& inputs, bool sorted);
// Whether the file starts with the PNG signature; false for what cannot be read.
bool StartsLikePng(const std::string& path);
// Whether the file is a PNG with an animation (an acTL chunk before its image data); false for
// what cannot be read.
bool IsAnimatedPng(const std::string& path);

// The size a PNG file's header gives, checked as MakePngSource checks it. Throws InputError.
void PngFrameSize(const std::string& path, int& width, int& height);

enum class RawFormat { BGRA, BGR24, RGBA, RGB24 };
bool ParseRawFormat(const std::string& name, RawFormat& format);
// path "-" reads standard input.
std::unique_ptr<FrameSource> MakeRawSource(const std::string& path, int width, int height, RawFormat format);

std::unique_ptr<FrameSource> MakeDemoSource(int width, int height, int frameCount);

// Scales every frame of source to width x height by area averaging.
// A part of each frame: width x height pixels from (x, y), which must lie inside the frame.
struct CropRect {
    int width = 0, height = 0, x = 0, y = 0;
};
std::unique_ptr<FrameSource> MakeCroppedSource(std::unique_ptr<FrameSource> source, const CropRect& crop);

// With alpha, the fourth byte weighs each pixel's colour, so that transparent pixels' hidden
// colours do not bleed into the opaque ones.
std::unique_ptr<FrameSource> MakeScaledSource(std::unique_ptr<FrameSource> source, int width, int height,
                                              bool alpha = false);

// Every step-th frame of source (the first, then step later, ...).
std::unique_ptr<FrameSource> MakeEveryNthSource(std::unique_ptr<FrameSource> source, int step);

// Reads source's next frame on a second thread while the caller works on the current one.
std::unique_ptr<FrameSource> MakePrefetchingSource(std::unique_ptr<FrameSource> source);

}  // namespace kestrove_tool

#endif
