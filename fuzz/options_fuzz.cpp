// The tool's numeric and time options and scaled sizes from arbitrary text: each is either refused with
// a message or gives values in range, and a scaled size that is accepted fits a GIF frame and
// the tool's memory limit.

#include "Limits.h"
#include "cli/Numbers.h"
#include "cli/Options.h"

#include "FuzzInput.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Cuts the input into option texts and frame sizes, runs the tool's parsers on them, and aborts
// when an accepted value lies out of range. The Check functions, PlaceCrop and ResolveScale return
// something true on refusal, so results are examined only behind a negation; ParseSize is the
// other way round and returns true on success. Everything is drawn from one FuzzInput in sequence,
// so each read shifts what later ones see.
std::string Text(FuzzInput& in) {
    // Length bytes 30, 0, 0 give 30 % 25 = 5 characters; a drained input gives an empty text.
    std::string text(static_cast<size_t>(in.Int(0, 24)), '\0');
    for (char& c : text) c = static_cast<char>(in.Byte());
    return text;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrove_tool;
    FuzzInput in(data, size);
    // Braces evaluate left to right, so a given input fills the same fields on every run.
    NumberOptions given{Text(in), Text(in), Text(in), Text(in), Text(in),
                        Text(in), Text(in), Text(in), Text(in), Text(in)};
    WriterSettings settings;
    if (!CheckWriterNumbers(given, settings)) {
        Check(std::isfinite(settings.fps) && settings.fps >= 0.001 && settings.fps <= 1000);
        Check(settings.loop >= 0 && settings.loop <= 65536);
        Check(settings.threads >= 1 && settings.threads <= 64);
        Check(std::isfinite(settings.ditherStrength) && settings.ditherStrength >= 0 &&
              settings.ditherStrength <= 100);
        Check(std::isfinite(settings.speed) && settings.speed >= 0.01 && settings.speed <= 100);
        Check(settings.quality >= 1 && settings.quality <= 100);
        Check(given.maxSize.empty() ? settings.maxSize == 0 : settings.maxSize >= 1);
    }
    int64_t w = 0, h = 0;
    if (ParseSize(Text(in), w, h)) Check(w >= 0 && h >= 0);
    const TimeOptions times{Text(in), Text(in)};
    double start = 0, duration = 0;
    if (!CheckTimeNumbers(times, start, duration)) {
        Check(std::isfinite(start) && start >= 0 && start <= 1e9);
        // -1 stands for no duration given, so an explicit zero has to be refused.
        Check(times.duration.empty() ? duration == -1
                                     : std::isfinite(duration) && duration > 0 && duration <= 1e9);
    }
    bool cropped = false;
    int cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    if (!CheckCropGeometry(given, cropped, cropWidth, cropHeight, cropX, cropY) && cropped) {
        Check(cropWidth >= 1 && cropWidth <= kMaxSide && cropHeight >= 1 && cropHeight <= kMaxSide);
        // An offset of -1 may pass here, but PlaceCrop must still turn it into a position inside
        // the frame.
        Check(cropX >= -1 && cropX <= kMaxSide && cropY >= -1 && cropY <= kMaxSide);
        const int frameWidth = in.Int(1, 65535), frameHeight = in.Int(1, 65535);
        int x = 0, y = 0;
        if (!PlaceCrop(frameWidth, frameHeight, cropWidth, cropHeight, cropX, cropY, x, y)) {
            // Widened first, so a huge x fails the comparison instead of overflowing int.
            Check(x >= 0 && y >= 0 && int64_t{x} + cropWidth <= frameWidth && int64_t{y} + cropHeight <= frameHeight);
        }
    }
    int width = 0, height = 0;
    if (CheckScaleNumbers(given, width, height)) return 0;
    Check(width >= 0 && width <= kMaxSide && height >= 0 && height <= kMaxSide);
    // With just one side zero the run goes on, and ResolveScale must make that side at least 1.
    if (width == 0 && height == 0) return 0;
    const int inWidth = in.Int(1, 65535), inHeight = in.Int(1, 65535), bpp = in.Byte() & 1 ? 4 : 3;
    if (!ResolveScale(inWidth, inHeight, bpp, width, height)) {
        Check(width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide);
        Check(static_cast<int64_t>(width) * height * bpp <= kMaxFrameBytes);
    }
    return 0;
}
