// kestrove: animated GIFs from PNG frames, raw frames (for instance piped from ffmpeg), or
// the built-in demo, through the library's public Writer.

#include <Kestrove/Writer.h>

#include "FrameSource.h"
#include "Limits.h"
#include "Numbers.h"
#include "Options.h"
#include "Output.h"
#include "ParallelEncoding.h"
#include "Progress.h"
#include "VideoSource.h"

#include <CLI/CLI.hpp>
#include <gif_lib.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

using namespace kestrove_tool;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Above this rate some delays are under 2 hundredths, which browsers play as 10.
constexpr double kBrowserMaximumFps = 50.0;
constexpr unsigned int kMicrosecondsASecond = 1000000;

struct Verbosity {
    bool quiet = false;
    bool progress = false;
    bool ShowProgress() const { return !quiet && (progress || isatty(STDERR_FILENO)); }
};

void Fail(const std::string& message) {
    std::fprintf(stderr, "%skestrove: %s\n", ProgressLineShown() ? "\r\033[K" : "", message.c_str());
}

// ": " and the system's text for an error number, or nothing for none.
std::string Reason(int errorNumber) {
    return errorNumber != 0 ? std::string(": ") + std::strerror(errorNumber) : std::string();
}

// A bad option: the message, and where to read more.
int UsageError(const std::string& message) {
    Fail(message + "\nRun with --help for more information.");
    return kExitUsage;
}

// Pixels already on screen in their colour are left transparent too: the same pictures in a
// smaller file. With delta frames only, and --fast keeps the library's default path.
bool UsesShownTransparency(const WriterSettings& s) { return !s.fast && !s.noDelta; }

// The settings a frame is encoded with, for the writer and for the encoders of other threads.
template <class Encoder>
void ApplyFrameSettings(Encoder& encoder, const WriterSettings& s) {
    encoder.SetUseDeltaFrames(!s.noDelta);
    // A strength of 0 means no diffusion (the library reads a factor of 0 as full strength).
    encoder.SetUseDithering(!s.noDither && s.ditherStrength > 0);
    encoder.SetDitheringFactor(s.ditherStrength);
    encoder.SetUseDynamicPalette(!s.globalPalette);
    encoder.SetUseHighFidelity(!s.fast);
    encoder.SetUseShownTransparency(UsesShownTransparency(s));
}

void ApplySettings(Kestrove::Writer& writer, const WriterSettings& s) {
    ApplyFrameSettings(writer, s);
    // No closing comment unless one is asked for, as other GIF tools write none.
    writer.SetComment(s.commentGiven && !s.noComment ? s.comment.c_str() : "");
}

// What the frames in flight may take together: beyond it, huge frames are encoded on fewer
// threads than asked for.
constexpr int64_t kThreadMemoryBudget = int64_t{1} << 30;

// The threads for frames like this one within the budget, at least one: each thread holds a
// frame in flight and its encoder about four bytes a pixel more (indices, the compressed frame
// and its room); the writer holds the frame before. Said in a line when it lowers the count.
int ThreadsWithinBudget(int asked, const Frame& frame, const Verbosity& verbosity) {
    const int64_t pixels = int64_t{frame.width} * frame.height;
    const int64_t frameBytes = pixels * frame.bytesPerPixel;
    const int64_t perThread = frameBytes + 4 * pixels;
    const int64_t fit = std::max<int64_t>(1, (kThreadMemoryBudget - frameBytes) / perThread);
    if (asked <= fit) return asked;
    const int threads = static_cast<int>(fit);
    if (!verbosity.quiet) {
        std::fprintf(stderr,
                     "kestrove: frames of %dx%d take %lld MiB each; encoding on %d %s instead of %d, to keep "
                     "the frames in flight within %lld MiB\n",
                     frame.width, frame.height, static_cast<long long>(frameBytes >> 20), threads,
                     threads == 1 ? "thread" : "threads", asked, static_cast<long long>(kThreadMemoryBudget >> 20));
    }
    return threads;
}

// How a run ends when the input fails part way.
struct InputPolicy {
    bool partialOk = false;  // keep the frames before the damage
    bool timed = false;      // the input is a video: progress counts its seconds
};

