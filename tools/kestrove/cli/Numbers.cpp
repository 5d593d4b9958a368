// Strict parsing of the numbers in the tool's options.

#include "cli/Numbers.h"

#include <charconv>
#include <cmath>

namespace kestrove_tool {

// The first test refuses a leading minus, which std::from_chars would take, so a result is from 0
// to 2^63 - 1 and callers need no test for negatives. Trailing text (12a) or overflow gives
// nothing.
std::optional<int64_t> ParseWhole(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// The first character must be a digit or a dot, which shuts out signs, inf and nan. An exponent is
// taken (1e3 is 1000), while 0x10 stops at the x and is refused.
std::optional<double> ParseReal(const std::string& text) {
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.')) return std::nullopt;
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> ParseRate(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return ParseReal(text);
    // Both sides must be whole: 1.5/2 is refused, and so is 1/2/3, whose second part still holds a
    // slash. 0/5 passes as 0, left to the caller's range check.
    const std::optional<int64_t> numerator = ParseWhole(text.substr(0, slash));
    const std::optional<int64_t> denominator = ParseWhole(text.substr(slash + 1));
    if (!numerator || !denominator || *denominator == 0) return std::nullopt;
    return static_cast<double>(*numerator) / static_cast<double>(*denominator);
}

std::optional<uint64_t> ParseByteSize(const std::string& text) {
    // Split at the first character that is neither digit nor dot: 9.5MB becomes 9.5 and MB, giving
    // 9500000. The unit must then match a name exactly, case included.
    const size_t unitAt = text.find_first_not_of("0123456789.");
    const std::string unit = unitAt == std::string::npos ? "" : text.substr(unitAt);
    const struct {
        const char* name;
        double bytes;
    } units[] = {{"", 1},         {"B", 1},       {"k", 1e3},        {"K", 1e3},        {"kB", 1e3},
                 {"KB", 1e3},     {"M", 1e6},     {"MB", 1e6},       {"G", 1e9},        {"GB", 1e9},
                 {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}};
    for (const auto& u : units) {
        if (unit != u.name) continue;
        const std::optional<double> number = ParseReal(text.substr(0, unitAt));
        if (!number) return std::nullopt;
        const double bytes = std::floor(*number * u.bytes);
        // Up to 2^53 a double holds every whole number exactly, and the cast below stays in range.
        if (bytes > 9007199254740992.0) return std::nullopt;
        return static_cast<uint64_t>(bytes);
    }
    return std::nullopt;
}

std::optional<double> ParseTime(const std::string& text) {
    const size_t lastColon = text.rfind(':');
    if (lastColon == std::string::npos) return ParseReal(text);
    const std::optional<double> seconds = ParseReal(text.substr(lastColon + 1));
    const std::string front = text.substr(0, lastColon);
    const size_t firstColon = front.find(':');
    // 01:02:03.5 leaves 01:02 in front, so the result is 3600 + 120 + 3.5 = 3723.5. With a fourth
    // part the minutes' text keeps a colon and is refused.
    const std::optional<int64_t> minutes =
        ParseWhole(firstColon == std::string::npos ? front : front.substr(firstColon + 1));
    const std::optional<int64_t> hours =
        firstColon == std::string::npos ? std::optional<int64_t>(0) : ParseWhole(front.substr(0, firstColon));
    // The bound on hours keeps the product below from overflowing. Seconds are held under 60 only
    // after a colon; a plain 90 has already returned.
    if (!seconds || !minutes || !hours || *seconds >= 60 || *minutes >= 60 || *hours > 1000000)
        return std::nullopt;
    return static_cast<double>(*hours * 3600 + *minutes * 60) + *seconds;
}

bool ParseColor(const std::string& text, uint32_t& rgb) {
    const std::string digits = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    // The short form #fff is refused; six digits also keep the value within 24 bits.
    if (digits.size() != 6) return false;
    uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
    if (error != std::errc() || stop != end || digits[0] == '+' || digits[0] == '-') return false;
    rgb = value;
    return true;
}

bool ParseSize(const std::string& text, int64_t& width, int64_t& height) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    // A second x lands in the height's text and is refused. Zero passes, as no range is checked
    // here.
    const std::optional<int64_t> w = ParseWhole(text.substr(0, x));
    const std::optional<int64_t> h = ParseWhole(text.substr(x + 1));
    if (!w || !h) return false;
    width = *w;
    height = *h;
    return true;
}

}  // namespace kestrove_tool
