#include "Encode.h"

#include "Limits.h"
#include "ParallelEncoding.h"
#include "Progress.h"

#include <Kestrove/FrameEncoder.h>
#include <Kestrove/PixelHold.h>
#include <Kestrove/Writer.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <fcntl.h>

namespace kestrove_tool {

namespace {

// Pixels already on screen in their colour are left transparent too: the same pictures in a
// smaller file. With delta frames only, and --fast keeps the library's default path.
bool UsesShownTransparency(const WriterSettings& s) { return !s.fast && !s.noDelta; }

// Where the writer may keep a frame's palette for the frames after it: high fidelity (not
// --fast) with shown transparency, on palettes built frame by frame.
bool KeepsPalettes(const WriterSettings& s) { return UsesShownTransparency(s) && !s.globalPalette; }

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
    encoder.SetQuality(s.quality);
}

void ApplySettings(Kestrove::Writer& writer, const WriterSettings& s) {
    ApplyFrameSettings(writer, s);
    if (s.alphaThreshold > 0) writer.SetAlphaThreshold(s.alphaThreshold);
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

}  // namespace

namespace {

void WarnOfHighRates(const WriterSettings& settings, const Verbosity& verbosity) {
    if (settings.fps > kBrowserMaximumFps && !settings.sourceTimes && !verbosity.quiet) {
        std::fprintf(stderr,
                     "kestrove: warning: above %.0f frames per second some delays are shorter than "
                     "2 hundredths, which browsers play as 10 hundredths\n",
                     kBrowserMaximumFps);
    }
}

// The first frame, or false (said in a line) when the source has none.
bool FirstFrame(FrameSource& source, Frame& frame) {
    if (source.Next(frame)) return true;
    // Interrupted before any frame came: nothing to keep, so the run ends by the signal.
    if (InterruptAsked()) raise(SIGINT);
    Fail("no frames to encode");
    return false;
}

// Every frame of the source, the first in frame already, through a writer onto fd; the exit
// status, and the GIF's size in bytesWritten (and the frames read in framesReadOut, when given)
// when it is whole. output, when given, is told to flush as frames are written.
int WriteGif(FrameSource& source, Frame& frame, int fd, const std::string& shownName,
             const WriterSettings& settings, const Verbosity& verbosity, const InputPolicy& policy,
             Progress& progress, const Output* output, unsigned long long& bytesWritten,
             int64_t* framesReadOut = nullptr) {
    Kestrove::Writer writer(Kestrove::FileDescriptor{fd}, frame.width, frame.height, frame.bytesPerPixel, settings.fps,
                            !settings.noSkipSimilar, settings.loop);
    if (writer.WasError()) {
        Fail(shownName + ": cannot write the GIF" + Reason(writer.SystemError()));
        return kExitFailed;
    }
    ApplySettings(writer, settings);
    if (settings.sourceTimes) writer.SetTimescale(kMicrosecondsASecond);
    std::unique_ptr<ParallelEncoding> parallel;
    // Encoders on other threads get frames held already: the writer holds only the frames
    // given to it.
    std::unique_ptr<Kestrove::PixelHold> hold;
    // Kept transparency is the writer's alone: its frames are encoded on this thread.
    const int threads = settings.alphaThreshold > 0 ? 1 : ThreadsWithinBudget(settings.threads, frame, verbosity);
    if (threads > 1) {
        parallel = std::make_unique<ParallelEncoding>(
            writer, threads, frame.width, frame.height, frame.bytesPerPixel, settings.fps,
            !settings.noSkipSimilar, settings.globalPalette, UsesShownTransparency(settings),
            settings.quality,
            [&settings](Kestrove::FrameEncoder& encoder) { ApplyFrameSettings(encoder, settings); });
        hold = std::make_unique<Kestrove::PixelHold>(frame.width, frame.height, frame.bytesPerPixel,
                                                     settings.quality);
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
        if (output != nullptr) output->StartFlush();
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
        if (framesRead == settings.higherQualityFrom) {
            const int higher = settings.quality + 1;
            if (parallel) {
                hold->SetQuality(higher);
                parallel->SetQuality(higher);
            } else {
                writer.SetQuality(higher);
            }
        }
        ++framesRead;
        if (parallel) {
            Kestrove::HeldPalette palette;
            const bool held = KeepsPalettes(settings)
                                  ? hold->Apply(frame.pixels.data(), frame.Stride(), palette)
                                  : hold->Apply(frame.pixels.data(), frame.Stride());
            if (!held || !parallel->Add(std::move(frame), written, std::move(palette))) {
                return cannotWrite();
            }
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
    if (framesReadOut != nullptr) *framesReadOut = framesRead;
    return 0;
}

// The frames of the source, the first in frame already, into the open output, which the GIF
// replaces once it is whole.
int EncodeInto(FrameSource& source, Frame& frame, Output& output, const std::string& outputPath,
               const WriterSettings& settings, const Verbosity& verbosity, const InputPolicy& policy) {
    std::string error;
    Progress progress(verbosity.ShowProgress(), source.TotalFrames(), policy.timed ? settings.fps : 0,
                      !verbosity.quiet);
    unsigned long long bytesWritten = 0;
    const std::string shownName = outputPath == "-" ? "standard output" : outputPath;
    const int status = WriteGif(source, frame, output.WriterDescriptor(), shownName, settings, verbosity, policy,
                                progress, &output, bytesWritten);
    if (status != 0) return status;
    if (!output.Commit(error)) {
        Fail(error);
        return kExitFailed;
    }
    progress.Finish(outputPath, bytesWritten);
    return 0;
}

}  // namespace

int OpenOutput(Output& output, const std::string& outputPath) {
    std::string error;
    const Output::Refusal refusal = output.Open(outputPath, error);
    if (refusal == Output::Refusal::kNone) return 0;
    Fail(error);
    return refusal == Output::Refusal::kUsage ? kExitUsage : kExitFailed;
}

int Encode(FrameSource& source, Output& output, const std::string& outputPath, const WriterSettings& settings,
           const Verbosity& verbosity, const InputPolicy& policy) {
    WarnOfHighRates(settings, verbosity);
    Frame frame;
    if (!FirstFrame(source, frame)) return kExitFailed;
    if (const int refused = OpenOutput(output, outputPath)) return refused;
    return EncodeInto(source, frame, output, outputPath, settings, verbosity, policy);
}

int EncodeOpened(FrameSource& source, Output& output, const std::string& outputPath, const WriterSettings& settings,
                 const Verbosity& verbosity, const InputPolicy& policy) {
    WarnOfHighRates(settings, verbosity);
    Frame frame;
    if (!FirstFrame(source, frame)) return kExitFailed;
    return EncodeInto(source, frame, output, outputPath, settings, verbosity, policy);
}

int MeasureGif(FrameSource& source, const WriterSettings& settings, const InputPolicy& policy,
               unsigned long long& bytes, int64_t& frames) {
    Frame frame;
    if (!FirstFrame(source, frame)) return kExitFailed;
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere < 0) {
        Fail("cannot open /dev/null to measure the GIF" + Reason(errno));
        return kExitFailed;
    }
    Verbosity quiet;
    quiet.quiet = true;
    Progress none(false, 0);
    return WriteGif(source, frame, nowhere, "the measured GIF", settings, quiet, policy, none, nullptr, bytes,
                    &frames);
}

}  // namespace kestrove_tool