// The next frame, or false at the end; with partialOk a damaged input ends there, said in one
// line, once some frames are written.
bool NextFrame(FrameSource& source, Frame& frame, int64_t written, const InputPolicy& policy) {
    // Asked to finish: a frame read already is kept, and no more is read.
    if (InterruptAsked() && !source.HoldsAFrame()) return false;
    try {
        return source.Next(frame);
    } catch (const InputError& e) {
        if (!policy.partialOk || written == 0) throw;
        Fail(std::string(e.what()) + "; keeping the " + std::to_string(written) +
             (written == 1 ? " frame" : " frames") + " before it (--partial-ok)");
        return false;
    }
}

// Pulls every frame from source into a GIF at outputPath. The output appears only when the
// whole file was written.
int Encode(FrameSource& source, Output& output, const std::string& outputPath, const WriterSettings& settings,
           const Verbosity& verbosity, const InputPolicy& policy) {
    if (settings.fps > kBrowserMaximumFps && !settings.sourceTimes && !verbosity.quiet) {
        std::fprintf(stderr,
                     "kestrove: warning: above %.0f frames per second some delays are shorter than "
                     "2 hundredths, which browsers play as 10 hundredths\n",
                     kBrowserMaximumFps);
    }
    Frame frame;
    if (!source.Next(frame)) {
        // Interrupted before any frame came: nothing to keep, so the run ends by the signal.
        if (InterruptAsked()) raise(SIGINT);
        Fail("no frames to encode");
        return kExitFailed;
    }
    std::string error;
    const Output::Refusal refusal = output.Open(outputPath, error);
    if (refusal != Output::Refusal::kNone) {
        Fail(error);
        return refusal == Output::Refusal::kUsage ? kExitUsage : kExitFailed;
    }
    Progress progress(verbosity.ShowProgress(), source.TotalFrames(), policy.timed ? settings.fps : 0,
                      !verbosity.quiet);
    unsigned long long bytesWritten = 0;
    const std::string shownName = outputPath == "-" ? "standard output" : outputPath;
    {
        Kestrove::Writer writer(Kestrove::FileDescriptor{output.WriterDescriptor()}, frame.width,
                                frame.height, frame.bytesPerPixel, settings.fps, !settings.noSkipSimilar,
                                settings.loop);
        if (writer.WasError()) {
            Fail(shownName + ": cannot write the GIF" + Reason(writer.SystemError()));
            return kExitFailed;
        }
        ApplySettings(writer, settings);
        if (settings.sourceTimes) writer.SetTimescale(kMicrosecondsASecond);
        std::unique_ptr<ParallelEncoding> parallel;
        const int threads = ThreadsWithinBudget(settings.threads, frame, verbosity);
        if (threads > 1) {
            parallel = std::make_unique<ParallelEncoding>(
                writer, threads, frame.width, frame.height, frame.bytesPerPixel, settings.fps,
                !settings.noSkipSimilar, settings.globalPalette, UsesShownTransparency(settings),
                [&settings](Kestrove::FrameEncoder& encoder) { ApplyFrameSettings(encoder, settings); });
        }
        int64_t framesWritten = 0;
        // Progress counts ticks of fps; a frame with its own time counts the ticks it covers.
        int64_t microsecondsWritten = 0, ticksCounted = 0;
        const auto written = [&](int64_t ticks, int64_t microseconds) {
            framesWritten += microseconds >= 0 ? 1 : ticks;
            if (microseconds >= 0) {
                microsecondsWritten += microseconds;
                const auto covered = static_cast<int64_t>(
                    std::llround(static_cast<double>(microsecondsWritten) * settings.fps / kMicrosecondsASecond));
                ticks = covered - ticksCounted;
            }
            ticksCounted += ticks;
            progress.FramesDone(ticks, writer.BytesWritten());
            output.StartFlush();
        };
        // A frame that the writer took but could not write is a failed output, with the
        // system's reason; one that could not be encoded never reached the file.
        const auto cannotWrite = [&] {
            const std::string frameNumber = std::to_string(framesWritten + 1);
            if (writer.WasError()) {
                Fail(shownName + ": cannot write frame " + frameNumber + Reason(writer.SystemError()));
            } else {
                Fail("cannot encode frame " + frameNumber);
            }
            return kExitFailed;
        };
        int64_t framesRead = 0;
        do {
            ++framesRead;
            if (parallel) {
                if (!parallel->Add(std::move(frame), written)) return cannotWrite();
            } else {
                if (frame.microseconds >= 0) {
                    if (!writer.WriteFrame(frame.pixels.data(), frame.Stride(), frame.microseconds)) {
                        return cannotWrite();
                    }
                } else {
                    if (!writer.WriteFrame(frame.pixels.data(), frame.Stride())) return cannotWrite();
                    if (frame.ticks > 1 && !writer.HoldLastFrame(frame.ticks - 1)) return cannotWrite();
                }
                written(frame.ticks, frame.microseconds);
            }
            if (progress.Failed()) return kExitFailed;  // standard error is gone: nobody to tell
        } while (NextFrame(source, frame, framesRead, policy));
        if (InterruptAsked() && !verbosity.quiet) {
            Fail("interrupted; finishing the GIF with the " + std::to_string(framesRead) +
                 (framesRead == 1 ? " frame" : " frames") + " read (--partial-ok; interrupt again to stop at once)");
        }
        if (parallel && !parallel->Finish(written)) return cannotWrite();
        if (progress.Failed()) return kExitFailed;
        writer.Finalize();
        if (writer.WasError()) {
            Fail(shownName + ": cannot finish the GIF" + Reason(writer.SystemError()));
            return kExitFailed;
        }
        bytesWritten = writer.BytesWritten();
    }
    if (!output.Commit(error)) {
        Fail(error);
        return kExitFailed;
    }
    progress.Finish(outputPath, bytesWritten);
    return 0;
}

