#ifndef KESTROVE_DIFFUSION_H
#define KESTROVE_DIFFUSION_H

// What the converter's diffusions share: the rows of the area being converted, values and
// errors in sixteenths, how they learn which pixels are unchanged, and which diffusion paths
// this build has.

#include <Kestrove/FloydSteinbergDithering.h>
#include <Kestrove/GifBitmap.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#ifndef KESTROVE_VECTOR_DIFFUSION
#define KESTROVE_VECTOR_DIFFUSION 1
#endif

// Rows diffused in groups in vector registers: the GCC and Clang vector extensions, reading a
// pixel's bytes and a vector's lanes as one integer in memory order (little-endian only).
#if KESTROVE_VECTOR_DIFFUSION && defined(__GNUC__) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KESTROVE_HAS_ROW_GROUPS 1
#else
#define KESTROVE_HAS_ROW_GROUPS 0
#endif

// Two rows in one register needs 64-bit moves between vector and general registers.
#if KESTROVE_HAS_ROW_GROUPS && defined(__x86_64__) && defined(__SSE2__)
#define KESTROVE_HAS_ROW_PAIRS 1
#else
#define KESTROVE_HAS_ROW_PAIRS 0
#endif

namespace Kestrove {

constexpr int kFixedShift = 4;  // values and errors are held in sixteenths
constexpr int32_t kFixedMax = 255 << kFixedShift;

// A dithering factor as the diffusions use it: 0 and NaN mean 1, a negative factor counts as
// its absolute value.
inline double NormalisedDitheringFactor(double factor) {
    if (factor == 0.0 || std::isnan(factor)) return 1.0;
    return std::fabs(factor);
}

inline int32_t Clamp(int32_t value, int32_t lo, int32_t hi) {
    return value < lo ? lo : value > hi ? hi : value;
}

// value / 2^shift rounded to nearest, clamped to a byte.
inline uint8_t RoundToByte(int32_t value, int shift) {
    return static_cast<uint8_t>(Clamp((value + (1 << (shift - 1))) >> shift, 0, 255));
}

inline BGRA RoundToColor(const RGBInt& value, int shift) {
    return BGRA{RoundToByte(value.b, shift), RoundToByte(value.g, shift), RoundToByte(value.r, shift), 255};
}

// Share of an error for a weight in sixteenths, rounded to nearest with halves up.
inline int32_t Share(int32_t weight, int32_t error) { return (weight * error + 8) >> 4; }

// The area being converted: source rows, the previous frame's rows (null when there is no
// previous frame) and the index rows written.
struct ConversionRows {
    int width;
    int height;
    const unsigned char* src;
    int srcStride;
    int bytesPerPixel;
    const unsigned char* prev;
    int prevStride;
    unsigned char* dst;
    int dstStride;

    const unsigned char* SourceRow(int y) const { return src + static_cast<std::ptrdiff_t>(y) * srcStride; }
    const unsigned char* PreviousRow(int y) const {
        return prev != nullptr ? prev + static_cast<std::ptrdiff_t>(y) * prevStride : nullptr;
    }
    unsigned char* IndexRow(int y) const { return dst + static_cast<std::ptrdiff_t>(y) * dstStride; }
};

// How a diffusion learns which pixels are unchanged.
enum class UnchangedPixels {
    kNone,      // there is no previous frame
    kCompared,  // it compares each pixel with the previous frame's
    kMarked,    // the palette pass has marked them with kUnchangedIndex in the index rows
};

// The ways the library's own palette (up to 256 colours, a byte lookup) is diffused. All give
// the same indices; a build has the first always and the others where the processor allows.
enum class DiffusionPath {
    kPortable,   // one pixel after another, through the converter's scalar loop
    kRowGroups,  // four rows together in vector registers, one row a register
    kRowPairs,   // the same with two rows a register
};

constexpr DiffusionPath kAllDiffusionPaths[] = {DiffusionPath::kPortable, DiffusionPath::kRowGroups,
                                                DiffusionPath::kRowPairs};

constexpr bool HasDiffusionPath(DiffusionPath path) {
    return path == DiffusionPath::kPortable ||
           (path == DiffusionPath::kRowGroups && KESTROVE_HAS_ROW_GROUPS) ||
           (path == DiffusionPath::kRowPairs && KESTROVE_HAS_ROW_PAIRS);
}

// The path the library takes: the fastest this build has.
constexpr DiffusionPath kFastestDiffusionPath = KESTROVE_HAS_ROW_PAIRS    ? DiffusionPath::kRowPairs
                                                : KESTROVE_HAS_ROW_GROUPS ? DiffusionPath::kRowGroups
                                                                          : DiffusionPath::kPortable;

// Floyd–Steinberg over rows with a palette of up to 256 colours, several rows at a time:
// writes exactly the indices the portable path writes. path is kRowGroups or kRowPairs, and
// one that this build has.
void DiffuseInRowGroups(DiffusionPath path, const uint8_t* lookup, const std::vector<BGRA>& colors,
                        const ConversionRows& rows, int32_t bound, UnchangedPixels unchanged);

}  // namespace Kestrove

#endif
