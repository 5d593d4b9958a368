#include "SizeTarget.h"

#include <csignal>
#include <cstdio>

#include <sys/stat.h>

namespace kestrove_tool {

std::optional<std::string> CheckReadableTwice(bool readsStandardInput, bool streamInput,
                                              const std::vector<std::string>& inputs) {
    if (readsStandardInput) {
        return std::string(
            "--max-size reads the input once for each quality it tries: give a file, not "
            "standard input");
    }
    if (!streamInput) return std::nullopt;
    for (const std::string& input : inputs) {
        struct stat status;
        if (stat(input.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            return "--max-size reads the input once for each quality it tries: '" + input +
                   "' is not a regular file";
        }
    }
    return std::nullopt;
}

std::vector<int> QualitiesToTry(int highest) {
    std::vector<int> qualities;
    for (int q = highest; q >= 1; --q) qualities.push_back(q);
    return qualities;
}

namespace {

std::string Bytes(unsigned long long bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The passes of the search: each encodes the input into nothing at some settings and says in a
// line (unless quiet) whether its GIF fits. The first reads first, each later one a source from
// again(); a pass that fails sets status and does not fit.
class SizePasses {
public:
    SizePasses(FrameSource& first, const std::function<std::unique_ptr<FrameSource>()>& again,
               const Verbosity& verbosity, const InputPolicy& policy, int& status)
        : _First(first), _Again(again), _Verbosity(verbosity), _Policy(policy), _Status(status) {}

    bool Fits(const WriterSettings& trying, const std::string& what) {
        std::unique_ptr<FrameSource> made;
        if (_FirstUsed) made = _Again();
        _FirstUsed = true;
        unsigned long long bytes = 0;
        _Status = MeasureGif(made ? *made : _First, trying, _Policy, bytes, _Frames);
        if (_Status == 0 && InterruptAsked()) {
            Fail("interrupted before a quality for --max-size was found; nothing written");
            _Status = 128 + SIGINT;
        }
        if (Failed()) return false;
        const bool fit = bytes <= trying.maxSize;
        if (fit) _FitBytes = bytes;
        if (!_Verbosity.quiet) {
            std::fprintf(stderr, "kestrove: %s: %s, %s\n", what.c_str(), Bytes(bytes).c_str(),
                         fit ? "within --max-size" : "over --max-size");
        }
        return fit;
    }
    bool Failed() const { return _Status != 0; }
    // The size of the last GIF that fitted, and the frames the last pass read.
    unsigned long long FitBytes() const { return _FitBytes; }
    int64_t Frames() const { return _Frames; }

private:
    FrameSource& _First;
    const std::function<std::unique_ptr<FrameSource>()>& _Again;
    const Verbosity& _Verbosity;
    const InputPolicy& _Policy;
    int& _Status;
    bool _FirstUsed = false;
    unsigned long long _FitBytes = 0;
    int64_t _Frames = 0;
};

// Within 10 % below the target: close enough to stop looking.
bool CloseBelow(unsigned long long bytes, unsigned long long target) { return bytes >= target - target / 10; }

// The smallest n in (over, within] whose pass fits, searched as if every n above one that fits
// fitted too: within's pass fits and over's does not. With closeTo (not 0), the search stops at
// the first GIF that fits within 10 % below it. -1 when a pass failed.
int64_t SmallestThatFits(SizePasses& passes, int64_t over, int64_t within,
                         const std::function<bool(int64_t)>& fits, unsigned long long closeTo) {
    while (within - over > 1) {
        const int64_t middle = over + (within - over) / 2;
        if (fits(middle)) {
            within = middle;
            if (closeTo != 0 && CloseBelow(passes.FitBytes(), closeTo)) break;
        } else {
            if (passes.Failed()) return -1;
            over = middle;
        }
    }
    return within;
}

// settings at quality, its frames from higherFrom on one quality higher (-1: none).
WriterSettings Blend(const WriterSettings& settings, int quality, int64_t higherFrom) {
    WriterSettings blend = settings;
    blend.quality = quality;
    blend.higherQualityFrom = higherFrom;
    return blend;
}

std::string BlendName(int quality, int64_t higherFrom) {
    return "quality " + std::to_string(quality) + ", " + std::to_string(quality + 1) + " from frame " +
           std::to_string(higherFrom + 1);
}

// quality fits, in the last GIF that fitted, and quality + 1 does not: when that GIF lies more
// than 10 % below the target, the fewest frames at quality, the first ones, with the rest at
// quality + 1 (as if each frame more at quality gave a smaller file), stopping at the first that
// lands within 10 %.
std::optional<QualityBlend> BlendThatFits(SizePasses& passes, const WriterSettings& settings, int quality) {
    const int64_t frames = passes.Frames();
    if (frames < 2 || CloseBelow(passes.FitBytes(), settings.maxSize)) return QualityBlend{quality, -1};
    // From 0 frames at quality (all at quality + 1: over) to all of them (within).
    const int64_t atQuality = SmallestThatFits(
        passes, 0, frames,
        [&](int64_t n) { return passes.Fits(Blend(settings, quality, n), BlendName(quality, n)); },
        settings.maxSize);
    if (atQuality < 0) return std::nullopt;
    return QualityBlend{quality, atQuality < frames ? atQuality : -1};
}

}  // namespace

std::optional<QualityBlend> QualityThatFits(FrameSource& first,
                                            const std::function<std::unique_ptr<FrameSource>()>& again,
                                            const WriterSettings& settings, const Verbosity& verbosity,
                                            const InputPolicy& policy, int& status) {
    const std::vector<int> qualities = QualitiesToTry(settings.quality);
    SizePasses passes(first, again, verbosity, policy, status);
    const auto fits = [&](int64_t i) {
        const int quality = qualities[static_cast<size_t>(i)];
        return passes.Fits(Blend(settings, quality, -1), "quality " + std::to_string(quality));
    };
    if (fits(0)) return QualityBlend{qualities[0], -1};
    if (passes.Failed()) return std::nullopt;
    const int64_t last = static_cast<int64_t>(qualities.size()) - 1;
    if (last == 0 || !fits(last)) {
        if (!passes.Failed()) {
            Fail("no quality makes the GIF " + Bytes(settings.maxSize) + " or smaller (quality " +
                 std::to_string(qualities[static_cast<size_t>(last)]) +
                 " is over; a smaller --width or --fps makes it smaller); "
                 "nothing written");
            status = kExitFailed;
        }
        return std::nullopt;
    }
    // qualities[last] fits and qualities[0] does not: the first that fits lies between.
    const int64_t within = SmallestThatFits(passes, 0, last, fits, 0);
    if (within < 0) return std::nullopt;
    return BlendThatFits(passes, settings, qualities[static_cast<size_t>(within)]);
}

}  // namespace kestrove_tool