void AddWriterOptions(CLI::App& command, WriterSettings& s, NumberOptions& n, Verbosity& v,
                      const char* defaultFps) {
    command
        .add_option("--fps", n.fps,
                    std::string("Frames per second, as 30, 29.97 or 30000/1001 (default ") + defaultFps + ")")
        ->type_name("F");
    command.add_option("--loop", n.loop, "Times to play: 0 for ever (default), 1 once")->type_name("N");
    command.add_flag("--no-delta", s.noDelta, "Write every frame whole, without transparency");
    command.add_flag("--no-dither", s.noDither, "Map colours without error diffusion");
    command
        .add_option("--dither-strength", n.ditherStrength,
                    "Strength of error diffusion, from 0 (none) to 100 (default 1)")
        ->type_name("F");
    command.add_flag("--global-palette", s.globalPalette, "One palette, from the first frame, for all");
    CLI::Option* fast = command.add_flag(
        "--fast", s.fast,
        "The library's default mapping instead: cell colours of the median cut and full diffusion, "
        "faster on photographic video, coarser on screens");
    command
        .add_flag(
            "--high-fidelity", s.highFidelityAsked,
            "Exact colours where a frame's changes hold at most 255, true colours elsewhere (the default)")
        ->excludes(fast);
    command.add_flag("--keep-all-frames", s.keepAllFrames,
                     "Above 50 frames per second, write every frame (browsers then play some too slowly) "
                     "instead of every k-th at fps/k");
    command.add_flag("--no-skip-similar", s.noSkipSimilar,
                     "Write unchanged frames and whole frames instead of changed rectangles");
    command.add_option("--comment", s.comment, "Closing comment of the file (none unless given)")
        ->type_name("WORDS");
    command.add_flag("--no-comment", s.noComment, "Write no closing comment (the default)");
    command
        .add_option("--threads", n.threads,
                    "Frames encoded at once, each on a thread of its own; the file is the same for any "
                    "number (default: the cores, at most 4, where each further thread adds little and "
                    "holds more frames in memory)")
        ->type_name("N");
    command.add_flag("-q,--quiet", v.quiet, "Print nothing but errors");
    command.add_flag("--progress", v.progress, "Show progress even when standard error is not a terminal");
}

constexpr const char* kExitCodes =
    "\nExit status: 0 done, 1 the work failed, 2 a usage error, 128 + N (as a shell shows it) "
    "interrupted by signal N.";

