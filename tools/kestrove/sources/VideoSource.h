#ifndef KESTROVE_TOOL_VIDEOSOURCE_H
#define KESTROVE_TOOL_VIDEOSOURCE_H

// Video files and self-describing streams (y4m, Matroska, ...) as frames, through FFmpeg's
// libraries: any container and codec they read, decoded one frame at a time.

#include "sources/FrameSource.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kestrove_tool {

// What a video says of itself.
struct VideoInfo {
    int width = 0;
    int height = 0;
    int rateNumerator = 0;  // frames per second as a fraction; 0 when the video gives none
    int rateDenominator = 1;
    double seconds = -1;  // the video stream's duration, -1 when unknown
    // Its first frame has pixels less than half opaque (which a GIF can keep transparent).
    bool transparentFirstFrame = false;
    double Rate() const { return rateNumerator > 0 ? double(rateNumerator) / rateDenominator : 0; }
};

// Which frames to take, and at what size.
struct VideoSelection {
    double start = 0;      // seconds from the beginning
    double duration = -1;  // seconds, -1 for the rest
    double fps = 0;        // frames per second of the output; 0 for the video's own rate
    int width = 0;         // the output size; 0 keeps the video's
    int height = 0;
    uint32_t background = 0xFFFFFF;  // as RRGGBB: what transparent pixels are shown on
    // Frames with alpha come as blue, green, red and alpha (4 bytes a pixel) instead of shown
    // on the background.
    bool keepAlpha = false;
    // Each frame for as long as the source shows it (Frame::microseconds), instead of
    // resampled to fps, which then only counts the progress.
    bool ownTimes = false;
    // The input's times divided by this before anything else (2 plays twice as fast); the
    // start and the duration stay in the input's own time.
    double speed = 1.0;
};

class VideoSource : public FrameSource {
public:
    // Reads the video at path ("-": standard input) up to its first frame, through the video
    // module. Throws InputError when it is no video, has no video stream or cannot be decoded,
    // or when the module cannot be loaded.
    static std::unique_ptr<VideoSource> Open(const std::string& path);
    virtual const VideoInfo& Info() const = 0;
    // Chooses the frames (before the first Next): seeks to selection.start where the
    // container allows it, and resamples to a constant rate by dropping or repeating frames
    // at their timestamps, or keeps each frame's own time. Throws InputError when the start
    // lies beyond the video's end.
    virtual void Select(const VideoSelection& selection) = 0;
    // Once the last frame is read: a line on what the input's end could not tell (a format that
    // does not say how long it is cannot show a cut at a frame's end), or nothing.
    virtual std::string EndNote() const = 0;
    // Whether the input is a still picture (JPEG, BMP, WebP, TIFF, ...), not a video.
    virtual bool IsStill() const = 0;
};

}  // namespace kestrove_tool

#endif
