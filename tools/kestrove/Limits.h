#ifndef KESTROVE_TOOL_LIMITS_H
#define KESTROVE_TOOL_LIMITS_H

#include <cstdint>
#include <optional>
#include <string>

namespace kestrove_tool {

constexpr int64_t kMaxSide = 65535;  // what a GIF frame can hold
// The largest frame the tool holds in memory: 16384 x 16384 at 4 bytes a pixel. The writer
// keeps about two more of that size, so a run stays within a few GiB.
constexpr int64_t kMaxFrameBytes = int64_t{1} << 30;
// Above this rate some delays are under 2 hundredths, which browsers play as 10.
constexpr double kBrowserMaximumFps = 50.0;
// The timescale of a video's own frame times.
constexpr unsigned int kMicrosecondsASecond = 1000000;

// Why a frame of this size is refused, or nothing when it fits.
inline std::optional<std::string> FrameTooLarge(int64_t width, int64_t height, int bytesPerPixel) {
    const int64_t bytes = width * height * bytesPerPixel;
    if (bytes <= kMaxFrameBytes) return std::nullopt;
    return "frames of " + std::to_string(width) + "x" + std::to_string(height) + " take " +
           std::to_string(bytes >> 20) + " MiB each, more than the 1024 MiB the tool allows";
}

}  // namespace kestrove_tool

#endif
