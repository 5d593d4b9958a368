// The nearest of a palette's colours, found by walking out in brightness order.

#include "NearestColor.h"

#include <algorithm>
#include <limits>

namespace Kestrove {

// The entries sorted by brightness, r + g + b, let the search stop early: the square of the
// difference in brightness is at most 3 times the distance, so walking out from the query's
// brightness in both directions, no entry past the first too far by brightness alone can be
// nearer. Of equally near entries the lowest index wins, as in a
// search over every entry in index order.
namespace {

int32_t Brightness(int32_t r, int32_t g, int32_t b) { return r + g + b; }

constexpr int32_t kMaxBrightness = 3 * 255;
// Sentinels: too far by brightness to be walked past, too far in colour to be chosen.
constexpr int32_t kFarBrightness = 1 << 20;
constexpr float kFarComponent = 1.0e4f;

bool BeyondReach(int32_t entryBrightness, int32_t queryBrightness, float bestDistance) {
    const double apart = static_cast<double>(entryBrightness) - queryBrightness;
    return apart * apart > 3.0 * static_cast<double>(bestDistance);
}

}  // namespace

void NearestColor::Index(const std::vector<BGRA>& colors) {
    _Colors = colors;
    SortByBrightness();
    MeasureIsolation();
}

// Each entry's distance to its nearest neighbour in the palette. A colour less than half that
// far from the entry (a quarter in squared distance) is strictly nearer to it than to any other
// entry: a hint that close needs no search. Each entry walks out from its place in brightness
// order, as a search does, so only entries of about its brightness are measured.
void NearestColor::MeasureIsolation() {
    const ByBrightness& sorted = _ByBrightness;
    const size_t first = kLanes, end = kLanes + _Colors.size();
    _Isolation.resize(_Colors.size());
    for (size_t at = first; at < end; ++at) {
        const BGRA& c = _Colors[static_cast<size_t>(sorted.index[at])];
        const int32_t brightness = sorted.brightness[at];
        int32_t nearest = std::numeric_limits<int32_t>::max();
        const auto measure = [&](size_t other) {
            if (BeyondReach(sorted.brightness[other], brightness, static_cast<float>(nearest))) return false;
            nearest =
                std::min(nearest, ColorDistance(c.r, c.g, c.b, _Colors[static_cast<size_t>(sorted.index[other])]));
            return true;
        };
        for (size_t up = at + 1; up < end && measure(up); ++up) {
        }
        for (size_t down = at; down > first && measure(down - 1); --down) {
        }
        _Isolation[static_cast<size_t>(sorted.index[at])] = nearest;
    }
}

void NearestColor::SortByBrightness() {
    std::vector<int> order(_Colors.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    const auto brightnessOf = [this](int i) { return Brightness(_Colors[i].r, _Colors[i].g, _Colors[i].b); };
    std::sort(order.begin(), order.end(), [&](int x, int y) {
        const int32_t bx = brightnessOf(x), by = brightnessOf(y);
        return bx != by ? bx < by : x < y;
    });

    ByBrightness& sorted = _ByBrightness;
    const size_t size = order.size() + 2 * kLanes;
    sorted.r.assign(size, kFarComponent);
    sorted.g.assign(size, kFarComponent);
    sorted.b.assign(size, kFarComponent);
    sorted.index.assign(size, 0.0f);
    sorted.brightness.assign(size, kFarBrightness);
    sorted.positionOf.resize(order.size());
    std::fill(sorted.brightness.begin(), sorted.brightness.begin() + kLanes, -kFarBrightness);
    for (size_t k = 0; k < order.size(); ++k) {
        const BGRA& c = _Colors[order[k]];
        const size_t at = kLanes + k;
        sorted.r[at] = c.r;
        sorted.g[at] = c.g;
        sorted.b[at] = c.b;
        sorted.index[at] = static_cast<float>(order[k]);
        sorted.positionOf[order[k]] = static_cast<uint16_t>(at);
        sorted.brightness[at] = brightnessOf(order[k]);
    }
    sorted.firstAtLeast.resize(kMaxBrightness + 1);
    size_t at = kLanes;
    for (int32_t v = 0; v <= kMaxBrightness; ++v) {
        while (at < kLanes + order.size() && sorted.brightness[at] < v) ++at;
        sorted.firstAtLeast[v] = static_cast<uint16_t>(at);
    }
}

// Distances are whole numbers below 2^24, so floats hold them exactly; the blocks of lanes are
// written as plain loops for the compiler to turn into vector instructions.
int NearestColor::Nearest(int32_t r, int32_t g, int32_t b, int hint) const {
    if (hint < 0) return Search<false>(r, g, b, -1, std::numeric_limits<float>::max(), nullptr, 0.0f);
    // A likely answer bounds the search from the start, or ends it.
    const int32_t distance = ColorDistance(r, g, b, _Colors[hint]);
    if (4 * int64_t{distance} < _Isolation[hint]) return hint;
    return Search<false>(r, g, b, hint, static_cast<float>(distance), nullptr, 0.0f);
}

// The entry of least distance plus cost, costs given in search order (InSearchOrder), cheapest
// the least of them.
int NearestColor::NearestAtCost(int32_t r, int32_t g, int32_t b, int hint, const float* costs,
                                       float cheapest) const {
    const int32_t distance = ColorDistance(r, g, b, _Colors[hint]);
    const float figure = static_cast<float>(distance) + costs[_ByBrightness.positionOf[hint]];
    return Search<true>(r, g, b, hint, figure, costs, cheapest);
}

std::vector<float> NearestColor::InSearchOrder(const std::vector<float>& perEntry) const {
    const ByBrightness& sorted = _ByBrightness;
    std::vector<float> ordered(sorted.index.size(), 0.0f);  // the sentinels cost nothing
    for (size_t i = 0; i < _Colors.size(); ++i) ordered[sorted.positionOf[i]] = perEntry[i];
    return ordered;
}

// Walks out from the query's brightness, starting from the hint (-1 for none) and its figure.
// With kCosts an entry's figure is its distance plus its cost, and since no cost is below
// cheapest, an entry is out of reach once its distance alone, bounded by brightness, exceeds
// the best figure less cheapest.
template <bool kCosts>
int NearestColor::Search(int32_t r, int32_t g, int32_t b, int hint, float hintFigure,
                                const float* costs, float cheapest) const {
    const ByBrightness& sorted = _ByBrightness;
    float bestFigure[kLanes], bestIndex[kLanes];
    std::fill(bestFigure, bestFigure + kLanes, hintFigure);
    std::fill(bestIndex, bestIndex + kLanes, static_cast<float>(hint >= 0 ? hint : 0));
    const float fr = static_cast<float>(r), fg = static_cast<float>(g), fb = static_cast<float>(b);
    const auto considerBlock = [&](size_t first) {
        const float* rs = sorted.r.data() + first;
        const float* gs = sorted.g.data() + first;
        const float* bs = sorted.b.data() + first;
        const float* indices = sorted.index.data() + first;
        for (int lane = 0; lane < kLanes; ++lane) {
            const float dr = rs[lane] - fr, dg = gs[lane] - fg, db = bs[lane] - fb;
            float d = dr * dr + dg * dg + db * db;
            if (kCosts) d += costs[first + lane];
            const bool better =
                (d < bestFigure[lane]) | ((d == bestFigure[lane]) & (indices[lane] < bestIndex[lane]));
            bestFigure[lane] = better ? d : bestFigure[lane];
            bestIndex[lane] = better ? indices[lane] : bestIndex[lane];
        }
        float bound = bestFigure[0];
        for (int lane = 1; lane < kLanes; ++lane) bound = std::min(bound, bestFigure[lane]);
        return kCosts ? bound - cheapest : bound;
    };
    const int32_t brightness = Brightness(r, g, b);
    const size_t start = sorted.firstAtLeast[brightness];
    for (size_t up = start;; up += kLanes) {
        const float bound = considerBlock(up);
        if (BeyondReach(sorted.brightness[up + kLanes - 1], brightness, bound)) break;
    }
    for (size_t down = start - kLanes;; down -= kLanes) {
        const float bound = considerBlock(down);
        if (BeyondReach(sorted.brightness[down], brightness, bound)) break;
    }
    int best = 0;
    for (int lane = 1; lane < kLanes; ++lane) {
        if (bestFigure[lane] < bestFigure[best] ||
            (bestFigure[lane] == bestFigure[best] && bestIndex[lane] < bestIndex[best]))
            best = lane;
    }
    return static_cast<int>(bestIndex[best]);
}

}  // namespace Kestrove
