/*
 * Works out which palette entries of a frame's colour table later frames can still map to, either
 * from colours in memory or by parsing the finished GIF blocks. Both ways cut the table at the
 * transparent index, so that index can never be chosen as a colour.
 */
#include "KeptPalette.h"

#include <algorithm>

namespace Kestrove {

namespace {

constexpr std::size_t kControlBytes = 8;      // introducer, label, size 4, four bytes, terminator
constexpr std::size_t kDescriptorBytes = 10;  // separator, left, top, width, height, packed
constexpr int kPlaceholderEntries = 4;        // the blank table of a 1 x 1 placeholder

int Get16(const uint8_t* at) { return at[0] | at[1] << 8; }

}  // namespace

std::vector<BGRA> KeptColors(const std::vector<BGRA>& colors, int tableEntries, unsigned char transparentIndex) {
    // A 256-entry table with transparent index 255 keeps 255 colours; with index 0 nothing is
    // kept.
    const std::size_t kept = static_cast<std::size_t>(std::min<int>(tableEntries, transparentIndex));
    std::vector<BGRA> table(kept, BGRA{0, 0, 0, 0});
    std::copy_n(colors.begin(), std::min(kept, colors.size()), table.begin());
    return table;
}

bool KeptColorsOfBlocks(const uint8_t* blocks, std::size_t size, std::vector<BGRA>& kept) {
    if (size < kControlBytes + kDescriptorBytes || blocks[0] != 0x21 || blocks[1] != 0xF9 || blocks[2] != 4) {
        return false;
    }
    const unsigned char transparentIndex = blocks[6];
    const uint8_t* descriptor = blocks + kControlBytes;
    const uint8_t packed = descriptor[9];
    if (descriptor[0] != 0x2C || (packed & 0x80) == 0) return false;
    // The low three bits hold the size exponent less one: 7 gives 2 << 7 = 256 entries.
    const int entries = 2 << (packed & 7);
    if (entries == kPlaceholderEntries && Get16(descriptor + 5) == 1 && Get16(descriptor + 7) == 1) return false;
    const uint8_t* table = descriptor + kDescriptorBytes;
    // Must precede the reads below, which trust the entry count the descriptor declares.
    if (size < kControlBytes + kDescriptorBytes + 3 * static_cast<std::size_t>(entries)) return false;
    kept.resize(static_cast<std::size_t>(std::min<int>(entries, transparentIndex)));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        kept[i] = BGRA{table[3 * i + 2], table[3 * i + 1], table[3 * i], 0};
    }
    return !kept.empty();
}

}  // namespace Kestrove
