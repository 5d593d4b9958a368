#include "PaletteReuse.h"

#include "ChangeSummary.h"
#include "Diffusion.h"

#include <cstring>

namespace Kestrove {

namespace {

// One changed pixel in this many is measured: enough for a steady figure on a small frame, and
// cheap on the thread that holds the frames in order.
constexpr int kSampleEvery = 16;
// The kept palette serves a frame while its error stays within this share above its error on
// the frame it was built for; past it the colours have moved, and a palette is built afresh.
constexpr double kMostErrorGrowth = 0.10;
// And while this share of the changed pixels, at least, keep the colour of their previous
// colour: in a pan with grain almost none do (1 to 2 %), and a kept palette only makes the file
// larger; in a zoom over a photograph 6 to 35 % do.
constexpr double kLeastStableShare = 0.04;

// The frame's rows, its changes against previous (all of it when null), for a palette's build,
// which writes no index: every row shares the one scratch row.
ConversionRows RowsOf(const GifBitmap& frame, const GifBitmap* previous,
                      std::vector<unsigned char>& scratch) {
    scratch.resize(static_cast<size_t>(frame.Width()));
    return ConversionRows{frame.Width(),
                          frame.Height(),
                          frame.Buf(),
                          frame.Stride(),
                          frame.BytesPerPixel(),
                          previous != nullptr ? previous->Buf() : nullptr,
                          previous != nullptr ? previous->Stride() : 0,
                          scratch.data(),
                          0};
}

}  // namespace

PaletteReuse::PaletteReuse() = default;
PaletteReuse::~PaletteReuse() = default;

void PaletteReuse::Forget() { _Kept.clear(); }

const std::vector<BGRA>* PaletteReuse::Choose(const GifBitmap& frame, const GifBitmap* previous,
                                              int cutColors) {
    if (previous == nullptr) {
        Forget();
        Keep(frame, nullptr, cutColors);
        return nullptr;
    }
    // A screen's frame is shown exactly in its own colours, and a fade's colours all move.
    const ChangeSummary changes = SummarizeChanges(frame, *previous);
    if (changes.fewColours || changes.drifts) return nullptr;
    if (_Kept.empty() || cutColors != _KeptCutColors) {
        Keep(frame, previous, cutColors);
        return nullptr;
    }
    // A frame that builds its own palette has its colours shown from then on: the frames after
    // it keep that palette, not an older one.
    const Fit fit = Measure(frame, previous);
    if (fit.error > _KeptError * (1 + kMostErrorGrowth) || fit.stable < kLeastStableShare) {
        Keep(frame, previous, cutColors);
        return nullptr;
    }
    return &_Kept;
}

// The palette the frame's own build gives becomes the one kept; a frame of 255 colours or fewer
// keeps none, since its palette holds just its colours.
void PaletteReuse::Keep(const GifBitmap& frame, const GifBitmap* previous, int cutColors) {
    if (_Builder == nullptr) _Builder = std::make_unique<HighFidelityPalette>();
    std::vector<unsigned char> scratch;
    _Builder->Build(RowsOf(frame, previous, scratch), cutColors);
    _KeptCutColors = cutColors;
    if (_Builder->Exact()) {
        _Kept.clear();
        return;
    }
    _Kept = _Builder->Colors();
    _Nearest.Index(_Kept);
    _KeptError = Measure(frame, previous).error;
}

PaletteReuse::Fit PaletteReuse::Measure(const GifBitmap& frame, const GifBitmap* previous) const {
    const int bytes = frame.BytesPerPixel();
    double distance = 0;
    int64_t sampled = 0, stable = 0, changed = 0;
    for (int y = 0; y < frame.Height(); ++y) {
        const unsigned char* now = frame.BufAt(0, y);
        const unsigned char* before = previous != nullptr ? previous->BufAt(0, y) : nullptr;
        for (int x = 0; x < frame.Width(); ++x, now += bytes) {
            const unsigned char* was =
                before != nullptr ? before + static_cast<ptrdiff_t>(x) * bytes : nullptr;
            if (was != nullptr && std::memcmp(now, was, 3) == 0) continue;
            if (changed++ % kSampleEvery != 0) continue;
            const int nearest = _Nearest.Nearest(now[2], now[1], now[0]);
            distance += ColorDistance(now[2], now[1], now[0], _Kept[nearest]);
            ++sampled;
            if (was != nullptr && _Nearest.Nearest(was[2], was[1], was[0], nearest) == nearest) ++stable;
        }
    }
    if (sampled == 0) return Fit{};
    return Fit{distance / static_cast<double>(sampled),
               static_cast<double>(stable) / static_cast<double>(sampled)};
}

}  // namespace Kestrove
