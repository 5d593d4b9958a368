#ifndef KESTROVE_KEPTPALETTE_H
#define KESTROVE_KEPTPALETTE_H

// The palette kept when the dynamic palette goes off part way: the colours of the last colour
// table built, as the file holds them, each colour of a later frame mapping to the nearest of
// them. It is read from the table alone so that the writer, which sees every frame's table in
// order, keeps the same palette whether it built the tables or frame encoders did.

#include <Kestrove/GifBitmap.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrove {

// The colours a frame's table keeps: its entries below the transparent index, the colours
// first and black after them up to the table's size.
std::vector<BGRA> KeptColors(const std::vector<BGRA>& colors, int tableEntries, unsigned char transparentIndex);

// The same read from a frame's finished blocks (graphic control extension, then the image
// descriptor and its local table); false for blocks that hold no table of a frame's own, such
// as the 1 x 1 placeholder of a frame that changed nothing.
bool KeptColorsOfBlocks(const uint8_t* blocks, std::size_t size, std::vector<BGRA>& kept);

}  // namespace Kestrove

#endif
