#ifndef KESTROVE_TOOL_SIZETARGET_H
#define KESTROVE_TOOL_SIZETARGET_H

// --max-size: the quality whose GIF fits, found by encoding the input again and again into
// nothing and measuring each GIF; the GIF itself is then written once, at that quality.

#include "Encode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrove_tool {

// Why the input cannot be read once for each pass, or nothing: standard input, and a video or
// raw input that is not a regular file (a pipe), are read only once.
std::optional<std::string> CheckReadableTwice(bool readsStandardInput, bool streamInput,
                                              const std::vector<std::string>& inputs);

// The qualities that may be tried, best first: from settings' quality down to 1, each holding a
// little more than the one before (PixelHold::LevelsAt).
std::vector<int> QualitiesToTry(int highest);

// A quality for --max-size, its frames from higherFrom on (the first is 0) one quality higher;
// -1: none.
struct QualityBlend {
    int quality;
    int64_t higherFrom;
};

// The highest quality of QualitiesToTry(settings.quality) whose GIF is at most settings.maxSize
// bytes, searched as if smaller qualities gave smaller files: first source, then again() for
// each further pass. When that GIF lies more than 10 % below the target and the quality above
// does not fit, as many of the last frames as fit take the quality above (searched the same way,
// until a GIF lands within 10 %). Nothing when none fits or a pass fails, said in a line, with
// the exit status in status.
std::optional<QualityBlend> QualityThatFits(FrameSource& first,
                                            const std::function<std::unique_ptr<FrameSource>()>& again,
                                            const WriterSettings& settings, const Verbosity& verbosity,
                                            const InputPolicy& policy, int& status);

}  // namespace kestrove_tool

#endif
