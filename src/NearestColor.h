#ifndef KESTROVE_NEARESTCOLOR_H
#define KESTROVE_NEARESTCOLOR_H

#include <Kestrove/GifBitmap.h>

#include <cstdint>
#include <vector>

namespace Kestrove {

// The squared distance between two colours, the three channels alike: the error a comparison
// of pictures by PSNR measures. Weighting green above blue served such measures worse, on
// photographs and gradients alike, and made the files no smaller.
inline int32_t ColorDistance(int32_t r, int32_t g, int32_t b, const BGRA& c) {
    const int32_t dr = r - c.r, dg = g - c.g, db = b - c.b;
    return dr * dr + dg * dg + db * db;
}

// The entry of a palette (at most 255 colours) nearest to a colour by squared distance, the
// lowest index among equals, as a search over every entry in index order finds it, but
// walking out from the colour's brightness so that most entries are never looked at.
class NearestColor {
public:
    // Indexes the colours, which it keeps; until the next Index the searches are over them.
    void Index(const std::vector<BGRA>& colors);
    // The nearest entry; hint, when not -1, an entry likely to be it.
    int Nearest(int32_t r, int32_t g, int32_t b, int hint = -1) const;
    // The entry of least squared distance plus cost, the lowest index among equals: costs per
    // entry put in InSearchOrder, cheapest the least of them, hint an entry to start from.
    int NearestAtCost(int32_t r, int32_t g, int32_t b, int hint, const float* costs, float cheapest) const;
    std::vector<float> InSearchOrder(const std::vector<float>& perEntry) const;

private:
    template <bool kCosts>
    int Search(int32_t r, int32_t g, int32_t b, int hint, float hintFigure, const float* costs,
               float cheapest) const;
    void SortByBrightness();
    void MeasureIsolation();

    std::vector<BGRA> _Colors;
    // The colours sorted by brightness, one array a component so that blocks of kLanes
    // entries are compared together, with a block of far-off sentinels at each end.
    static constexpr int kLanes = 8;
    struct ByBrightness {
        std::vector<float> r, g, b, index;
        std::vector<int32_t> brightness;
        std::vector<uint16_t> firstAtLeast;  // per brightness, the position of the first entry as bright
        std::vector<uint16_t> positionOf;    // per entry, its position
    } _ByBrightness;
    std::vector<int32_t> _Isolation;  // per entry, the distance to the nearest other entry
};

}  // namespace Kestrove

#endif
