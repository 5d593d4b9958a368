// The bytes of a mapped, not yet coded frame: a kind byte, the rectangle and the colour table
// in little-endian 16-bit fields, then the indices.

#include "MappedFrame.h"

#include <cstddef>

namespace Kestrove {

namespace {

// Packs prepared frames into byte vectors and reads them back, the first byte telling which kind
// of frame follows. Mapped and decided frames share a header, colours and index rows, and a
// decided frame adds a second plane of the same size. Frames that changed nothing are a lone kind
// byte, and carried frames hold raw pixels behind a flag. The readers compare the total length
// with what the header implies before handing out pointers, so writers, size functions and readers
// must change together.
constexpr uint8_t kMappedFrame = 0x01;
constexpr uint8_t kUnchangedFrame = 0x02;
constexpr uint8_t kDecidedFrame = 0x03;
constexpr uint8_t kCodedFrame = 0x04;
constexpr uint8_t kDecidedUnchanged = 0x05;
constexpr uint8_t kCarriedFrame = 0x06;
constexpr uint8_t kDecidedDriftingFrame = 0x07;
constexpr uint8_t kExactMappedFrame = 0x08;
constexpr uint8_t kDecidedExactFrame = 0x09;
constexpr uint8_t kDecidedExactDriftingFrame = 0x0A;
// Kind, four rectangle fields, table size, transparent index and colour count: 14 bytes. The
// reader's offsets are fixed to this order, so the colours begin at byte 14.
constexpr std::size_t kFixedHeaderBytes = 1 + 4 * 2 + 2 + 1 + 2;

// Keeps only the low 16 bits, low byte first: 300 (0x012C) is stored as 0x2C, 0x01. Values outside
// 0 to 65535 do not survive the round trip.
void Put16(std::vector<uint8_t>& bytes, int value) {
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

int Get16(const uint8_t* at) { return at[0] | at[1] << 8; }

// Appends the header of a frame of this kind (into room reserved for it, without allocating).
void AppendHeader(std::vector<uint8_t>& bytes, uint8_t kind, const Rect& area, const std::vector<BGRA>& colors,
                  int tableEntries, unsigned char transparentIndex) {
    bytes.push_back(kind);
    Put16(bytes, area.left);
    Put16(bytes, area.top);
    // Width and height are stored instead of the right and bottom edges: left 5 and right 15 give
    // 10, and the reader adds left back.
    Put16(bytes, area.right - area.left);
    Put16(bytes, area.bottom - area.top);
    Put16(bytes, tableEntries);
    bytes.push_back(transparentIndex);
    // The count is stored apart from the table size because the colours may fill only part of the
    // table, such as 5 colours in a table of 8.
    Put16(bytes, static_cast<int>(colors.size()));
    for (const BGRA& color : colors) {
        bytes.push_back(color.b);
        bytes.push_back(color.g);
        bytes.push_back(color.r);
    }
}

}  // namespace

std::vector<uint8_t> MappedFrameHeader(const Rect& area, const std::vector<BGRA>& colors, int tableEntries,
                                       unsigned char transparentIndex, bool exact) {
    std::vector<uint8_t> bytes;
    bytes.reserve(kFixedHeaderBytes + 3 * colors.size());
    AppendHeader(bytes, exact ? kExactMappedFrame : kMappedFrame, area, colors, tableEntries,
                 transparentIndex);
    return bytes;
}

std::vector<uint8_t> UnchangedFrameMark() { return {kUnchangedFrame}; }

// An area of 10 x 4 with 8 colours takes 14 + 24 + 40 = 78 bytes, and 118 once decided, for the
// second plane.
size_t MappedFrameBytes(const Rect& area, size_t colorCount) {
    return kFixedHeaderBytes + 3 * colorCount +
           static_cast<size_t>(area.right - area.left) * static_cast<size_t>(area.bottom - area.top);
}

size_t DecidedFrameBytes(const Rect& area, size_t colorCount) {
    return MappedFrameBytes(area, colorCount) +
           static_cast<size_t>(area.right - area.left) * static_cast<size_t>(area.bottom - area.top);
}

void DecidedFrameInto(std::vector<uint8_t>& bytes, const Rect& area, const std::vector<BGRA>& colors,
                      int tableEntries, unsigned char transparentIndex, const GifBitmap& indices,
                      const GifBitmap& alternatives, bool drifts, bool exact) {
    // Clearing keeps the vector's capacity, which lets a buffer reserved beforehand be filled
    // without allocating.
    bytes.clear();
    const uint8_t kind = exact ? (drifts ? kDecidedExactDriftingFrame : kDecidedExactFrame)
                               : (drifts ? kDecidedDriftingFrame : kDecidedFrame);
    AppendHeader(bytes, kind, area, colors, tableEntries, transparentIndex);
    const size_t width = static_cast<size_t>(area.right - area.left);
    // The whole index plane goes before the alternatives; the reader finds the second plane by
    // skipping width x height bytes. Copying just width bytes of each row leaves no padding
    // between rows.
    for (const GifBitmap* plane : {&indices, &alternatives}) {
        for (int y = 0; y < area.bottom - area.top; ++y) {
            const uint8_t* row = plane->BufAt(0, y);
            bytes.insert(bytes.end(), row, row + width);
        }
    }
}

std::vector<uint8_t> DecidedUnchangedMark() { return {kDecidedUnchanged}; }
bool IsDecidedUnchangedMark(const std::vector<uint8_t>& bytes) {
    return bytes.size() == 1 && bytes[0] == kDecidedUnchanged;
}

uint8_t CodedFrameKind() { return kCodedFrame; }

bool IsMappedFrame(const std::vector<uint8_t>& bytes) {
    return !bytes.empty() && (bytes[0] == kMappedFrame || bytes[0] == kExactMappedFrame);
}
bool IsDecidedFrame(const std::vector<uint8_t>& bytes) {
    return !bytes.empty() && (bytes[0] == kDecidedFrame || bytes[0] == kDecidedDriftingFrame ||
                              bytes[0] == kDecidedExactFrame || bytes[0] == kDecidedExactDriftingFrame);
}
// A kind byte with no blocks after it does not count as coded.
bool IsCodedFrame(const std::vector<uint8_t>& bytes) { return bytes.size() > 1 && bytes[0] == kCodedFrame; }

bool IsUnchangedFrameMark(const std::vector<uint8_t>& bytes) {
    return bytes.size() == 1 && bytes[0] == kUnchangedFrame;
}

std::vector<uint8_t> CarriedFrameHeader(bool hasPrevious) {
    return {kCarriedFrame, static_cast<uint8_t>(hasPrevious ? 1 : 0)};
}

size_t CarriedFrameBytes(size_t rowBytes, int height, bool hasPrevious) {
    return 2 + rowBytes * static_cast<size_t>(height) * (hasPrevious ? 2 : 1);
}

bool IsCarriedFrame(const std::vector<uint8_t>& bytes) { return bytes.size() > 2 && bytes[0] == kCarriedFrame; }

// On success the pointers lead into bytes, so they hold only while that vector is neither changed
// nor destroyed. On failure frame is left untouched.
bool ReadCarriedFrame(const std::vector<uint8_t>& bytes, size_t rowBytes, int height, CarriedFrame& frame) {
    if (!IsCarriedFrame(bytes) || bytes[1] > 1) return false;
    const bool hasPrevious = bytes[1] == 1;
    // The flag is settled first because it decides the expected length: 40-byte rows, 10 high,
    // need 402 bytes, or 802 with a previous frame.
    if (bytes.size() != CarriedFrameBytes(rowBytes, height, hasPrevious)) return false;
    frame.pixels = bytes.data() + 2;
    frame.previous = hasPrevious ? frame.pixels + rowBytes * static_cast<size_t>(height) : nullptr;
    return true;
}

bool ReadMappedFrame(const std::vector<uint8_t>& bytes, int canvasWidth, int canvasHeight, MappedFrame& frame) {
    // The length test must come before the reads at fixed offsets below.
    if ((!IsMappedFrame(bytes) && !IsDecidedFrame(bytes)) || bytes.size() < kFixedHeaderBytes) return false;
    const uint8_t* at = bytes.data() + 1;
    const int left = Get16(at), top = Get16(at + 2), width = Get16(at + 4), height = Get16(at + 6);
    const int entries = Get16(at + 8);
    const unsigned char transparent = at[10];
    const size_t colorCount = static_cast<size_t>(Get16(at + 11));
    const size_t indexBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t planes = IsDecidedFrame(bytes) ? 2 : 1;
    // Rejects an empty rectangle or one reaching past the canvas. Clearing the lowest set bit
    // leaves zero only for a power of two: 8 & 7 is 0, but 6 & 5 is 4. The exact length match
    // keeps the colour reads and both planes within bytes.
    if (width < 1 || height < 1 || left + width > canvasWidth || top + height > canvasHeight ||
        entries < 2 || entries > 256 || (entries & (entries - 1)) != 0 || colorCount > static_cast<size_t>(entries) ||
        bytes.size() != kFixedHeaderBytes + 3 * colorCount + planes * indexBytes) {
        return false;
    }
    const uint8_t* color = bytes.data() + kFixedHeaderBytes;
    frame.colors.resize(colorCount);
    for (BGRA& c : frame.colors) {
        // The fourth component is not stored, so it comes back as zero.
        c = BGRA{color[0], color[1], color[2], 0};
        color += 3;
    }
    frame.area = Rect{left, top, left + width, top + height};
    frame.tableEntries = entries;
    frame.transparentIndex = transparent;
    // The loop has moved color past the last colour, to the first index. Like alternatives, this
    // points into bytes and owns nothing.
    frame.indices = color;
    frame.alternatives = planes == 2 ? color + indexBytes : nullptr;
    frame.drifts = bytes[0] == kDecidedDriftingFrame || bytes[0] == kDecidedExactDriftingFrame;
    frame.exact = bytes[0] == kExactMappedFrame || bytes[0] == kDecidedExactFrame ||
                  bytes[0] == kDecidedExactDriftingFrame;
    return true;
}

}  // namespace Kestrove
