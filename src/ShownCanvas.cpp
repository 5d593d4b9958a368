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
    const int width = area.right - area.left;
    for (int y = area.top; y < area.bottom; ++y) {
        unsigned char* index = indices.BufAt(0, y - area.top);
        uint32_t* shown = &_Shown[static_cast<size_t>(y) * _Width + area.left];
        const auto alreadyShown = [&](int x) { return index[x] != transparent && shown[x] == keys[index[x]]; };
        int first = -1, last = -1;
        int before = -1;  // the index written for the pixel before, -1 at the row's start
        for (int x = 0; x < width; ++x) {
            const unsigned char value = index[x];
            if (value == transparent) {
                before = transparent;
                continue;
            }
            if (shown[x] != keys[value]) {
                shown[x] = keys[value];
                if (first < 0) first = x;
                last = x;
                before = value;
                continue;
            }
            // Shown already: transparent where that continues or starts a run of transparent
            // pixels, its own colour where that continues a run of it or stands between other
            // colours (a lone transparent pixel among colours only lengthens the coder's work).
            bool leave = before == transparent;
            if (!leave && before != value) {
                leave = x + 1 == width || index[x + 1] == transparent || alreadyShown(x + 1);
            }
            if (leave) index[x] = transparent;
            before = index[x];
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
