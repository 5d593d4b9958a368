// The checks of the tool's numeric options and of the scaled frame size.

#include "cli/Options.h"

#include "Limits.h"
#include "cli/Numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace kestrove_tool {

namespace {
std::string SizeText(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The most --threads may ask for; the default stays at or below the smaller limit that follows.
constexpr int kMaxThreads = 64;
// Frames in flight cost memory, and past four threads the file's one writer and giflib's
// compression of each frame leave little to gain.
constexpr unsigned kDefaultMostThreads = 4;

// hardware_concurrency() may give 0 when the number of cores is not known; the clamp makes that 1,
// and 16 cores become 4.
int DefaultThreads() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kDefaultMostThreads));
}
}  // namespace

// width and height are both request and result: a side of 0 is worked out from the other, so
// 1920x1080 at width 480 gives 1080 * 480 / 1920 = 270. At least one side must be given, since two
// zeros fail the range test. The input sides must be above 0, as they are divisors.
std::optional<std::string> ResolveScale(int inWidth, int inHeight, int bytesPerPixel, int& width,
                                        int& height) {
    double w = width, h = height;
    // The product is taken in double, where it cannot overflow an int. A very flat frame may round
    // to 0 (1000x1 at width 100 gives 0.1), so the side is kept at 1 or more.
    if (width > 0 && height <= 0) h = std::max(1.0, std::round(double(inHeight) * width / inWidth));
    if (height > 0 && width <= 0) w = std::max(1.0, std::round(double(inWidth) * height / inHeight));
    const std::string scaled = "scaling " + SizeText(inWidth, inHeight) + " frames";
    // Tested while still double, because a huge side would not fit the int it is cast to below.
    if (!(w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide)) {
        return scaled + " gives " + std::to_string(static_cast<uint64_t>(w)) + "x" +
               std::to_string(static_cast<uint64_t>(h)) + ", beyond the 65535 a side a GIF holds";
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    // The memory check needs the final size, so width and height have already been replaced when
    // it refuses.
    if (const std::optional<std::string> tooLarge = FrameTooLarge(width, height, bytesPerPixel)) {
        return scaled + ": " + *tooLarge;
    }
    return std::nullopt;
}

// An option left empty keeps what s already holds, so a caller's own default (the demo's 20 fps)
// must be set before this call. The first bad option ends the checks, with the earlier ones
// already stored in s.
std::optional<std::string> CheckWriterNumbers(const NumberOptions& given, WriterSettings& s) {
    if (!given.fps.empty()) {
        const std::optional<double> fps = ParseRate(given.fps);
        if (!fps || *fps < 0.001 || *fps > 1000) {
            return "--fps takes frames per second from 0.001 to 1000 (30, 29.97 or 30000/1001), not '" +
                   given.fps + "'";
        }
        s.fps = *fps;
    }
    if (!given.speed.empty()) {
        const std::optional<double> speed = ParseRate(given.speed);
        if (!speed || *speed < 0.01 || *speed > 100) {
            return "--speed takes how many times faster to play, from 0.01 to 100 (2, 0.5 or 1/3), not '" +
                   given.speed + "'";
        }
        s.speed = *speed;
    }
    if (!given.loop.empty()) {
        const std::optional<int64_t> loop = ParseWhole(given.loop);
        // No lower bound is tested, as ParseWhole gives no negative number.
        if (!loop || *loop > 65536) return "--loop takes a count from 0 to 65536, not '" + given.loop + "'";
        s.loop = static_cast<int>(*loop);
    }
    if (!given.quality.empty()) {
        const std::optional<int64_t> quality = ParseWhole(given.quality);
        if (!quality || *quality < 1 || *quality > 100) {
            return "--quality takes a number from 1 to 100, not '" + given.quality + "'";
        }
        s.quality = static_cast<int>(*quality);
    }
    if (!given.maxSize.empty()) {
        const std::optional<uint64_t> bytes = ParseByteSize(given.maxSize);
        // Zero must be refused because a maxSize of 0 means no limit. This also catches 0.5, which
        // ParseByteSize rounds down to 0.
        if (!bytes || *bytes == 0) {
            return "--max-size takes a size in bytes, as 10M, 9.5MB, 500k or 10MiB, not '" + given.maxSize + "'";
        }
        s.maxSize = *bytes;
    }
    // Unlike the other settings, threads is replaced even when the option is not given.
    s.threads = DefaultThreads();
    if (!given.threads.empty()) {
        const std::optional<int64_t> threads = ParseWhole(given.threads);
        if (!threads || *threads < 1 || *threads > kMaxThreads) {
            return "--threads takes a count from 1 to " + std::to_string(kMaxThreads) + ", not '" +
                   given.threads + "'";
        }
        s.threads = static_cast<int>(*threads);
    }
    if (!given.ditherStrength.empty()) {
        const std::optional<double> strength = ParseReal(given.ditherStrength);
        if (!strength || *strength > 100)
            return "--dither-strength takes a number from 0 to 100, not '" + given.ditherStrength + "'";
        s.ditherStrength = *strength;
    }
    return std::nullopt;
}

// A side not given is left untouched, so the caller must set both to 0 beforehand for ResolveScale
// to see which one is missing.
std::optional<std::string> CheckScaleNumbers(const NumberOptions& given, int& width, int& height) {
    const auto side = [](const std::string& text, const char* name, int& out) -> std::optional<std::string> {
        if (text.empty()) return std::nullopt;
        const std::optional<int64_t> value = ParseWhole(text);
        if (!value || *value < 1 || *value > kMaxSide) {
            return std::string(name) + " takes a size from 1 to 65535, not '" + text + "'";
        }
        out = static_cast<int>(*value);
        return std::nullopt;
    };
    if (auto e = side(given.width, "--width", width)) return e;
    return side(given.height, "--height", height);
}

namespace {

// The whole numbers of text split at the separators, each from 0 to 65535; empty when it is not
// that.
std::vector<int> Numbers(const std::string& text, const std::string& separators) {
    std::vector<int> numbers;
    size_t at = 0;
    // One round more than there are separators: the last number runs to the end of the text. With
    // "x++", 640x360+10+20 gives 640, 360, 10 and 20. A result therefore has one number more than
    // separators, or is empty, which lets the caller index it without further checks.
    for (size_t k = 0; k <= separators.size(); ++k) {
        const size_t end = k < separators.size() ? text.find(separators[k], at) : text.size();
        if (end == std::string::npos) return {};
        const std::optional<int64_t> value = ParseWhole(text.substr(at, end - at));
        if (!value || *value < 0 || *value > kMaxSide) return {};
        numbers.push_back(static_cast<int>(*value));
        at = end + 1;
    }
    return numbers;
}

}  // namespace

std::optional<std::string> CheckCropGeometry(const NumberOptions& given, bool& cropped, int& width, int& height,
                                             int& x, int& y) {
    cropped = !given.crop.empty();
    if (!cropped) return std::nullopt;
    const std::string& text = given.crop;
    std::vector<int> n;
    // A text fits at most one of these forms, since a separator left inside a piece makes
    // ParseWhole refuse it: 640x360+10+20 fails as "x" because 360+10+20 is no number.
    for (const char* separators : {"x++", "x", ":::", ":"}) {
        n = Numbers(text, separators);
        if (n.empty()) continue;
        const bool centred = std::string(separators) == ":";
        width = n[0];
        height = n[1];
        // Two numbers carry no position: 640x360 starts at the top left (0, 0), while 640:360 gets
        // -1, which PlaceCrop turns into the centred place.
        x = n.size() > 2 ? n[2] : centred ? -1 : 0;
        y = n.size() > 2 ? n[3] : centred ? -1 : 0;
        break;
    }
    // width and height are read only when a form matched and so set them; n is tested first for
    // that reason.
    if (n.empty() || width < 1 || height < 1) {
        return "--crop takes WxH+X+Y (or W:H:X:Y, as ffmpeg writes it), sides from 1, not '" + text + "'";
    }
    return std::nullopt;
}

// A centred 640 wide crop of a 1920 wide frame starts at (1920 - 640) / 2 = 640; an odd remainder
// rounds down.
std::optional<std::string> PlaceCrop(int frameWidth, int frameHeight, int width, int height, int x, int y,
                                     int& placedX, int& placedY) {
    placedX = x >= 0 ? x : (frameWidth - width) / 2;
    placedY = y >= 0 ? y : (frameHeight - height) / 2;
    // Both ends need testing. A centred crop of 101 in a frame of 100 gives -1 / 2 = 0, which is
    // not negative, and only the far edge, 101 > 100, refuses it. The sums are in int64_t so that
    // a large offset cannot overflow.
    if (placedX < 0 || placedY < 0 || int64_t{placedX} + width > frameWidth ||
        int64_t{placedY} + height > frameHeight) {
        return "--crop " + std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(placedX) +
               "+" + std::to_string(placedY) + " reaches outside the " + std::to_string(frameWidth) + "x" +
               std::to_string(frameHeight) + " frame";
    }
    return std::nullopt;
}

std::optional<std::string> CheckTimeNumbers(const TimeOptions& given, double& start, double& duration) {
    const auto parse = [](const std::string& option, const std::string& text, double& seconds,
                          bool zeroAllowed) -> std::optional<std::string> {
        const std::optional<double> time = ParseTime(text);
        // ParseTime lets up to 1000000 hours through, 3.6e9 seconds, so the limit of 1e9 is needed
        // here as well.
        if (!time || *time > 1e9 || (!zeroAllowed && *time <= 0)) {
            return option + " takes a time in seconds (12.5) or as hh:mm:ss.ms (00:01:02.5), not '" + text +
                   "'";
        }
        seconds = *time;
        return std::nullopt;
    };
    // The defaults are set here whatever the caller passed in. As a duration of 0 is refused, -1
    // cannot be mistaken for a time that was given.
    start = 0;
    duration = -1;
    if (!given.start.empty()) {
        if (auto e = parse("--start", given.start, start, true)) return e;
    }
    if (!given.duration.empty()) {
        if (auto e = parse("--duration", given.duration, duration, false)) return e;
    }
    return std::nullopt;
}

}  // namespace kestrove_tool
