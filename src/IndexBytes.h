#ifndef KESTROVE_INDEXBYTES_H
#define KESTROVE_INDEXBYTES_H

// What an index byte means, shared by the converter that writes the index buffer and the
// frame blocks that write it to the file.

namespace Kestrove {

// A frame's palette holds at most this many colours, indices 0 to 254 ...
constexpr int kPaletteColors = 255;
// ... so that 255 is free to mark a pixel unchanged since the previous frame, which is also
// the transparent index of a frame's full colour table.
constexpr unsigned char kUnchangedIndex = 255;
// Entries in a frame's full local colour table.
constexpr int kColorTableEntries = 256;

static_assert(kUnchangedIndex == kPaletteColors, "the mark follows the last palette colour");
static_assert(kColorTableEntries == kPaletteColors + 1, "the table holds the mark too");

}  // namespace Kestrove

#endif
