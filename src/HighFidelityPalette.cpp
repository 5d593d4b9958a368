// The high-fidelity palette: the frame's exact colours when at most 255 changed, otherwise the
// median cut with each box's colour the mean of its samples, refined by weighted passes over
// the frame's colours (or its cells, when they are too many) and looked up nearest-first.

#include "HighFidelity.h"

#include "IndexBytes.h"
#include "MMCQImpl.h"
#include "PixelWords.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Kestrove {

namespace {

constexpr int kCells = kRedCells * kGreenCells * kBlueCells;  // the byte lookup's 6-6-5 cells
// Past these the frame counts as dense: its colours are not refined one by one.
constexpr int kMaxCellsForColorRefinement = 8192;
constexpr int kMaxColorsForRefinement = 65536;
constexpr int kColorSlotBits = 17;  // twice the largest number of colours counted
constexpr int kRefinementPasses = 2;

static_assert(kPaletteColors <= 255, "indices up to 254 leave 255 to mark a cell not looked up yet");
static_assert((1 << kColorSlotBits) >= 2 * kMaxColorsForRefinement, "the table stays half empty");

// Visits the pixels that changed since the previous frame (every pixel when there is none),
// until visit gives false.
template <class Visit>
void ForEachChangedPixel(const ConversionRows& rows, Visit visit) {
    VisitPixels(rows, [&visit](const unsigned char* pixel, bool unchanged, unsigned char&) {
        return unchanged || visit(pixel);
    });
}

BGRA ColorOfKey(uint32_t key) {
    return BGRA{static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key >> 16),
                255};
}

uint8_t RoundedMean(uint64_t sum, uint64_t count) {
    return static_cast<uint8_t>(std::min<uint64_t>((sum + count / 2) / count, 255));
}

// Squared distance with the eye's weights: green counts most, blue least.
int32_t Distance(int32_t r, int32_t g, int32_t b, const BGRA& c) {
    const int32_t dr = r - c.r, dg = g - c.g, db = b - c.b;
    return 3 * dr * dr + 4 * dg * dg + 2 * db * db;
}

}  // namespace

// ---- ColorCounts ---------------------------------------------------------------------------

ColorCounts::ColorCounts(int slotBits)
    : _Bits(slotBits),
      _Mask((1u << slotBits) - 1),
      _Keys(size_t{1} << slotBits, 0),
      _Counts(size_t{1} << slotBits, 0),
      _Indices(size_t{1} << slotBits, -1) {}

void ColorCounts::Clear() {
    for (const uint32_t slot : _Order) {
        _Keys[slot] = 0;
        _Counts[slot] = 0;
        _Indices[slot] = -1;
    }
    _Order.clear();
}

bool ColorCounts::Add(uint32_t key, int limit) {
    for (uint32_t slot = Home(key);; slot = (slot + 1) & _Mask) {
        if (_Keys[slot] == key + 1) {
            ++_Counts[slot];
            return true;
        }
        if (_Keys[slot] == 0) {
            if (Size() >= limit) return false;
            _Keys[slot] = key + 1;
            _Counts[slot] = 1;
            _Order.push_back(slot);
            return true;
        }
    }
}

int ColorCounts::Find(uint32_t key) const {
    for (uint32_t slot = Home(key);; slot = (slot + 1) & _Mask) {
        if (_Keys[slot] == key + 1) return static_cast<int>(slot);
        if (_Keys[slot] == 0) return -1;
    }
}

// ---- HighFidelityPalette -------------------------------------------------------------------

HighFidelityPalette::HighFidelityPalette()
    : _Exact(false),
      _HasColorMap(false),
      _ColorMap(kColorSlotBits),
      _CellSums(new uint64_t[3 * kCells]()),
      _CellCounts(new uint32_t[kCells]()),
      _CutBoxOfCell(nullptr),
      _CellIndex(new uint8_t[kCells]),
      _LastKey(std::numeric_limits<uint32_t>::max()),
      _LastIndex(0) {
    ForgetLookups();
}

HighFidelityPalette::~HighFidelityPalette() = default;

void HighFidelityPalette::ForgetLookups() {
    std::fill(_CellIndex.get(), _CellIndex.get() + kCells, kUnknownCell);
    _LastKey = std::numeric_limits<uint32_t>::max();
}

void HighFidelityPalette::Build(const ConversionRows& rows) {
    ForgetLookups();
    ForgetCellSamples();
    _Colors.clear();
    _Exact = BuildExact(rows);
    if (!_Exact) BuildFromCut(rows);
}

bool HighFidelityPalette::CountColors(const ConversionRows& rows, int limit) {
    _ColorMap.Clear();
    bool fits = true;
    ForEachChangedPixel(rows, [&](const unsigned char* pixel) {
        fits = _ColorMap.Add(ColorKey(pixel), limit);
        return fits;
    });
    _HasColorMap = fits;
    return fits;
}

