#ifndef KESTROVE_CLOSECOLORS_H
#define KESTROVE_CLOSECOLORS_H

// For each index of a colour table, the other indices whose colours lie within a few levels of
// its colour in every channel, nearest first: what the coder may write instead of an index when
// a file smaller by a little picture is asked for.

#include <Kestrove/GifBitmap.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrove {

class CloseColors {
public:
    // At most this many stand-ins an index, the nearest.
    static constexpr int kMost = 8;

    // The first min(colors.size(), tableEntries) colours of the table, but the transparent index,
    // which neither has nor is a stand-in; levels 0 gives none.
    CloseColors(const std::vector<BGRA>& colors, int tableEntries, unsigned char transparent, int levels);

    const uint8_t* Of(uint8_t index) const { return &_Close[static_cast<size_t>(index) * kMost]; }
    int CountOf(uint8_t index) const { return _Count[index]; }
    bool Any() const { return _Any; }

private:
    std::array<uint8_t, 256 * kMost> _Close;
    std::array<uint8_t, 256> _Count;
    bool _Any;
};

}  // namespace Kestrove

#endif
