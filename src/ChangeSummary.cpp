/*
 * Compares two frames in one pass and gathers, from the pixels that differ, the largest channel
 * gap, the signed differences for the drift test and the distinct new colours. Held pixels feed
 * the gap and the colours but not the drift sums. The drift verdict waits until after the loop, as
 * it needs the totals of both kinds of change.
 */
#include "ChangeSummary.h"

#include "ColorCounts.h"
#include "ColorKey.h"
#include "Drift.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Kestrove {

namespace {

// Changes of fewer pixels than a sixteenth of the frame, beside held pixels catching up, do not
// make a fade.
constexpr int64_t kFewestDriftingShare = 16;

}  // namespace

ChangeSummary SummarizeChanges(const GifBitmap& frame, const GifBitmap& previous,
                               const unsigned char* heldBefore) {
    constexpr int kExactColours = 255;
    DriftSums sums;
    ColorCounts colours;
    ChangeSummary summary;
    const int bytes = frame.BytesPerPixel();
    uint32_t last = 0xFFFFFFFFu;
    int64_t ownChanges = 0, catchingUp = 0;
    for (int y = 0; y < frame.Height(); ++y) {
        const unsigned char* now = frame.BufAt(0, y);
        const unsigned char* before = previous.BufAt(0, y);
        // One byte a pixel, in rows packed at the frame's width without padding.
        const unsigned char* held =
            heldBefore != nullptr ? heldBefore + static_cast<size_t>(y) * frame.Width() : nullptr;
        for (int x = 0; x < frame.Width(); ++x, now += bytes, before += bytes) {
            if (std::memcmp(now, before, 3) == 0) continue;
            const int blue = now[0] - before[0], green = now[1] - before[1], red = now[2] - before[2];
            summary.largestGap =
                std::max({summary.largestGap, std::abs(blue), std::abs(green), std::abs(red)});
            if (held != nullptr && held[x] != 0) {
                ++catchingUp;
            } else {
                ++ownChanges;
                sums.Add(blue, green, red);
            }
            const uint32_t key = ColorKey(now);
            // A run of one colour is looked up once, and counting stops for good when a 256th
            // distinct colour makes Add return -1.
            if (!summary.fewColours || key == last) continue;
            last = key;
            summary.fewColours = colours.Add(key, kExactColours) >= 0;
        }
    }
    const int64_t pixels = int64_t{frame.Width()} * frame.Height();
    // In a frame of 1600 pixels, once a held pixel has changed, 100 other changes are needed: 100
    // * 16 reaches 1600.
    summary.drifts = sums.Drifts() && (catchingUp == 0 || ownChanges * kFewestDriftingShare >= pixels);
    return summary;
}

}  // namespace Kestrove