// The subcommand nearest to a misspelt one, by edit distance.
std::string NearestCommand(const std::string& typed, const std::vector<std::string>& commands) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const std::string& command : commands) {
        std::vector<size_t> row(command.size() + 1);
        for (size_t j = 0; j <= command.size(); ++j) row[j] = j;
        for (size_t i = 1; i <= typed.size(); ++i) {
            size_t diagonal = row[0];
            row[0] = i;
            for (size_t j = 1; j <= command.size(); ++j) {
                const size_t above = row[j];
                row[j] = std::min(
                    {row[j] + 1, row[j - 1] + 1, diagonal + (typed[i - 1] == command[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        if (row[command.size()] < bestDistance) {
            bestDistance = row[command.size()];
            best = command;
        }
    }
    return best;
}

// For an option the command does not know (a typo), the nearest one it does: "; did you mean
// '--fps'?", or nothing.
std::string NearestOption(CLI::App& app, int argc, char** argv) {
    if (argc < 2) return "";
    CLI::App* command = nullptr;
    try {
        command = app.get_subcommand(argv[1]);
    } catch (const CLI::OptionNotFound&) {
        return "";
    }
    std::vector<std::string> known;
    for (const CLI::Option* option : command->get_options()) {
        for (const std::string& name : option->get_lnames()) known.push_back("--" + name);
    }
    for (int i = 2; i < argc; ++i) {
        std::string typed = argv[i];
        if (typed.size() < 3 || typed.compare(0, 2, "--") != 0) continue;
        typed = typed.substr(0, typed.find('='));
        if (std::find(known.begin(), known.end(), typed) != known.end()) continue;
        return "; did you mean '" + NearestCommand(typed, known) + "'?";
    }
    return "";
}

// The smallest k for which every k-th frame at fps / k plays as timed in browsers; the clock
// stays the same (a 60 fps input becomes 30 fps, every second frame).
int BrowserSafeStep(double fps) {
    return fps > kBrowserMaximumFps ? static_cast<int>(std::ceil(fps / kBrowserMaximumFps)) : 1;
}

std::string Ordinal(int n) {
    const char* suffix = n % 10 == 1 && n % 100 != 11   ? "st"
                         : n % 10 == 2 && n % 100 != 12 ? "nd"
                         : n % 10 == 3 && n % 100 != 13 ? "rd"
                                                        : "th";
    return std::to_string(n) + suffix;
}

// The tool's version, then the library's and giflib's it was built with.
std::string VersionText() {
    return std::string("kestrove ") + KESTROVE_VERSION_TEXT + " (libkestrove " + KESTROVE_VERSION_TEXT +
           ", giflib " + std::to_string(GIFLIB_MAJOR) + "." + std::to_string(GIFLIB_MINOR) + "." +
           std::to_string(GIFLIB_RELEASE) + ")";
}

// Whether the inputs are one video: standard input without --raw, a single file that does not
// start like a PNG (the content decides, not the name) or is an animated one, or a single pipe
// or device, which is told by its content as standard input is (a pipe cannot be read twice).
bool IsVideoInput(const std::vector<std::string>& inputs) {
    if (inputs.size() != 1) return false;
    if (inputs[0] == "-") return true;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(inputs[0], error);
    // An animated PNG is read as the animation it is.
    if (std::filesystem::is_regular_file(status)) return !StartsLikePng(inputs[0]) || IsAnimatedPng(inputs[0]);
    return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// The video source: its own frame times unless --fps is given (or the video is above 50
// frames a second; then its own rate, 10 when it gives none), the part
// --start and --duration select, scaled by libswscale.
std::unique_ptr<VideoSource> MakeVideoSource(const std::string& path, const NumberOptions& given,
                                             const TimeOptions& times, int scaleWidth, int scaleHeight,
                                             uint32_t background, WriterSettings& settings,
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
                ResolveScale(info.width, info.height, 3, scaleWidth, scaleHeight)) {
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
                                          std::string& usage) {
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
    return MakeScaledSource(std::move(source), scaleWidth, scaleHeight);
}

// The source of the frames, from the options (video: the inputs are one video, as IsVideoInput
// found); a usage error says why there is none.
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
                            background, settings, verbosity, usage);
        videoSource = video.get();
        if (!video || !cropped) return video;
        return CropAndScale(std::move(video), videoSource->Info().width, videoSource->Info().height, 3, crop,
                            scaleWidth, scaleHeight, usage);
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
        source = MakePngSource(pngFiles, background, !verbosity.quiet);
    }
    if (!sized) return source;
    if (!cropped) crop = CropRect{width, height, 0, 0};
    return CropAndScale(std::move(source), width, height, bytesPerPixel, crop, scaleWidth, scaleHeight, usage);
}

int Run(int argc, char** argv) {
    CLI::App app("Streams frames into an animated GIF.", "kestrove");
    app.require_subcommand(1);
    app.set_version_flag("--version", VersionText());

    WriterSettings settings;
    NumberOptions numbers;
    Verbosity verbosity;
    PngOptions pngOrder;
    std::string outputPath;

    CLI::App* encode = app.add_subcommand("encode", "Encode a video, PNG files, or raw frames with --raw");
    std::vector<std::string> inputs;
    std::string rawSize, pixFmt = "bgra";
    TimeOptions times;
    InputPolicy policy;
    encode->add_option("-o,--output", outputPath, "The GIF to write, or - for standard output")
        ->required()
        ->type_name("FILE");
    encode
        ->add_option("--raw", rawSize,
                     "Raw frames of exactly WxH pixels, from the file given or from standard input "
                     "(with no file, or -)")
        ->type_name("WxH");
    encode->add_option("--pix-fmt", pixFmt, "Raw pixel format: bgra, bgr24, rgba, rgb24 (default bgra)")
        ->check(CLI::IsMember({"bgra", "bgr24", "rgba", "rgb24"}))
        ->type_name("FORMAT");
    encode
        ->add_option("--speed", numbers.speed,
                     "Play F times as fast (0.5 for slow motion): the input retimed, then resampled as --fps says")
        ->type_name("F");
    encode->add_option("--start", times.start, "Start this far into a video: seconds, or hh:mm:ss.ms")
        ->type_name("T");
    encode->add_option("--duration", times.duration, "Take this much of a video: seconds, or hh:mm:ss.ms")
        ->type_name("T");
    encode->add_flag("--partial-ok", policy.partialOk,
                     "When an input is damaged part way, or at the first Ctrl-C, keep the GIF of the "
                     "frames before it (a second Ctrl-C stops at once)");
    encode
        ->add_option("--crop", numbers.crop,
                     "Take this part of each frame, before any scaling: WxH+X+Y (or W:H:X:Y; W:H is centred)")
        ->type_name("GEOMETRY");
    encode->add_option("--width", numbers.width, "Scale frames to this width")->type_name("W");
    encode->add_option("--height", numbers.height, "Scale frames to this height")->type_name("H");
    encode->add_flag("--no-sort", pngOrder.keepGivenOrder,
                     "Take PNG files in the order given, not sorted by name with numbers by value");
    encode
        ->add_option("--background", pngOrder.background,
                     "Colour that transparent pixels (of PNGs and videos with alpha) are shown on, as RRGGBB "
                     "(default FFFFFF)")
        ->type_name("COLOR");
    encode
        ->add_option("inputs", inputs,
                     "A video file, or - for a video on standard input (y4m, Matroska, ...); PNG files, "
                     "directories of PNGs, or a numbered pattern like frame-%04d.png; or the raw stream")
        ->type_name("INPUT...");
    AddWriterOptions(*encode, settings, numbers, verbosity,
                     "a video's own frame times, resampled only to a rate given or above 50; else 10");
    encode->footer(
        std::string("\nExamples:\n"
                    "  kestrove encode -o clip.gif clip.mp4\n"
                    "  kestrove encode --start 1:05 --duration 4 --width 480 -o part.gif clip.mov\n"
                    "  ffmpeg -v error -i clip.mov -c:v ffv1 -f matroska - | kestrove encode -o clip.gif -\n"
                    "  kestrove encode -o out.gif frames/\n"
                    "  kestrove encode -o out.gif frame-%04d.png\n"
                    "  ffmpeg -v error -i clip.mp4 -f rawvideo -pix_fmt bgra - | "
                    "kestrove encode --raw 640x360 --fps 30000/1001 -o clip.gif -\n") +
        kExitCodes);

    CLI::App* demo = app.add_subcommand("demo", "Write the built-in demo animation");
    std::string demoOutput = "demo.gif";
    demo->add_option("-o,--output", demoOutput,
                     "The GIF to write (default demo.gif), or - for standard output")
        ->type_name("FILE");
    AddWriterOptions(*demo, settings, numbers, verbosity, "20");
    demo->footer(std::string("\nExample:\n  kestrove demo --fast -o demo.gif\n") + kExitCodes);
    app.footer(std::string("\nRun kestrove COMMAND --help for a command's options.") + kExitCodes);

    const std::vector<std::string> commands{"encode", "demo"};
    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    const std::string first = argv[1];
    if (first == "help") {
        if (argc > 2) {  // help COMMAND: that command's options
            const std::string topic = argv[2];
            if (std::find(commands.begin(), commands.end(), topic) == commands.end()) {
                return UsageError("no help for '" + topic + "'; the commands are encode and demo");
            }
            std::fputs(app.get_subcommand(topic)->help("kestrove").c_str(), stdout);
            return 0;
        }
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--version") {
            std::printf("%s\n", VersionText().c_str());
            return 0;
        }
    }
    if (first[0] != '-' && std::find(commands.begin(), commands.end(), first) == commands.end()) {
        return UsageError("unknown command '" + first + "'; did you mean '" +
                          NearestCommand(first, commands) + "'?");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what() + NearestOption(app, argc, argv));
    }
    const CLI::App* command = encode->parsed() ? encode : demo;
    settings.commentGiven = command->count("--comment") > 0;
    if (demo->parsed()) {
        outputPath = demoOutput;
        settings.fps = 20.0;
    }
    if (const std::optional<std::string> e = CheckWriterNumbers(numbers, settings)) return UsageError(*e);

    if (outputPath.empty()) return UsageError("-o takes a file name, or - for standard output; it was empty");
    std::string usage;
    const bool video = !demo->parsed() && rawSize.empty() && IsVideoInput(inputs);
    // The PNG files the inputs name, found before anything is read, so that none of them (nor
    // standard input's file) is taken for the output.
    const bool pngInputs = !demo->parsed() && !video && rawSize.empty();
    const std::vector<std::string> pngFiles = pngInputs ? ExpandPngInputs(inputs, !pngOrder.keepGivenOrder)
                                                        : std::vector<std::string>();
    const bool readsStandardInput = !demo->parsed() && !pngInputs && (inputs.empty() || inputs[0] == "-");
    if (const std::optional<std::string> e =
            OutputIsAnInput(outputPath, pngInputs ? pngFiles : inputs, readsStandardInput)) {
        return UsageError(*e);
    }
    const VideoSource* videoSource = nullptr;  // the video behind the source, when it is one
    std::unique_ptr<FrameSource> source =
        MakeSource(demo->parsed(), video, rawSize, pixFmt, inputs, pngFiles, numbers, times, pngOrder, settings,
                   verbosity, videoSource, usage);
    if (!source) return UsageError(usage);
    policy.timed = video && source->TotalFrames() > 0;
    // Frames that come at a rate of their own (PNG, raw, the demo) play faster by a faster rate.
    if (!video) settings.fps *= settings.speed;
    const int step = settings.sourceTimes ? 1 : BrowserSafeStep(settings.fps);
    if (step > 1 && !settings.keepAllFrames) {
        if (!verbosity.quiet) {
            std::fprintf(stderr,
                         "kestrove: %g frames per second is more than browsers play; writing every %s frame "
                         "at %g (--keep-all-frames keeps them all)\n",
                         settings.fps, Ordinal(step).c_str(), settings.fps / step);
        }
        settings.fps /= step;
        source = MakeEveryNthSource(std::move(source), step);
    }
    // On one thread the next frame is read while this one is encoded; with workers the main
    // thread reads while they encode, and a reading thread would only hold two frames more.
    if (settings.threads == 1) source = MakePrefetchingSource(std::move(source));
    // The first Ctrl-C finishes the GIF with the frames so far.
    if (policy.partialOk) FinishOnFirstInterrupt();
    int status = kExitFailed;
    try {
        Output output;
        status = Encode(*source, output, outputPath, settings, verbosity, policy);
        if (status == 0 && videoSource != nullptr && !verbosity.quiet && !videoSource->EndNote().empty()) {
            std::fprintf(stderr, "kestrove: %s\n", videoSource->EndNote().c_str());
        }
    } catch (const InputError& e) {
        Fail(e.what());
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
    }
    // The output is gone or in place; a producer that keeps its pipe open but idle must not
    // keep a failed or interrupted run waiting, so the reading thread is not waited for.
    if (status != 0 || InterruptAsked()) {
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}

// Interrupted: the progress line is cleared before the process dies by the signal (the
// output's own handler removes the partial file).
void ClearProgressLine() {
    if (ProgressLineShown()) (void)!write(STDERR_FILENO, "\r\033[K", 4);
}

// A standard descriptor that was closed would be taken by the next file opened, and then
// written to as standard error or output: it is opened onto /dev/null first.
void OpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// Frame buffers of a few MiB come and go as frames are read and encoded; mapped on their own,
// they go back to the system when freed instead of staying in the heap (glibc otherwise raises
// this threshold after the first such buffer is freed).
void ReturnLargeBuffersWhenFreed() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    ReturnLargeBuffersWhenFreed();
    OpenStandardDescriptors();
    HandleTerminatingSignals(ClearProgressLine);
    try {
        return Run(argc, argv);
    } catch (const InputError& e) {
        Fail(e.what());
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    return kExitFailed;
}
