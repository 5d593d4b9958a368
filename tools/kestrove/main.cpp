// kestrove: animated GIFs from PNG frames, raw frames (for instance piped from ffmpeg), or
// the built-in demo, through the library's public Writer.

#include <Kestrove/Writer.h>

#include "FrameSource.h"
#include "Output.h"
#include "Progress.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include <unistd.h>

namespace {

using namespace kestrove_tool;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr double kBrowserMinimumFps = 50.0;

struct WriterSettings {
    double fps = 10.0;
    int loop = 0;
    bool noDelta = false;
    bool noDither = false;
    double ditherStrength = 1.0;
    bool globalPalette = false;
    bool highFidelity = false;
    bool noSkipSimilar = false;
    std::string comment;
    bool commentGiven = false;
    bool noComment = false;
};

struct Verbosity {
    bool quiet = false;
    bool progress = false;
    bool ShowProgress() const { return !quiet && (progress || isatty(STDERR_FILENO)); }
};

void Fail(const std::string& message) { std::fprintf(stderr, "kestrove: %s\n", message.c_str()); }

void ApplySettings(Kestrove::Writer& writer, const WriterSettings& s) {
    writer.SetUseDeltaFrames(!s.noDelta);
    writer.SetUseDithering(!s.noDither);
    writer.SetDitheringFactor(s.ditherStrength);
    writer.SetUseDynamicPalette(!s.globalPalette);
    writer.SetUseHighFidelity(s.highFidelity);
    if (s.noComment) {
        writer.SetComment("");
    } else if (s.commentGiven) {
        writer.SetComment(s.comment.c_str());
    }
}

// Pulls every frame from source into a GIF at outputPath. The output appears only when the
// whole file was written.
int Encode(FrameSource& source, const std::string& outputPath, const WriterSettings& settings,
           const Verbosity& verbosity) {
    if (settings.fps > kBrowserMinimumFps && !verbosity.quiet) {
        std::fprintf(stderr,
                     "kestrove: warning: above %.0f frames per second some delays are shorter than "
                     "2 hundredths, which browsers play as 10 hundredths\n",
                     kBrowserMinimumFps);
    }
    Frame frame;
    if (!source.Next(frame)) {
        Fail("no frames to encode");
        return kExitFailed;
    }
    AtomicOutput output(outputPath);
    if (!output.Ok()) {
        Fail(output.Error());
        return kExitFailed;
    }
    Progress progress(verbosity.ShowProgress(), source.TotalFrames());
    {
        Kestrove::Writer writer(output.TempPath().c_str(), frame.width, frame.height,
                                frame.bytesPerPixel, settings.fps, !settings.noSkipSimilar,
                                settings.loop);
        if (writer.WasError()) {
            Fail(outputPath + ": cannot write the GIF");
            return kExitFailed;
        }
        ApplySettings(writer, settings);
        int frameNumber = 0;
        do {
            ++frameNumber;
            if (!writer.WriteFrame(frame.pixels.data(), frame.Stride())) {
                Fail(outputPath + ": cannot write frame " + std::to_string(frameNumber));
                return kExitFailed;
            }
            progress.FrameDone();
        } while (source.Next(frame));
        writer.Finalize();
        if (writer.WasError()) {
            Fail(outputPath + ": cannot finish the GIF (is the disk full?)");
            return kExitFailed;
        }
    }
    if (!output.Commit()) {
        Fail(output.Error());
        return kExitFailed;
    }
    std::error_code ignored;
    progress.Finish(outputPath, std::filesystem::file_size(outputPath, ignored));
    return 0;
}

bool ParseSize(const std::string& text, int& width, int& height) {
    char x = 0;
    char rest = 0;
    return std::sscanf(text.c_str(), "%d%c%d%c", &width, &x, &height, &rest) == 3 &&
           (x == 'x' || x == 'X') && width >= 1 && height >= 1 && width <= 65535 && height <= 65535;
}

// One given: the other follows the aspect ratio.
void ResolveScale(int inWidth, int inHeight, int& width, int& height) {
    if (width > 0 && height <= 0) {
        height = std::max(1, static_cast<int>(std::lround(double(inHeight) * width / inWidth)));
    } else if (height > 0 && width <= 0) {
        width = std::max(1, static_cast<int>(std::lround(double(inWidth) * height / inHeight)));
    }
}

void AddWriterOptions(CLI::App& command, WriterSettings& s, Verbosity& v) {
    command.add_option("--fps", s.fps, "Frames per second (default 10)")
        ->check(CLI::PositiveNumber & CLI::Range(0.001, 1000.0));
    command.add_option("--loop", s.loop, "Times to play: 0 for ever (default), 1 once")
        ->check(CLI::Range(0, 65536));
    command.add_flag("--no-delta", s.noDelta, "Write every frame whole, without transparency");
    command.add_flag("--no-dither", s.noDither, "Map colours without error diffusion");
    command.add_option("--dither-strength", s.ditherStrength, "Strength of error diffusion (default 1)")
        ->check(CLI::Range(0.0, 100.0));
    command.add_flag("--global-palette", s.globalPalette, "One palette, from the first frame, for all");
    command.add_flag("--high-fidelity", s.highFidelity,
                     "Exact colours where a frame's changes hold at most 255, true colours elsewhere");
    command.add_flag("--no-skip-similar", s.noSkipSimilar,
                     "Write unchanged frames and whole frames instead of changed rectangles");
    command.add_option("--comment", s.comment, "Closing comment of the file");
    command.add_flag("--no-comment", s.noComment, "Write no closing comment");
    command.add_flag("-q,--quiet", v.quiet, "Print nothing but errors");
    command.add_flag("--progress", v.progress, "Show progress even when standard error is not a terminal");
}

// The library's version text without its "@(#)" marker and the line feed at its end.
std::string LibraryVersion() {
    const std::string text(reinterpret_cast<const char*>(KestroveVersionString));
    return text.substr(4, text.size() - 5);
}

int Run(int argc, char** argv) {
    CLI::App app("Streams frames into an animated GIF.", "kestrove");
    app.require_subcommand(1);
    app.set_version_flag("--version", LibraryVersion());

    WriterSettings settings;
    Verbosity verbosity;
    std::string output;
    int scaleWidth = 0, scaleHeight = 0;

    CLI::App* encode = app.add_subcommand("encode", "Encode PNG files, or raw frames with --raw");
    std::vector<std::string> inputs;
    std::string rawSize, pixFmt = "bgra";
    encode->add_option("-o,--output", output, "The GIF to write")->required();
    encode->add_option("--raw", rawSize, "Read raw frames of WxH pixels from FILE or - (standard input)");
    encode->add_option("--pix-fmt", pixFmt, "Raw pixel format: bgra, bgr24, rgba, rgb24 (default bgra)")
        ->check(CLI::IsMember({"bgra", "bgr24", "rgba", "rgb24"}));
    encode->add_option("--width", scaleWidth, "Scale frames to this width")->check(CLI::Range(1, 65535));
    encode->add_option("--height", scaleHeight, "Scale frames to this height")->check(CLI::Range(1, 65535));
    encode->add_option("inputs", inputs, "PNG frames in order, or the raw stream (- for standard input)");
    AddWriterOptions(*encode, settings, verbosity);

    CLI::App* demo = app.add_subcommand("demo", "Write the built-in demo animation");
    std::string demoOutput = "demo.gif";
    demo->add_option("-o,--output", demoOutput, "The GIF to write (default demo.gif)");
    AddWriterOptions(*demo, settings, verbosity);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    const CLI::App* command = encode->parsed() ? encode : demo;
    settings.commentGiven = command->count("--comment") > 0;

    std::unique_ptr<FrameSource> source;
    if (demo->parsed()) {
        output = demoOutput;
        if (demo->count("--fps") == 0) settings.fps = 20.0;
        source = MakeDemoSource(320, 200, 60);
    } else if (!rawSize.empty()) {
        int width = 0, height = 0;
        RawFormat format;
        if (!ParseSize(rawSize, width, height) || !ParseRawFormat(pixFmt, format)) {
            Fail("--raw takes a size WxH from 1x1 to 65535x65535, not '" + rawSize + "'\nRun with --help for more information.");
            return kExitUsage;
        }
        if (inputs.size() > 1) {
            Fail("--raw reads one stream (a file, or - for standard input)\nRun with --help for more information.");
            return kExitUsage;
        }
        source = MakeRawSource(inputs.empty() ? "-" : inputs[0], width, height, format);
        if (scaleWidth > 0 || scaleHeight > 0) {
            ResolveScale(width, height, scaleWidth, scaleHeight);
            source = MakeScaledSource(std::move(source), scaleWidth, scaleHeight);
        }
    } else {
        if (inputs.empty()) {
            Fail("no input frames: give PNG files, or --raw WxH with a stream\nRun with --help for more information.");
            return kExitUsage;
        }
        source = MakePngSource(inputs);
        if (scaleWidth > 0 || scaleHeight > 0) {
            // The first frame's size decides the other side.
            Frame first;
            std::unique_ptr<FrameSource> probe = MakePngSource({inputs[0]});
            probe->Next(first);
            ResolveScale(first.width, first.height, scaleWidth, scaleHeight);
            source = MakeScaledSource(std::move(source), scaleWidth, scaleHeight);
        }
    }
    source = MakePrefetchingSource(std::move(source));
    return Encode(*source, output, settings, verbosity);
}

} // namespace

int main(int argc, char** argv) {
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
