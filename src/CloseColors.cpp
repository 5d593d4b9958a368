/*
 * Builds a short list of near colours for each usable index by comparing it with the other table
 * entries. The largest channel gap decides which qualify, the squared distance which come first.
 * The constructor does all this work, and the lists are only read afterwards.
 */
#include "CloseColors.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace Kestrove {

namespace {

int LargestChannelGap(const BGRA& x, const BGRA& y) {
    return std::max({std::abs(x.b - y.b), std::abs(x.g - y.g), std::abs(x.r - y.r)});
}

int SquaredDistance(const BGRA& x, const BGRA& y) {
    const int b = x.b - y.b, g = x.g - y.g, r = x.r - y.r;
    return b * b + g * g + r * r;
}

}  // namespace

CloseColors::CloseColors(const std::vector<BGRA>& colors, int tableEntries, unsigned char transparent,
                         int levels)
    : _Close(), _Count(), _Any(false) {
    if (levels <= 0) return;
    const int used = std::min<int>(std::min<int>(tableEntries, 256), static_cast<int>(colors.size()));
    std::vector<std::pair<int, uint8_t>> found;
    for (int i = 0; i < used; ++i) {
        if (i == transparent) continue;
        found.clear();
        for (int j = 0; j < used; ++j) {
            if (j == i || j == transparent || LargestChannelGap(colors[i], colors[j]) > levels) continue;
            found.emplace_back(SquaredDistance(colors[i], colors[j]), static_cast<uint8_t>(j));
        }
        const size_t kept = std::min<size_t>(found.size(), kMost);
        // Pairs compare by distance, then by index, so of two equally near colours the lower index
        // comes first.
        std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end());
        // Index 3 fills slots from 24 on. Slots past its count stay 0, itself a valid index, so
        // readers must stop at the count.
        for (size_t k = 0; k < kept; ++k) _Close[static_cast<size_t>(i) * kMost + k] = found[k].second;
        _Count[static_cast<size_t>(i)] = static_cast<uint8_t>(kept);
        _Any = _Any || kept > 0;
    }
}

}  // namespace Kestrove
