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

}  // namespace

std::optional<int> QualityThatFits(FrameSource& first,
                                   const std::function<std::unique_ptr<FrameSource>()>& again,
                                   const WriterSettings& settings, const Verbosity& verbosity,
                                   const InputPolicy& policy, int& status) {
    const std::vector<int> qualities = QualitiesToTry(settings.quality);
    bool firstUsed = false;
    // Whether the GIF at qualities[i] fits; false with status set when the pass failed.
    const auto fits = [&](size_t i, bool& failed) {
        WriterSettings trying = settings;
        trying.quality = qualities[i];
        std::unique_ptr<FrameSource> made;
        if (firstUsed) made = again();
        firstUsed = true;
        unsigned long long bytes = 0;
        status = MeasureGif(made ? *made : first, trying, policy, bytes);
        if (status == 0 && InterruptAsked()) {
            Fail("interrupted before a quality for --max-size was found; nothing written");
            status = 128 + SIGINT;
        }
        failed = status != 0;
        const bool fit = !failed && bytes <= settings.maxSize;
        if (!failed && !verbosity.quiet) {
            std::fprintf(stderr, "kestrove: quality %d: %s, %s\n", qualities[i], Bytes(bytes).c_str(),
                         fit ? "within --max-size" : "over --max-size");
        }
        return fit;
    };
    bool failed = false;
    if (fits(0, failed)) return qualities[0];
    if (failed) return std::nullopt;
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
    while (within - over > 1) {
        const size_t middle = over + (within - over) / 2;
        if (fits(middle, failed)) {
            within = middle;
        } else {
            if (failed) return std::nullopt;
            over = middle;
        }
    }
    return qualities[within];
}

}  // namespace kestrove_tool
