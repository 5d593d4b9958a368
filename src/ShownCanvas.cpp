// The canvas of colours on screen, and the pass that makes already shown pixels transparent.

#include "ShownCanvas.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Kestrove {

namespace {

constexpr uint32_t kShownMark = 0x01000000;

uint32_t ShownKey(const BGRA& color) {
    return kShownMark | static_cast<uint32_t>(color.r) << 16 | static_cast<uint32_t>(color.g) << 8 | color.b;
}

}  // namespace

ShownCanvas::ShownCanvas(int width, int height)
    : _Width(width),
      _Height(height),
      _Known(false),
      _Shown(new uint32_t[static_cast<size_t>(width) * static_cast<size_t>(height)]) {}

Rect ShownCanvas::LeaveShownTransparent(GifBitmap& indices, const Rect& area, const std::vector<BGRA>& colors,
                                        unsigned char transparent) {
    if (!_Known) {
        std::memset(_Shown.get(), 0, static_cast<size_t>(_Width) * static_cast<size_t>(_Height) * sizeof(uint32_t));
        _Known = true;
    }
    std::array<uint32_t, 256> keys;
    keys.fill(ShownKey(BGRA{0, 0, 0, 0}));
    for (size_t i = 0; i < std::min(colors.size(), keys.size()); ++i) keys[i] = ShownKey(colors[i]);

    Rect opaque{area.right, area.bottom, area.left, area.top};
    for (int y = area.top; y < area.bottom; ++y) {
        unsigned char* index = indices.BufAt(0, y - area.top);
        uint32_t* shown = &_Shown[static_cast<size_t>(y) * _Width + area.left];
        int first = -1, last = -1;
        for (int x = 0; x < area.right - area.left; ++x) {
            if (index[x] == transparent) continue;
            const uint32_t key = keys[index[x]];
            if (shown[x] == key) {
                index[x] = transparent;
                continue;
            }
            shown[x] = key;
            if (first < 0) first = x;
            last = x;
        }
        if (first < 0) continue;
        opaque.left = std::min(opaque.left, area.left + first);
        opaque.right = std::max(opaque.right, area.left + last + 1);
        opaque.top = std::min(opaque.top, y);
        opaque.bottom = y + 1;
    }
    return opaque;
}

}  // namespace Kestrove
