// kestrove's command line: the options, then the source they select (a video or a still, PNG
// files, raw frames, or the built-in demo) encoded into an animated GIF through the library's
// public Writer.

#include <Kestrove/Writer.h>

#include "Encode.h"
#include "Limits.h"
#include "Messages.h"
#include "Output.h"
#include "Progress.h"
#include "SizeTarget.h"
#include "cli/Options.h"
#include "sources/SourceSelection.h"

#include <CLI/CLI.hpp>
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
                    "Strength of error diffusion, from 0 (none) to 100 (default 1); with high fidelity, "
                    "only at quality 78 and above")
        ->type_name("F");
    command.add_flag("--global-palette", s.globalPalette, "One palette, from the first frame, for all");
    command
        .add_option("--quality", n.quality,
                    "1 to 100 (default 100, every frame as it is): below it, pixels that barely change "
                    "are held, colours a few levels apart may be written for one another and, from 77 "
                    "down, high fidelity diffuses nothing: a smaller file (2 levels at 90, 6 at 70, "
                    "10 at 50, 20 at 1)")
        ->type_name("Q");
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
    command
        .add_option("--max-size", n.maxSize,
                    "The GIF at most SIZE bytes (10M, 9.5MB, 500k, 10MiB): the highest quality, at most "
                    "--quality, whose GIF fits, found by encoding the input once for each quality tried "
                    "(the last frames at the quality above where that comes closer); not for standard "
                    "input")
        ->type_name("SIZE");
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
                     "Show transparent pixels of PNGs and videos with alpha on this colour (RRGGBB) instead of "
                     "keeping them transparent, the default when the first frame has any (a pixel at least "
                     "half opaque is shown)")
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
    if (settings.maxSize > 0) {
        if (const std::optional<std::string> e = CheckReadableTwice(readsStandardInput, video || !rawSize.empty(), inputs)) {
            return UsageError(*e);
        }
    }
    const VideoSource* videoSource = nullptr;  // the video behind the source, when it is one
    const WriterSettings given = settings;     // as the options gave them, for a source made again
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
    }
    // The source as the encoding takes it; made again for each pass of --max-size, quietly.
    const auto finished = [&](std::unique_ptr<FrameSource> made) {
        if (step > 1 && !settings.keepAllFrames) made = MakeEveryNthSource(std::move(made), step);
        // On one thread the next frame is read while this one is encoded; with workers the main
        // thread reads while they encode, and a reading thread would only hold two frames more.
        if (settings.threads == 1) made = MakePrefetchingSource(std::move(made));
        return made;
    };
    source = finished(std::move(source));
    // videoSource then follows the source made last, the one the GIF is written from.
    const auto remade = [&]() {
        std::string ignored;
        Verbosity quiet;
        quiet.quiet = true;
        WriterSettings again = given;
        std::unique_ptr<FrameSource> made = MakeSource(demo->parsed(), video, rawSize, pixFmt, inputs, pngFiles,
                                                       numbers, times, pngOrder, again, quiet, videoSource, ignored);
        if (!made) throw InputError("the input could not be opened again for --max-size");
        return finished(std::move(made));
    };
    // The first Ctrl-C finishes the GIF with the frames so far.
    if (policy.partialOk) FinishOnFirstInterrupt();
    int status = kExitFailed;
    try {
        Output output;
        if (settings.maxSize == 0) {
            status = Encode(*source, output, outputPath, settings, verbosity, policy);
        } else if ((status = OpenOutput(output, outputPath)) == 0) {
            // The output is judged before the passes, and written once, after them.
            const std::optional<QualityBlend> quality =
                QualityThatFits(*source, remade, settings, verbosity, policy, status);
            if (quality) {
                settings.quality = quality->quality;
                settings.higherQualityFrom = quality->higherFrom;
                source = remade();
                status = EncodeOpened(*source, output, outputPath, settings, verbosity, policy);
            }
        }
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
