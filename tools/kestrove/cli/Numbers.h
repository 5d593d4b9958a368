#ifndef KESTROVE_TOOL_NUMBERS_H
#define KESTROVE_TOOL_NUMBERS_H

#include <cstdint>
#include <optional>
#include <string>

namespace kestrove_tool {

// The one number parser of the tool's options: the whole text must be the number, in plain
// decimal (no sign for whole numbers, no spaces, no hex), and finite.
std::optional<int64_t> ParseWhole(const std::string& text);
std::optional<double> ParseReal(const std::string& text);
// A rate as a decimal or as a fraction of whole numbers (30000/1001, as ffmpeg writes 29.97).
std::optional<double> ParseRate(const std::string& text);
// A colour as RRGGBB hexadecimal digits, with or without a leading #, into 0xRRGGBB.
bool ParseColor(const std::string& text, uint32_t& rgb);
// A time as seconds (12, 12.5) or as [hh:]mm:ss[.fraction] (1:30, 01:02:03.5), in seconds.
std::optional<double> ParseTime(const std::string& text);
// A size in bytes: a decimal number (a fraction allowed) with no unit or B, k, M or G (KB, MB
// and GB too; powers of 1000), or KiB, MiB or GiB (powers of 1024); at most 2^53 bytes.
std::optional<uint64_t> ParseByteSize(const std::string& text);
// "WxH" (or "WXH") with both sides whole numbers.
bool ParseSize(const std::string& text, int64_t& width, int64_t& height);

}  // namespace kestrove_tool

#endif
