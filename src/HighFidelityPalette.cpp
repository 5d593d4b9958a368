// The high-fidelity palette: the frame's exact colours when at most 255 changed, otherwise the
// median cut with each box's colour the mean of its samples, refined by weighted passes over
// the frame's colours (or its cells, when the frame has many of either) and looked up
// nearest-first.

#include "HighFidelity.h"

#include "IndexBytes.h"
#include "MMCQImpl.h"
#include "PixelWords.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <limits>

namespace Kestrove {

namespace {

constexpr int kCells = kRedCells * kGreenCells * kBlueCells;  // the byte lookup's 6-6-5 cells
// Past these the frame counts as dense: its colours are not refined one by one.
constexpr int kMaxCellsForColorRefinement = 8192;
constexpr int kMaxColorsForRefinement = 65536;
// A photographic frame whose colours cover fewer than this many pixels each, on average, is
// refined over its cells' means as a dense frame is: refining each colour would cost more than
// mapping the pixels (bench/README.md has the figures), while a large frame of as many colours
// is still refined colour by colour.
constexpr int kMinPixelsPerRefinedColor = 32;
// The most passes of the refinement; it stops sooner once no point changes its entry. 16 rather
// than 4 gave a zoom over a photograph 0.16 dB and fades 0.1 dB for 0.1 to 0.4 % (bench/README.md).
constexpr int kRefinementPasses = 16;
// A frame of this many colours or more is photographic: its pixels mostly fall between entries
// anyway, and a colour may take an entry a little further off when that entry is common,
// which shortens the file. Frames of fewer colours (screens, drawings, gradients) are shown
// exactly or nearly so, where such a trade would show as lost detail or steps.
constexpr int kMinColorsForRateTrade = 8192;
// How much distortion (squared distance) one bit of an entry's code length is worth, and how
// many rounds of reassigning the colours and moving the entries trade it: smaller files for a
// fraction of a dB on photographic clips (bench/README.md).
constexpr float kDistortionPerBit = 1.7f;
constexpr int kRateTradeRounds = 6;
// The code length given to an entry that no colour uses: longer than any used entry's (a
// frame has fewer than 2^30 pixels), so it is taken only by colours far nearer to it.
constexpr float kUnusedCodeLength = 30.0f;

// Below this quality a cut palette holds kCutColorsForSmallest colours, one less than a power of
// two so that the transparent index fills the table.
constexpr int kLowestQualityOfFullCut = 30;
constexpr int kCutColorsForSmallest = 127;

static_assert(kPaletteColors <= 255, "indices up to 254 leave 255 to mark a cell not looked up yet");
static_assert((1 << ColorCounts::kFirstSlotBits) >= 2 * (kPaletteColors + 1), "an exact count never grows the table");

// Visits the pixels that changed since the previous frame (every pixel when there is none),
// until visit gives false.
template <class Visit>
void ForEachChangedPixel(const ConversionRows& rows, Visit visit) {
    VisitPixels(rows, [&visit](const unsigned char* pixel, bool unchanged, unsigned char&) {
        return unchanged || visit(pixel);
    });
}

uint8_t RoundedMean(uint64_t sum, uint64_t count) {
    return static_cast<uint8_t>(std::min<uint64_t>((sum + count / 2) / count, 255));
}

}  // namespace

int CutColorsAt(int quality) {
    return quality < kLowestQualityOfFullCut ? kCutColorsForSmallest : kPaletteColors;
}

// ---- HighFidelityPalette -------------------------------------------------------------------

HighFidelityPalette::HighFidelityPalette()
    : _SearchReady(false),
      _Exact(false),
      _HasColorMap(false),
      _PlaceOfCell(new uint32_t[kCells]()),
      _ShadesOfFirstCells(new CellShades[kMaxCellsForColorRefinement]()),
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

void HighFidelityPalette::Build(const ConversionRows& rows, int cutColors) {
    ForgetLookups();
    ForgetCellSamples();
    _Colors.clear();
    _Exact = BuildExact(rows);
    if (!_Exact) BuildFromCut(rows, std::clamp(cutColors, 1, kPaletteColors));
}

void HighFidelityPalette::AdoptColors(const std::vector<BGRA>& colors) {
    ForgetLookups();
    ForgetCellSamples();
    _ColorIndices.Clear();
    for (size_t i = 0; i < colors.size(); ++i) {
        const BGRA& c = colors[i];
        const int known = _ColorIndices.Size();
        _ColorIndices.Add(ColorKey(c), kPaletteColors + 1);
        if (_ColorIndices.Size() > known) _ColorIndices.SetIndexAt(known, static_cast<int>(i));
    }
    _Colors = colors;
    _Exact = false;
    _HasColorMap = true;
    _CutBoxOfCell = nullptr;
    _SearchReady = false;
}

bool HighFidelityPalette::CountColors(const ConversionRows& rows, int limit) {
    _ColorIndices.Clear();
    bool fits = true;
    uint32_t lastKey = std::numeric_limits<uint32_t>::max();  // runs of one colour are common on screens
    int lastSlot = -1;
    ForEachChangedPixel(rows, [&](const unsigned char* pixel) {
        const uint32_t key = ColorKey(pixel);
        if (key == lastKey) {
            _ColorIndices.AddAgain(lastSlot);
            return true;
        }
        lastKey = key;
        lastSlot = _ColorIndices.Add(key, limit);
        fits = lastSlot >= 0;
        return fits;
    });
    _HasColorMap = fits;
    return fits;
}

bool HighFidelityPalette::BuildExact(const ConversionRows& rows) {
    if (!CountColors(rows, kPaletteColors)) return false;
    for (int i = 0; i < _ColorIndices.Size(); ++i) {
        _Colors.push_back(ColorOfKey(_ColorIndices.KeyAt(i)));
        _ColorIndices.SetIndexAt(i, i);
    }
    _SearchReady = false;
    return true;
}

void HighFidelityPalette::ForgetCellSamples() {
    for (const CellSamples& samples : _Occupied) _PlaceOfCell[samples.cell] = 0;
    const size_t shaded = std::min<size_t>(_Occupied.size(), kMaxCellsForColorRefinement);
    std::fill(_ShadesOfFirstCells.get(), _ShadesOfFirstCells.get() + shaded, CellShades{{0, 0}});
    _Occupied.clear();
}

void HighFidelityPalette::ReuseColors(const std::vector<BGRA>& colors, const ConversionRows& rows) {
    AdoptColors(colors);
    SampleCells(rows);
}

// The sums of the changed pixels' colours in each cell they occupy, for the cells' means.
void HighFidelityPalette::SampleCells(const ConversionRows& rows) {
    ForEachChangedPixel(rows, [&](const unsigned char* pixel) {
        const int cell = CellOf(ColorKey(pixel));
        uint32_t& place = _PlaceOfCell[cell];
        if (place == 0) {
            _Occupied.push_back(CellSamples{0, 0, 0, 0, cell});
            place = static_cast<uint32_t>(_Occupied.size());
        }
        CellSamples& samples = _Occupied[place - 1];
        samples.r += pixel[2];
        samples.g += pixel[1];
        samples.b += pixel[0];
        ++samples.count;
        // Shades count the colours of a frame of few cells only, so a dense one stops adding them.
        if (_Occupied.size() <= kMaxCellsForColorRefinement) _ShadesOfFirstCells[place - 1].Add(pixel);
        return true;
    });
}

void HighFidelityPalette::BuildFromCut(const ConversionRows& rows, int colors) {
    _Cut.Clear();
    MMCQImpl& cut = ImplOf(_Cut);
    SampleCells(rows);
    // The cut's cells are the same 6-6-5 cells, so their samples are counted once per cell.
    for (const CellSamples& samples : _Occupied) cut.CountInCell(samples.cell, samples.count);
    _Cut.CreatePalette(colors);

    // Each box's colour becomes the mean of the samples in it; empty boxes keep the cut's.
    const uint8_t* boxOfCell = cut.ByteLookup();
    _CutBoxOfCell = boxOfCell;
    _Colors = cut.Colors();
    std::vector<uint64_t> sums(4 * _Colors.size(), 0);
    for (const CellSamples& samples : _Occupied) {
        uint64_t* boxSums = &sums[4 * boxOfCell[samples.cell]];
        boxSums[0] += samples.r;
        boxSums[1] += samples.g;
        boxSums[2] += samples.b;
        boxSums[3] += samples.count;
    }
    for (size_t i = 0; i < _Colors.size(); ++i) {
        const uint64_t* boxSums = &sums[4 * i];
        if (boxSums[3] == 0) continue;
        _Colors[i] = BGRA{RoundedMean(boxSums[2], boxSums[3]), RoundedMean(boxSums[1], boxSums[3]),
                          RoundedMean(boxSums[0], boxSums[3]), 255};
    }

    const bool fewCells = static_cast<int>(_Occupied.size()) <= kMaxCellsForColorRefinement;
    if (fewCells && ColorsInCells() <= ColorsToRefineAtMost()) {
        CountColors(rows, kMaxColorsForRefinement);
        RefineOverColors();
    } else {
        _HasColorMap = false;
        RefineOverCells();
    }
}

// How many colours of the sampled frame are refined one by one: any frame's that are not
// photographic, a photographic frame's while they are not too many for its pixels.
int HighFidelityPalette::ColorsToRefineAtMost() const {
    uint64_t pixels = 0;
    for (const CellSamples& samples : _Occupied) pixels += samples.count;
    const uint64_t forPixels =
        std::min<uint64_t>(kMaxColorsForRefinement, pixels / kMinPixelsPerRefinedColor);
    return std::max(kMinColorsForRateTrade - 1, static_cast<int>(forPixels));
}

// The sampled frame's colours, from the shades seen in its cells, when it has few cells.
int HighFidelityPalette::ColorsInCells() const {
    size_t colors = 0;
    for (size_t place = 0; place < _Occupied.size(); ++place) {
        const CellShades& shades = _ShadesOfFirstCells[place];
        colors += std::bitset<64>(shades.bits[0]).count() + std::bitset<64>(shades.bits[1]).count();
    }
    return static_cast<int>(colors);
}

void HighFidelityPalette::RefineOverColors() {
    const uint8_t* boxOfCell = ImplOf(_Cut).ByteLookup();
    std::vector<Point> points;
    std::vector<int> nearest;
    points.reserve(_ColorIndices.Size());
    nearest.reserve(_ColorIndices.Size());
    for (int i = 0; i < _ColorIndices.Size(); ++i) {
        const BGRA c = ColorOfKey(_ColorIndices.KeyAt(i));
        points.push_back(Point{c.r, c.g, c.b, _ColorIndices.CountAt(i)});
        nearest.push_back(boxOfCell[CellOf(_ColorIndices.KeyAt(i))]);
    }
    Refine(points, nearest);
    if (_ColorIndices.Size() >= kMinColorsForRateTrade) FavourCommonEntries(points, nearest);
    for (int i = 0; i < _ColorIndices.Size(); ++i) _ColorIndices.SetIndexAt(i, nearest[i]);
}

// The cut leaves entries that no cell's mean is nearest to, in a frame of few cells and in a
// dense one alike: they take the worst-served cells first. Left unused in a dense frame (a
// zoom over a blurred photograph leaves a quarter of them), they nearly double its error.
void HighFidelityPalette::RefineOverCells() {
    const uint8_t* boxOfCell = ImplOf(_Cut).ByteLookup();
    std::vector<Point> points;
    std::vector<int> nearest;
    points.reserve(_Occupied.size());
    nearest.reserve(_Occupied.size());
    for (const CellSamples& samples : _Occupied) {
        points.push_back(MeanOf(samples));
        nearest.push_back(boxOfCell[samples.cell]);
    }
    Refine(points, nearest);
    for (size_t i = 0; i < _Occupied.size(); ++i) {
        _CellIndex[_Occupied[i].cell] = static_cast<uint8_t>(nearest[i]);
    }
}

// Gives each entry that no point uses the colour of the point served worst so far (weight
// times distance to its nearest entry; of equals the first), one entry after another, until
// every point is exact. A point's cost only falls as entries are added, so a cost worked out
// earlier bounds it from above: the points wait in a heap by such bounds, and only the top
// one is brought up to date, against the entries added since, until it stays on top. The
// choice is the same as measuring every point each time. nearest is left a hint for Nearest.
void HighFidelityPalette::FillUnusedEntries(const std::vector<Point>& points, std::vector<int>& nearest) {
    std::vector<bool> used(_Colors.size(), false);
    std::vector<int64_t> cost(points.size());
    for (size_t p = 0; p < points.size(); ++p) {
        used[nearest[p]] = true;
        cost[p] =
            int64_t{points[p].weight} * ColorDistance(points[p].r, points[p].g, points[p].b, _Colors[nearest[p]]);
    }
    struct Bound {
        int64_t cost;
        uint32_t point;
    };
    const auto below = [](const Bound& a, const Bound& b) {  // a is served better than b
        return a.cost != b.cost ? a.cost < b.cost : a.point > b.point;
    };
    std::vector<Bound> heap(points.size());
    for (size_t p = 0; p < points.size(); ++p) heap[p] = Bound{cost[p], static_cast<uint32_t>(p)};
    std::make_heap(heap.begin(), heap.end(), below);
    std::vector<int> added;                            // the entries filled, in order
    std::vector<uint32_t> measured(points.size(), 0);  // how many of them each cost has seen
    const auto bringUpToDate = [&](uint32_t p) {
        for (size_t k = measured[p]; k < added.size(); ++k) {
            const int64_t there = int64_t{points[p].weight} *
                                  ColorDistance(points[p].r, points[p].g, points[p].b, _Colors[added[k]]);
            if (there < cost[p]) {
                cost[p] = there;
                nearest[p] = added[k];
            }
        }
        measured[p] = static_cast<uint32_t>(added.size());
    };
    for (size_t entry = 0; entry < _Colors.size() && !heap.empty(); ++entry) {
        if (used[entry]) continue;
        uint32_t worst;
        for (;;) {
            std::pop_heap(heap.begin(), heap.end(), below);
            worst = heap.back().point;
            bringUpToDate(worst);
            heap.back().cost = cost[worst];
            std::push_heap(heap.begin(), heap.end(), below);
            if (heap.front().point == worst) break;
        }
        if (cost[worst] == 0) break;  // every point is exact
        _Colors[entry] = BGRA{static_cast<uint8_t>(points[worst].b), static_cast<uint8_t>(points[worst].g),
                              static_cast<uint8_t>(points[worst].r), 255};
        added.push_back(static_cast<int>(entry));
    }
}

// Weighted k-means over the points, starting from the cut's boxes: the entries that no point
// uses first take the worst-served points, one at a time; then each pass moves every entry to
// the weighted mean of the points nearest to it. Ends with each point's nearest entry in
// nearest.
void HighFidelityPalette::Refine(const std::vector<Point>& points, std::vector<int>& nearest) {
    FillUnusedEntries(points, nearest);
    PrepareNearestSearch();
    for (int pass = 0; pass < kRefinementPasses; ++pass) {
        bool moved = false;
        for (size_t p = 0; p < points.size(); ++p) {
            const int entry = Nearest(points[p].r, points[p].g, points[p].b, nearest[p]);
            moved = moved || entry != nearest[p];
            nearest[p] = entry;
        }
        // The entries already lie at the means of these same points.
        if (!moved && pass > 0) break;
        MoveEntriesToMeans(points, nearest);
        PrepareNearestSearch();
    }
    for (size_t p = 0; p < points.size(); ++p) {
        nearest[p] = Nearest(points[p].r, points[p].g, points[p].b, nearest[p]);
    }
}

// Moves each entry to the weighted mean of the points assigned to it; an entry without any
// keeps its colour.
void HighFidelityPalette::MoveEntriesToMeans(const std::vector<Point>& points,
                                             const std::vector<int>& assigned) {
    std::vector<uint64_t> sums(4 * _Colors.size(), 0);
    for (size_t p = 0; p < points.size(); ++p) {
        const Point& point = points[p];
        uint64_t* entrySums = &sums[4 * assigned[p]];
        entrySums[0] += uint64_t{point.weight} * point.r;
        entrySums[1] += uint64_t{point.weight} * point.g;
        entrySums[2] += uint64_t{point.weight} * point.b;
        entrySums[3] += point.weight;
    }
    for (size_t i = 0; i < _Colors.size(); ++i) {
        const uint64_t* s = &sums[4 * i];
        if (s[3] == 0) continue;
        _Colors[i] = BGRA{RoundedMean(s[2], s[3]), RoundedMean(s[1], s[3]), RoundedMean(s[0], s[3]), 255};
    }
}

// Rounds of a rate-constrained assignment: each entry's code length comes from how many
// pixels use it (-log2 of its share), each point takes the entry of least distance plus
// kDistortionPerBit times that length, and the entries move to their points' means. Rare
// entries lose their points to common ones nearby, so the frame uses fewer entries, each
// repeated more often, which LZW codes in fewer bytes. Ends with each point's entry in
// assigned.
void HighFidelityPalette::FavourCommonEntries(const std::vector<Point>& points, std::vector<int>& assigned) {
    for (int round = 0; round < kRateTradeRounds; ++round) {
        const std::vector<float> costs = CodeLengthCosts(points, assigned);
        const float cheapest = *std::min_element(costs.begin(), costs.end());
        const std::vector<float> costsInSearchOrder = _Nearest.InSearchOrder(costs);
        for (size_t p = 0; p < points.size(); ++p) {
            assigned[p] = _Nearest.NearestAtCost(points[p].r, points[p].g, points[p].b, assigned[p],
                                        costsInSearchOrder.data(), cheapest);
        }
        MoveEntriesToMeans(points, assigned);
        PrepareNearestSearch();
    }
}

// Per entry, kDistortionPerBit times its code length under the assignment.
std::vector<float> HighFidelityPalette::CodeLengthCosts(const std::vector<Point>& points,
                                                        const std::vector<int>& assigned) const {
    std::vector<double> uses(_Colors.size(), 0.0);
    double total = 0;
    for (size_t p = 0; p < points.size(); ++p) {
        uses[assigned[p]] += points[p].weight;
        total += points[p].weight;
    }
    std::vector<float> costs(_Colors.size());
    for (size_t i = 0; i < costs.size(); ++i) {
        const double length = uses[i] > 0 ? -std::log2(uses[i] / total) : kUnusedCodeLength;
        costs[i] = static_cast<float>(kDistortionPerBit * length);
    }
    return costs;
}

void HighFidelityPalette::PrepareNearestSearch() {
    _Nearest.Index(_Colors);
    _SearchReady = true;
}

HighFidelityPalette::Point HighFidelityPalette::MeanOf(const CellSamples& samples) {
    return Point{RoundedMean(samples.r, samples.count), RoundedMean(samples.g, samples.count),
                 RoundedMean(samples.b, samples.count), samples.count};
}

// The mean of the cell's samples when it had any, else its centre.
HighFidelityPalette::Point HighFidelityPalette::CellRepresentative(int cell) const {
    const uint32_t place = _PlaceOfCell[cell];
    if (place > 0) return MeanOf(_Occupied[place - 1]);
    return Point{((cell >> 11) & 63) * 4 + 2, ((cell >> 5) & 63) * 4 + 2, (cell & 31) * 8 + 4, 0};
}

}  // namespace Kestrove