bool HighFidelityPalette::BuildExact(const ConversionRows& rows) {
    if (!CountColors(rows, kPaletteColors)) return false;
    for (int i = 0; i < _ColorMap.Size(); ++i) {
        _Colors.push_back(ColorOfKey(_ColorMap.KeyAt(i)));
        _ColorMap.SetIndexAt(i, i);
    }
    SortByBrightness();
    return true;
}

void HighFidelityPalette::ForgetCellSamples() {
    for (const int cell : _OccupiedCells) {
        _CellCounts[cell] = 0;
        std::fill(&_CellSums[3 * cell], &_CellSums[3 * cell + 3], uint64_t{0});
    }
    _OccupiedCells.clear();
}

void HighFidelityPalette::BuildFromCut(const ConversionRows& rows) {
    _Cut.Clear();
    MMCQImpl& cut = ImplOf(_Cut);
    uint32_t* histogram = cut.SampleCells();
    ForEachChangedPixel(rows, [&](const unsigned char* pixel) {
        ++histogram[MMCQImpl::SampleCellIndex(pixel)];
        const int cell = CellOf(ColorKey(pixel));
        if (_CellCounts[cell]++ == 0) _OccupiedCells.push_back(cell);
        uint64_t* sums = &_CellSums[3 * cell];
        sums[0] += pixel[2];
        sums[1] += pixel[1];
        sums[2] += pixel[0];
        return true;
    });
    _Cut.CreatePalette(kPaletteColors);

    // Each box's colour becomes the mean of the samples in it; empty boxes keep the cut's.
    const uint8_t* boxOfCell = cut.ByteLookup();
    _CutBoxOfCell = boxOfCell;
    _Colors = cut.Colors();
    std::vector<uint64_t> sums(4 * _Colors.size(), 0);
    for (const int cell : _OccupiedCells) {
        uint64_t* boxSums = &sums[4 * boxOfCell[cell]];
        for (int c = 0; c < 3; ++c) boxSums[c] += _CellSums[3 * cell + c];
        boxSums[3] += _CellCounts[cell];
    }
    for (size_t i = 0; i < _Colors.size(); ++i) {
        const uint64_t* boxSums = &sums[4 * i];
        if (boxSums[3] == 0) continue;
        _Colors[i] = BGRA{RoundedMean(boxSums[2], boxSums[3]), RoundedMean(boxSums[1], boxSums[3]),
                          RoundedMean(boxSums[0], boxSums[3]), 255};
    }

    const bool sparse = static_cast<int>(_OccupiedCells.size()) <= kMaxCellsForColorRefinement &&
                        CountColors(rows, kMaxColorsForRefinement);
    if (sparse) {
        RefineOverColors();
    } else {
        _HasColorMap = false;
        RefineOverCells();
    }
}

void HighFidelityPalette::RefineOverColors() {
    const uint8_t* boxOfCell = ImplOf(_Cut).ByteLookup();
    std::vector<Point> points;
    std::vector<int> nearest;
    points.reserve(_ColorMap.Size());
    nearest.reserve(_ColorMap.Size());
    for (int i = 0; i < _ColorMap.Size(); ++i) {
        const BGRA c = ColorOfKey(_ColorMap.KeyAt(i));
        points.push_back(Point{c.r, c.g, c.b, _ColorMap.CountAt(i)});
        nearest.push_back(boxOfCell[CellOf(_ColorMap.KeyAt(i))]);
    }
    Refine(points, nearest, true);
    for (int i = 0; i < _ColorMap.Size(); ++i) _ColorMap.SetIndexAt(i, nearest[i]);
}

void HighFidelityPalette::RefineOverCells() {
    const uint8_t* boxOfCell = ImplOf(_Cut).ByteLookup();
    std::vector<Point> points;
    std::vector<int> nearest;
    points.reserve(_OccupiedCells.size());
    nearest.reserve(_OccupiedCells.size());
    for (const int cell : _OccupiedCells) {
        points.push_back(CellRepresentative(cell));
        nearest.push_back(boxOfCell[cell]);
    }
    Refine(points, nearest, false);
    for (size_t i = 0; i < _OccupiedCells.size(); ++i) {
        _CellIndex[_OccupiedCells[i]] = static_cast<uint8_t>(nearest[i]);
    }
}

