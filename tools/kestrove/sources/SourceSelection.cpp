#include "sources/SourceSelection.h"

#include "Limits.h"
#include "Output.h"
#include "cli/Numbers.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <unistd.h>

namespace kestrove_tool {

bool IsVideoInput(const std::vector<std::string>& inputs) {
    if (inputs.size() != 1) return false;
    if (inputs[0] == "-") return true;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(inputs[0], error);
    // An animated PNG is read as the animation it is.
    if (std::filesystem::is_regular_file(status)) return !StartsLikePng(inputs[0]) || IsAnimatedPng(inputs[0]);
    return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

namespace {

// The video source: its own frame times unless --fps is given (or the video is above 50
// frames a second; then its own rate, 10 when it gives none), the part
// --start and --duration select, scaled by libswscale.
std::unique_ptr<VideoSource> MakeVideoSource(const std::string& path, const NumberOptions& given,
                                             const TimeOptions& times, int scaleWidth, int scaleHeight,
                                             uint32_t background, bool flatten, WriterSettings& settings,
                                             const Verbosity& verbosity, std::string& usage) {
    VideoSelection selection;
    selection.background = background;
    if (const std::optional<std::string> e = CheckTimeNumbers(times, selection.start, selection.duration)) {
        usage = *e;
        return nullptr;
    }
    std::unique_ptr<VideoSource> video;
    {
        // FFmpeg's decoding threads start here and take the mask: the signals stay the main
        // thread's.
        const TerminatingSignalsBlocked blocked;
        video = VideoSource::Open(path);
    }
    const VideoInfo& info = video->Info();
    selection.keepAlpha = info.transparentFirstFrame && !flatten;
    if (selection.keepAlpha) settings.alphaThreshold = kAlphaThreshold;
    if (info.seconds >= 0 && selection.start >= info.seconds) {
        char text[96];
        std::snprintf(text, sizeof text, "--start %g is past the end of the video (%.2f s)", selection.start,
                      info.seconds);
        usage = text;
        return nullptr;
    }
    // Without --fps a video keeps its frames' own times, as GIF delays can: a variable rate
    // stays as it is. Above 50 frames a second, and for --fps, the frames are resampled to a
    // constant rate, which keeps every delay at 2 hundredths or more.
    settings.sourceTimes =
        given.fps.empty() && !video->IsStill() && info.Rate() * settings.speed <= kBrowserMaximumFps;
    if (given.fps.empty()) {
        settings.fps = info.Rate() > 0 ? info.Rate() * settings.speed : 10.0;
        if (info.Rate() <= 0 && !settings.sourceTimes && !verbosity.quiet) {
            std::fprintf(stderr, "kestrove: the video gives no frame rate; using 10 (--fps sets one)\n");
        }
    }
    selection.fps = settings.fps;
    selection.ownTimes = settings.sourceTimes;
    selection.speed = settings.speed;
    if (scaleWidth > 0 || scaleHeight > 0) {
        if (const std::optional<std::string> e =
                ResolveScale(info.width, info.height, selection.keepAlpha ? 4 : 3, scaleWidth, scaleHeight)) {
            usage = *e;
            return nullptr;
        }
    }
    selection.width = scaleWidth;
    selection.height = scaleHeight;
    video->Select(selection);
    return video;
}

// The part --crop takes of frames of width x height (all of them when the crop is the whole
// frame), scaled to what --width and --height ask of it; a usage error when either cannot be.
std::unique_ptr<FrameSource> CropAndScale(std::unique_ptr<FrameSource> source, int width, int height,
                                          int bytesPerPixel, CropRect crop, int scaleWidth, int scaleHeight,
                                          bool alpha, std::string& usage) {
    if (const std::optional<std::string> e =
            PlaceCrop(width, height, crop.width, crop.height, crop.x, crop.y, crop.x, crop.y)) {
        usage = *e;
        return nullptr;
    }
    if (crop.width != width || crop.height != height) source = MakeCroppedSource(std::move(source), crop);
    if (scaleWidth == 0 && scaleHeight == 0) return source;
    if (const std::optional<std::string> e =
            ResolveScale(crop.width, crop.height, bytesPerPixel, scaleWidth, scaleHeight)) {
        usage = *e;
        return nullptr;
    }
    return MakeScaledSource(std::move(source), scaleWidth, scaleHeight, alpha);
}

}  // namespace

std::unique_ptr<FrameSource> MakeSource(bool demo, bool video, const std::string& rawSize,
                                        const std::string& pixFmt, const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& pngFiles,
                                        const NumberOptions& given, const TimeOptions& times,
                                        const PngOptions& png, WriterSettings& settings,
                                        const Verbosity& verbosity, const VideoSource*& videoSource,
                                        std::string& usage) {
    if (demo) return MakeDemoSource(320, 200, 60);
    int scaleWidth = 0, scaleHeight = 0;
    if (const std::optional<std::string> e = CheckScaleNumbers(given, scaleWidth, scaleHeight)) {
        usage = *e;
        return nullptr;
    }
    bool cropped = false;
    CropRect crop;
    if (const std::optional<std::string> e =
            CheckCropGeometry(given, cropped, crop.width, crop.height, crop.x, crop.y)) {
        usage = *e;
        return nullptr;
    }
    uint32_t background = 0xFFFFFF;
    if (!png.background.empty() && !ParseColor(png.background, background)) {
        usage = "--background takes a colour as RRGGBB, not '" + png.background + "'";
        return nullptr;
    }
    // Transparency is kept unless a background is given to show it on.
    const bool flatten = !png.background.empty();
    if (video) {
        if (inputs[0] == "-" && isatty(STDIN_FILENO)) {
            usage =
                "standard input is a terminal: pipe a video into it (for instance ffmpeg ... -c:v ffv1 -f "
                "matroska - | kestrove encode -o out.gif -)";
            return nullptr;
        }
        // A crop comes before the scaling, which then follows it outside the video's own.
        std::unique_ptr<VideoSource> video =
            MakeVideoSource(inputs[0], given, times, cropped ? 0 : scaleWidth, cropped ? 0 : scaleHeight,
                            background, flatten, settings, verbosity, usage);
        videoSource = video.get();
        if (!video || !cropped) return video;
        const bool alpha = settings.alphaThreshold > 0;
        return CropAndScale(std::move(video), videoSource->Info().width, videoSource->Info().height,
                            alpha ? 4 : 3, crop, scaleWidth, scaleHeight, alpha, usage);
    }
    if (times.Given()) {
        usage = "--start and --duration select part of a video; the inputs are not one";
        return nullptr;
    }
    const bool sized = scaleWidth > 0 || scaleHeight > 0 || cropped;
    std::unique_ptr<FrameSource> source;
    int width = 0, height = 0, bytesPerPixel = 4;
    if (!rawSize.empty()) {
        int64_t w = 0, h = 0;
        RawFormat format = RawFormat::BGRA;
        ParseRawFormat(pixFmt, format);
        if (!ParseSize(rawSize, w, h) || w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
            usage = "--raw takes a size WxH from 1x1 to 65535x65535, not '" + rawSize + "'";
            return nullptr;
        }
        if (inputs.size() > 1) {
            usage = "--raw reads one stream (a file, or - for standard input)";
            return nullptr;
        }
        width = static_cast<int>(w);
        height = static_cast<int>(h);
        bytesPerPixel = format == RawFormat::BGRA || format == RawFormat::RGBA ? 4 : 3;
        if (const std::optional<std::string> tooLarge = FrameTooLarge(width, height, bytesPerPixel)) {
            usage = "--raw " + rawSize + ": " + *tooLarge;
            return nullptr;
        }
        const std::string stream = inputs.empty() ? "-" : inputs[0];
        if (stream == "-" && isatty(STDIN_FILENO) && !verbosity.quiet) {
            std::fprintf(stderr, "kestrove: reading raw %s frames from standard input (end with Ctrl-D)\n",
                         rawSize.c_str());
        }
        source = MakeRawSource(stream, width, height, format);
    } else {
        if (pngFiles.empty()) {
            usage = inputs.empty() ? "no input frames: give a video, PNG files, or --raw WxH with a stream"
                                   : "no PNG files in " + inputs[0];
            return nullptr;
        }
        if (sized) PngFrameSize(pngFiles[0], width, height);  // the first frame decides
        const bool keepAlpha = !flatten && PngShowsTransparency(pngFiles[0], kAlphaThreshold);
        if (keepAlpha) settings.alphaThreshold = kAlphaThreshold;
        source = MakePngSource(pngFiles, background, !verbosity.quiet, keepAlpha);
    }
    if (!sized) return source;
    if (!cropped) crop = CropRect{width, height, 0, 0};
    return CropAndScale(std::move(source), width, height, bytesPerPixel, crop, scaleWidth, scaleHeight,
                        settings.alphaThreshold > 0, usage);
}

}  // namespace kestrove_tool
