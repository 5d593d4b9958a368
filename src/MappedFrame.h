#ifndef KESTROVE_MAPPEDFRAME_H
#define KESTROVE_MAPPEDFRAME_H

// A prepared frame that the writer finishes: a frame encoder maps the frame to indices, and
// the writer, which alone knows what is on screen, decides which pixels stay transparent and
// codes them. Its bytes, and the mark of a frame that changed nothing, begin with a byte that
// finished blocks (an extension introducer, 0x21) never begin with.

#include <Kestrove/GifBitmap.h>

#include <cstdint>
#include <vector>

namespace Kestrove {

struct MappedFrame {
    Rect area;                 // the rectangle the indices cover
    std::vector<BGRA> colors;  // the colour table's colours, in index order
    int tableEntries;          // the table's size, a power of two
    unsigned char transparentIndex;
    const uint8_t* indices;  // area's width x height indices, row after row
};

// What precedes the indices of a mapped frame.
std::vector<uint8_t> MappedFrameHeader(const Rect& area, const std::vector<BGRA>& colors, int tableEntries,
                                       unsigned char transparentIndex);
// The whole of the bytes of a frame that changed nothing.
std::vector<uint8_t> UnchangedFrameMark();

bool IsMappedFrame(const std::vector<uint8_t>& bytes);
bool IsUnchangedFrameMark(const std::vector<uint8_t>& bytes);
// Reads a mapped frame made for a canvas of this size; false when the bytes are not one.
bool ReadMappedFrame(const std::vector<uint8_t>& bytes, int canvasWidth, int canvasHeight, MappedFrame& frame);

}  // namespace Kestrove

#endif
