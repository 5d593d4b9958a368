#include "ChangeSummary.h"

#include "ColorCounts.h"
#include "ColorKey.h"
#include "Drift.h"

#include <cstring>

namespace Kestrove {

ChangeSummary SummarizeChanges(const GifBitmap& frame, const GifBitmap& previous) {
    constexpr int kExactColours = 255;
    DriftSums sums;
    ColorCounts colours;
    ChangeSummary summary;
    const int bytes = frame.BytesPerPixel();
    uint32_t last = 0xFFFFFFFFu;
    for (int y = 0; y < frame.Height(); ++y) {
        const unsigned char* now = frame.BufAt(0, y);
        const unsigned char* before = previous.BufAt(0, y);
        for (int x = 0; x < frame.Width(); ++x, now += bytes, before += bytes) {
            if (std::memcmp(now, before, 3) == 0) continue;
            sums.Add(now[0] - before[0], now[1] - before[1], now[2] - before[2]);
            const uint32_t key = ColorKey(now);
            if (!summary.fewColours || key == last) continue;
            last = key;
            summary.fewColours = colours.Add(key, kExactColours) >= 0;
        }
    }
    summary.drifts = sums.Drifts();
    return summary;
}

}  // namespace Kestrove
