// The canvas of colours on screen, and the pass that leaves already shown pixels to the coder's
// choice: transparent, or their colour where the colour table holds it.

#include "ShownCanvas.h"

#include "ColorKey.h"
#include "Drift.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace Kestrove {

namespace {

constexpr uint32_t kShownMark = 0x01000000;

uint32_t ShownKey(const BGRA& color) { return kShownMark | ColorKey(color); }

// The table's index of each colour it holds (the first, where a colour repeats), by shown key.
class IndexOfColor {
public:
    IndexOfColor(const std::array<uint32_t, 256>& keys, int entries, unsigned char transparent) {
        _Keys.fill(0);
        for (int i = 0; i < entries; ++i) {
            if (i == transparent) continue;
            uint32_t slot = SlotOf(keys[i]);
            while (_Keys[slot] != 0 && _Keys[slot] != keys[i]) slot = (slot + 1) & (kSlots - 1);
            if (_Keys[slot] == 0) {
                _Keys[slot] = keys[i];
                _Indices[slot] = static_cast<uint8_t>(i);
            }
        }
    }
    // The index showing the colour, or `none`.
    uint8_t Of(uint32_t key, uint8_t none) const {
        if (key == 0) return none;
        for (uint32_t slot = SlotOf(key);; slot = (slot + 1) & (kSlots - 1)) {
            if (_Keys[slot] == key) return _Indices[slot];
            if (_Keys[slot] == 0) return none;
        }
    }

private:
    static constexpr uint32_t kSlots = 512;
    static uint32_t SlotOf(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - 9); }
    std::array<uint32_t, kSlots> _Keys;
    std::array<uint8_t, kSlots> _Indices;
};

}  // namespace

ShownCanvas::ShownCanvas(int width, int height)
    : _Width(width),
      _Height(height),
      _Known(false),
      _Shown(new uint32_t[static_cast<size_t>(width) * static_cast<size_t>(height)]),
      _Alternative(new uint8_t[static_cast<size_t>(width) * static_cast<size_t>(height)]) {}

namespace {

int Channel(uint32_t key, int shift) { return static_cast<int>(key >> shift & 0xFF); }

// Both shown keys: the largest channel difference.
int LargestGap(uint32_t a, uint32_t b) {
    return std::max({std::abs(Channel(a, 0) - Channel(b, 0)), std::abs(Channel(a, 8) - Channel(b, 8)),
                     std::abs(Channel(a, 16) - Channel(b, 16))});
}

}  // namespace

bool ShownCanvas::ChangesDrift(const GifBitmap& indices, const Rect& area, const std::array<uint32_t, 256>& keys,
                               unsigned char transparent) const {
    DriftSums sums;
    const int width = area.right - area.left;
    for (int y = area.top; y < area.bottom; ++y) {
        const unsigned char* index = indices.BufAt(0, y - area.top);
        const uint32_t* shown = &_Shown[static_cast<size_t>(y) * _Width + area.left];
        for (int x = 0; x < width; ++x) {
            if (index[x] == transparent || shown[x] == 0) continue;
            const uint32_t now = keys[index[x]];
            sums.Add(Channel(now, 0) - Channel(shown[x], 0), Channel(now, 8) - Channel(shown[x], 8),
                     Channel(now, 16) - Channel(shown[x], 16));
        }
    }
    return sums.Drifts();
}

Rect ShownCanvas::Settle(GifBitmap& indices, const Rect& area, const std::vector<BGRA>& colors,
                         int tableEntries, unsigned char transparent, int closeLevels, bool exact,
                         bool* drifts) {
    if (!_Known) {
        std::memset(_Shown.get(), 0, static_cast<size_t>(_Width) * static_cast<size_t>(_Height) * sizeof(uint32_t));
        _Known = true;
    }
    std::array<uint32_t, 256> keys;
    keys.fill(ShownKey(BGRA{0, 0, 0, 0}));
    for (size_t i = 0; i < std::min(colors.size(), keys.size()); ++i) keys[i] = ShownKey(colors[i]);
    const IndexOfColor indexOf(keys, std::min<int>(tableEntries, static_cast<int>(colors.size())), transparent);
    // A pixel shown anew that close to what is shown stays (-1: none does).
    const bool drifting = closeLevels > 0 && ChangesDrift(indices, area, keys, transparent);
    if (drifts != nullptr) *drifts = drifting;
    const int holdLevels = closeLevels > 0 && !drifting && !exact ? closeLevels / 2 : -1;

    // Each pixel becomes one shown anew (its index, kept), or one already shown, left to the
    // coder: transparent, or the index of its colour (its alternative; transparent when the
    // table lacks the colour).
    Rect opaque{area.right, area.bottom, area.left, area.top};
    const int width = area.right - area.left;
    for (int y = area.top; y < area.bottom; ++y) {
        unsigned char* index = indices.BufAt(0, y - area.top);
        uint8_t* alternative = &_Alternative[static_cast<size_t>(y - area.top) * width];
        uint32_t* shown = &_Shown[static_cast<size_t>(y) * _Width + area.left];
        int first = -1, last = -1;
        // Unchanged pixels come in runs of one shown colour: its index is looked up once a run.
        uint32_t lastShown = 0;
        uint8_t lastIndex = transparent;
        for (int x = 0; x < width; ++x) {
            const unsigned char value = index[x];
            if (value == transparent) {
                if (shown[x] != lastShown) {
                    lastShown = shown[x];
                    lastIndex = indexOf.Of(lastShown, transparent);
                }
                alternative[x] = lastIndex;
            } else if (shown[x] != keys[value] &&
                       (holdLevels < 0 || shown[x] == 0 || LargestGap(shown[x], keys[value]) > holdLevels)) {
                shown[x] = keys[value];
                alternative[x] = value;
                if (first < 0) first = x;
                last = x;
            } else if (shown[x] == keys[value]) {
                index[x] = transparent;
                alternative[x] = value;
            } else {
                // Close to the colour shown: it stays, the coder writing it as transparent or in
                // that colour.
                index[x] = transparent;
                alternative[x] = indexOf.Of(shown[x], transparent);
            }
        }
        if (first < 0) continue;
        opaque.left = std::min(opaque.left, area.left + first);
        opaque.right = std::max(opaque.right, area.left + last + 1);
        opaque.top = std::min(opaque.top, y);
        opaque.bottom = y + 1;
    }
    return opaque;
}

GifBitmap ShownCanvas::AlternativesOf(const Rect& area, const Rect& image) const {
    const int width = area.right - area.left;
    uint8_t* first = &_Alternative[static_cast<size_t>(image.top - area.top) * width + (image.left - area.left)];
    return GifBitmap(first, image.right - image.left, image.bottom - image.top, width, 1);
}

}  // namespace Kestrove
