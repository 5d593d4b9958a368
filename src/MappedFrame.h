#ifndef KESTROVE_MAPPEDFRAME_H
#define KESTROVE_MAPPEDFRAME_H

// A prepared frame that the writer finishes: a frame encoder maps the frame to indices, and
// the writer, which alone knows what is on screen, decides which pixels stay transparent and
// codes them. Its bytes, and the mark of a frame that changed nothing, begin with a byte that
// finished blocks (an extension introducer, 0x21) never begin with. Between the two steps a
// frame may be decided (the same layout, its pixels settled against what is shown) and then
// coded on another thread: the coded form is the finished blocks after a byte of its own.
// A frame carried unmapped to the writer has a kind byte of its own too.

#include <Kestrove/GifBitmap.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrove {

struct MappedFrame {
    Rect area;                 // the rectangle the indices cover
    std::vector<BGRA> colors;  // the colour table's colours, in index order
    int tableEntries;          // the table's size, a power of two
    unsigned char transparentIndex;
    const uint8_t* indices;  // area's width x height indices, row after row
    // A decided frame's: per pixel, the other index it may be written as (the same when none).
    const uint8_t* alternatives;
    // A decided frame's: whether its pixels shown anew drift one way from what is shown.
    bool drifts = false;
    // Whether the table holds the frame's own colours (high fidelity's exact palette), which a
    // frame that does not drift keeps at every quality.
    bool exact = false;
};

// What precedes the indices of a mapped frame.
std::vector<uint8_t> MappedFrameHeader(const Rect& area, const std::vector<BGRA>& colors, int tableEntries,
                                       unsigned char transparentIndex, bool exact);
// The whole of the bytes of a frame that changed nothing.
std::vector<uint8_t> UnchangedFrameMark();

// The bytes of a mapped frame, and of a decided one, of this area and colours.
std::size_t MappedFrameBytes(const Rect& area, std::size_t colorCount);
std::size_t DecidedFrameBytes(const Rect& area, std::size_t colorCount);
// A decided frame into bytes: the indices of area and their alternatives (each a bitmap of the
// area's size), and whether it drifts and whether it is exact (in its kind byte). Bytes reserved
// for DecidedFrameBytes take it without allocating.
void DecidedFrameInto(std::vector<uint8_t>& bytes, const Rect& area, const std::vector<BGRA>& colors,
                      int tableEntries, unsigned char transparentIndex, const GifBitmap& indices,
                      const GifBitmap& alternatives, bool drifts, bool exact);
// The mark of a frame decided to change nothing on screen.
std::vector<uint8_t> DecidedUnchangedMark();
bool IsDecidedUnchangedMark(const std::vector<uint8_t>& bytes);

bool IsMappedFrame(const std::vector<uint8_t>& bytes);
bool IsDecidedFrame(const std::vector<uint8_t>& bytes);
bool IsCodedFrame(const std::vector<uint8_t>& bytes);
bool IsUnchangedFrameMark(const std::vector<uint8_t>& bytes);
// Reads a mapped or a decided frame made for a canvas of this size; false when the bytes are
// neither.
bool ReadMappedFrame(const std::vector<uint8_t>& bytes, int canvasWidth, int canvasHeight, MappedFrame& frame);
// The kind byte that makes finished blocks a coded frame.
uint8_t CodedFrameKind();

// A frame whose encoder lacks the palette in force (the dynamic palette having gone off while
// other encoders prepared the frames before): its pixels, and the previous frame's when it had
// one, rows packed, for the writer to map itself.
struct CarriedFrame {
    const uint8_t* pixels;
    const uint8_t* previous;  // null: none
};
// The bytes before the pixels, and then the size of the whole for frames of rowBytes x height.
std::vector<uint8_t> CarriedFrameHeader(bool hasPrevious);
std::size_t CarriedFrameBytes(std::size_t rowBytes, int height, bool hasPrevious);
bool IsCarriedFrame(const std::vector<uint8_t>& bytes);
bool ReadCarriedFrame(const std::vector<uint8_t>& bytes, std::size_t rowBytes, int height, CarriedFrame& frame);

}  // namespace Kestrove

#endif
