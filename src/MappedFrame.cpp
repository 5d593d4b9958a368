// The bytes of a mapped, not yet coded frame: a kind byte, the rectangle and the colour table
// in little-endian 16-bit fields, then the indices.

#include "MappedFrame.h"

#include <cstddef>

namespace Kestrove {

namespace {

constexpr uint8_t kMappedFrame = 0x01;
constexpr uint8_t kUnchangedFrame = 0x02;
constexpr std::size_t kFixedHeaderBytes = 1 + 4 * 2 + 2 + 1 + 2;

void Put16(std::vector<uint8_t>& bytes, int value) {
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

int Get16(const uint8_t* at) { return at[0] | at[1] << 8; }

}  // namespace

std::vector<uint8_t> MappedFrameHeader(const Rect& area, const std::vector<BGRA>& colors, int tableEntries,
                                       unsigned char transparentIndex) {
    std::vector<uint8_t> bytes;
    bytes.reserve(kFixedHeaderBytes + 3 * colors.size());
    bytes.push_back(kMappedFrame);
    Put16(bytes, area.left);
    Put16(bytes, area.top);
    Put16(bytes, area.right - area.left);
    Put16(bytes, area.bottom - area.top);
    Put16(bytes, tableEntries);
    bytes.push_back(transparentIndex);
    Put16(bytes, static_cast<int>(colors.size()));
    for (const BGRA& color : colors) {
        bytes.push_back(color.b);
        bytes.push_back(color.g);
        bytes.push_back(color.r);
    }
    return bytes;
}

std::vector<uint8_t> UnchangedFrameMark() { return {kUnchangedFrame}; }

bool IsMappedFrame(const std::vector<uint8_t>& bytes) { return !bytes.empty() && bytes[0] == kMappedFrame; }

bool IsUnchangedFrameMark(const std::vector<uint8_t>& bytes) {
    return bytes.size() == 1 && bytes[0] == kUnchangedFrame;
}

bool ReadMappedFrame(const std::vector<uint8_t>& bytes, int canvasWidth, int canvasHeight, MappedFrame& frame) {
    if (!IsMappedFrame(bytes) || bytes.size() < kFixedHeaderBytes) return false;
    const uint8_t* at = bytes.data() + 1;
    const int left = Get16(at), top = Get16(at + 2), width = Get16(at + 4), height = Get16(at + 6);
    const int entries = Get16(at + 8);
    const unsigned char transparent = at[10];
    const size_t colorCount = static_cast<size_t>(Get16(at + 11));
    const size_t indexBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (width < 1 || height < 1 || left + width > canvasWidth || top + height > canvasHeight ||
        entries < 2 || entries > 256 || (entries & (entries - 1)) != 0 || colorCount > static_cast<size_t>(entries) ||
        bytes.size() != kFixedHeaderBytes + 3 * colorCount + indexBytes) {
        return false;
    }
    const uint8_t* color = bytes.data() + kFixedHeaderBytes;
    frame.colors.resize(colorCount);
    for (BGRA& c : frame.colors) {
        c = BGRA{color[0], color[1], color[2], 0};
        color += 3;
    }
    frame.area = Rect{left, top, left + width, top + height};
    frame.tableEntries = entries;
    frame.transparentIndex = transparent;
    frame.indices = color;
    return true;
}

}  // namespace Kestrove
