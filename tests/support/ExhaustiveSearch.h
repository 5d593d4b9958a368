#ifndef KESTROVE_TESTS_EXHAUSTIVESEARCH_H
#define KESTROVE_TESTS_EXHAUSTIVESEARCH_H

// The nearest palette entry found the slow, sure way, for the searches to be judged against.

#include <Kestrove/GifBitmap.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace KestroveTest {

// The least distance plus cost over every entry in index order, the lowest index among equals.
inline int CheapestByExhaustion(const std::vector<Kestrove::BGRA>& colors, const std::vector<float>& costs, int r,
                                int g, int b) {
    int best = 0;
    float bestFigure = std::numeric_limits<float>::max();
    for (size_t i = 0; i < colors.size(); ++i) {
        const int32_t dr = r - colors[i].r, dg = g - colors[i].g, db = b - colors[i].b;
        const float figure = static_cast<float>(dr * dr + dg * dg + db * db) + costs[i];
        if (figure < bestFigure) {
            bestFigure = figure;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// The same without costs: the least squared distance.
inline int NearestByExhaustion(const std::vector<Kestrove::BGRA>& colors, int r, int g, int b) {
    return CheapestByExhaustion(colors, std::vector<float>(colors.size(), 0.0f), r, g, b);
}

}  // namespace KestroveTest

#endif