// Weighted k-means over the points, starting from the cut's boxes: with fillUnused the
// entries that no point uses first take the worst-served points, one at a time; then each
// pass moves every entry to the weighted mean of the points nearest to it. Ends with each
// point's nearest entry in nearest.
void HighFidelityPalette::Refine(std::vector<Point>& points, std::vector<int>& nearest, bool fillUnused) {
    const size_t n = _Colors.size();
    if (fillUnused) {
        std::vector<bool> used(n, false);
        std::vector<int64_t> cost(points.size());
        for (size_t p = 0; p < points.size(); ++p) {
            used[nearest[p]] = true;
            cost[p] = int64_t{points[p].weight} *
                      Distance(points[p].r, points[p].g, points[p].b, _Colors[nearest[p]]);
        }
        for (size_t entry = 0; entry < n; ++entry) {
            if (used[entry]) continue;
            const size_t worst = std::max_element(cost.begin(), cost.end()) - cost.begin();
            if (worst >= cost.size() || cost[worst] == 0) break;  // every point is exact
            _Colors[entry] =
                BGRA{static_cast<uint8_t>(points[worst].b), static_cast<uint8_t>(points[worst].g),
                     static_cast<uint8_t>(points[worst].r), 255};
            for (size_t p = 0; p < points.size(); ++p) {
                const int64_t there = int64_t{points[p].weight} *
                                      Distance(points[p].r, points[p].g, points[p].b, _Colors[entry]);
                if (there < cost[p]) {
                    cost[p] = there;
                    nearest[p] = static_cast<int>(entry);
                }
            }
        }
    }
    SortByBrightness();
    std::vector<uint64_t> sums(4 * n);
    for (int pass = 0; pass < kRefinementPasses; ++pass) {
        std::fill(sums.begin(), sums.end(), uint64_t{0});
        for (size_t p = 0; p < points.size(); ++p) {
            const Point& point = points[p];
            nearest[p] = Nearest(point.r, point.g, point.b, nearest[p]);
            uint64_t* entrySums = &sums[4 * nearest[p]];
            entrySums[0] += uint64_t{point.weight} * point.r;
            entrySums[1] += uint64_t{point.weight} * point.g;
            entrySums[2] += uint64_t{point.weight} * point.b;
            entrySums[3] += point.weight;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint64_t* s = &sums[4 * i];
            if (s[3] == 0) continue;
            _Colors[i] = BGRA{RoundedMean(s[2], s[3]), RoundedMean(s[1], s[3]), RoundedMean(s[0], s[3]), 255};
        }
        SortByBrightness();
    }
    for (size_t p = 0; p < points.size(); ++p) {
        nearest[p] = Nearest(points[p].r, points[p].g, points[p].b, nearest[p]);
    }
}

// The entries sorted by brightness, 3r + 4g + 2b (the distance's weights), let the search stop
// early: the square of the difference in brightness is at most 9 times the distance, so
// walking out from the query's brightness in both directions, no entry past the first too far
// by brightness alone can be nearer. Of equally near entries the lowest index wins, as in a
// search over every entry in index order.
namespace {
int32_t Brightness(int32_t r, int32_t g, int32_t b) { return 3 * r + 4 * g + 2 * b; }
}  // namespace

void HighFidelityPalette::SortByBrightness() {
    _ByBrightness.clear();
    for (size_t i = 0; i < _Colors.size(); ++i) {
        const BGRA& c = _Colors[i];
        _ByBrightness.push_back(
            SortedEntry{Brightness(c.r, c.g, c.b), c.r, c.g, c.b, static_cast<uint8_t>(i)});
    }
    std::sort(_ByBrightness.begin(), _ByBrightness.end(), [](const SortedEntry& x, const SortedEntry& y) {
        return x.brightness != y.brightness ? x.brightness < y.brightness : x.index < y.index;
    });
}

int HighFidelityPalette::Nearest(int32_t r, int32_t g, int32_t b, int hint) const {
    // A likely answer, when known, bounds the search from the start.
    int best = hint >= 0 ? hint : 0;
    int32_t bestDistance = hint >= 0 ? Distance(r, g, b, _Colors[hint]) : std::numeric_limits<int32_t>::max();
    const int32_t brightness = Brightness(r, g, b);
    const auto consider = [&](const SortedEntry& e) {
        const int32_t dr = e.r - r, dg = e.g - g, db = e.b - b;
        const int32_t d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (d < bestDistance || (d == bestDistance && e.index < best)) {
            bestDistance = d;
            best = e.index;
        }
    };
    // 9 * distance stays below 2^23, so the comparison cannot overflow.
    const auto beyondReach = [&](const SortedEntry& e) {
        const int64_t apart = e.brightness - brightness;
        return apart * apart > 9 * int64_t{bestDistance};
    };
    const auto start = std::lower_bound(_ByBrightness.begin(), _ByBrightness.end(), brightness,
                                        [](const SortedEntry& e, int32_t v) { return e.brightness < v; });
    for (auto up = start; up != _ByBrightness.end() && !beyondReach(*up); ++up) consider(*up);
    for (auto down = start; down != _ByBrightness.begin() && !beyondReach(*(down - 1)); --down)
        consider(*(down - 1));
    return best;
}

// The mean of the cell's samples when it had any, else its centre.
HighFidelityPalette::Point HighFidelityPalette::CellRepresentative(int cell) const {
    const uint32_t count = _CellCounts[cell];
    if (count > 0) {
        const uint64_t* sums = &_CellSums[3 * cell];
        return Point{RoundedMean(sums[0], count), RoundedMean(sums[1], count), RoundedMean(sums[2], count),
                     count};
    }
    return Point{((cell >> 11) & 63) * 4 + 2, ((cell >> 5) & 63) * 4 + 2, (cell & 31) * 8 + 4, 0};
}

}  // namespace Kestrove
