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

// A pass at settings: whether its GIF fits, said in a line unless quiet; false with status set
// when the pass failed. The first pass reads first, each later one a source from again().
class SizePasses {
public:
    SizePasses(FrameSource& first, const std::function<std::unique_ptr<FrameSource>()>& again,
               const Verbosity& verbosity, const InputPolicy& policy, int& status)
        : _First(first), _Again(again), _Verbosity(verbosity), _Policy(policy), _Status(status) {}

    bool Fits(const WriterSettings& trying, const std::string& what, bool& failed) {
        std::unique_ptr<FrameSource> made;
        if (_FirstUsed) made = _Again();
        _FirstUsed = true;
        _Status = MeasureGif(made ? *made : _First, trying, _Policy, _Bytes, _Frames);
        if (_Status == 0 && InterruptAsked()) {
            Fail("interrupted before a quality for --max-size was found; nothing written");
            _Status = 128 + SIGINT;
        }
        failed = _Status != 0;
        const bool fit = !failed && _Bytes <= trying.maxSize;
        if (!failed && !_Verbosity.quiet) {
            std::fprintf(stderr, "kestrove: %s: %s, %s\n", what.c_str(), Bytes(_Bytes).c_str(),
                         fit ? "within --max-size" : "over --max-size");
        }
        return fit;
    }
    // Of the last pass.
    unsigned long long LastBytes() const { return _Bytes; }
    int64_t LastFrames() const { return _Frames; }

private:
    FrameSource& _First;
    const std::function<std::unique_ptr<FrameSource>()>& _Again;
    const Verbosity& _Verbosity;
    const InputPolicy& _Policy;
    int& _Status;
    bool _FirstUsed = false;
    unsigned long long _Bytes = 0;
    int64_t _Frames = 0;
};

// Within 10 % below the target: close enough to stop looking.
bool CloseBelow(unsigned long long bytes, unsigned long long target) { return bytes >= target - target / 10; }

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

// quality fits in fitBytes and quality + 1 does not: the fewest frames at quality, the first
// ones, with the rest at quality + 1 (as if each frame more at quality gave a smaller file), when
// the file at quality lies more than 10 % below the target. Stops at the first that lands within
// 10 %.
std::optional<QualityBlend> BlendThatFits(SizePasses& passes, const WriterSettings& settings, int quality,
                                          unsigned long long fitBytes, int64_t frames, bool& failed) {
    QualityBlend best{quality, -1};
    if (frames < 2 || CloseBelow(fitBytes, settings.maxSize)) return best;
    int64_t over = 0, within = frames;  // frames at quality
    while (within - over > 1) {
        const int64_t middle = over + (within - over) / 2;
        if (passes.Fits(Blend(settings, quality, middle), BlendName(quality, middle), failed)) {
            within = middle;
            best.higherFrom = middle;
            if (CloseBelow(passes.LastBytes(), settings.maxSize)) break;
        } else {
            if (failed) return std::nullopt;
            over = middle;
        }
    }
    return best;
}

}  // namespace

std::optional<QualityBlend> QualityThatFits(FrameSource& first,
                                            const std::function<std::unique_ptr<FrameSource>()>& again,
                                            const WriterSettings& settings, const Verbosity& verbosity,
                                            const InputPolicy& policy, int& status) {
    const std::vector<int> qualities = QualitiesToTry(settings.quality);
    SizePasses passes(first, again, verbosity, policy, status);
    const auto fits = [&](size_t i, bool& failed) {
        return passes.Fits(Blend(settings, qualities[i], -1), "quality " + std::to_string(qualities[i]),
                           failed);
    };
    bool failed = false;
    if (fits(0, failed)) return QualityBlend{qualities[0], -1};
    if (failed) return std::nullopt;
    const int64_t frames = passes.LastFrames();
    const size_t last = qualities.size() - 1;
    if (last == 0 || !fits(last, failed)) {
        if (!failed) {
            Fail("no quality makes the GIF " + Bytes(settings.maxSize) + " or smaller (quality " +
                 std::to_string(qualities[last]) +
                 " is over; a smaller --width or --fps makes it smaller); "
                 "nothing written");
            status = kExitFailed;
        }
        return std::nullopt;
    }
    // qualities[last] fits and qualities[0] does not: the first that fits lies between.
    size_t over = 0, within = last;
    unsigned long long withinBytes = passes.LastBytes();
    while (within - over > 1) {
        const size_t middle = over + (within - over) / 2;
        if (fits(middle, failed)) {
            within = middle;
            withinBytes = passes.LastBytes();
        } else {
            if (failed) return std::nullopt;
            over = middle;
        }
    }
    return BlendThatFits(passes, settings, qualities[within], withinBytes, frames, failed);
}

}  // namespace kestrove_tool
