#ifndef KESTROVE_DIFFUSION_H
#define KESTROVE_DIFFUSION_H

// What the converter's diffusions share: the rows of the area being converted, values and
// errors in sixteenths, how they learn which pixels are unchanged, and which diffusion paths
// this build has.

#include <Kestrove/FloydSteinbergDithering.h>
#include <Kestrove/GifBitmap.h>

#include "PixelWords.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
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

// The largest error a diffusion passes on, in sixteenths a channel: perFactor at factor 1,
// scaled by the (normalised) factor, and never past the fixed-point range, where a wider bound
// bounds nothing.
inline int32_t ErrorBound(double perFactor, double factor) {
    constexpr double kUnboundedError = 1 << 20;
    const double bound = perFactor * NormalisedDitheringFactor(factor);
    return static_cast<int32_t>(bound < kUnboundedError ? bound : kUnboundedError);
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
    // For a diffusion whose caller keeps no index right of the first lastRowWidth of a row:
    // row y then stops after lastRowWidth + (height - 1 - y) pixels, the last one whose error
    // can still reach a kept index. Negative: every row whole.
    int lastRowWidth = -1;

    // The pixels of row y that a diffusion works through.
    int DiffusedWidth(int y) const {
        if (lastRowWidth < 0) return width;
        const int64_t reach = static_cast<int64_t>(lastRowWidth) + (height - 1 - y);
        return static_cast<int>(std::min<int64_t>(width, reach));
    }

    const unsigned char* SourceRow(int y) const { return src + static_cast<std::ptrdiff_t>(y) * srcStride; }
    const unsigned char* PreviousRow(int y) const {
        return prev != nullptr ? prev + static_cast<std::ptrdiff_t>(y) * prevStride : nullptr;
    }
    unsigned char* IndexRow(int y) const { return dst + static_cast<std::ptrdiff_t>(y) * dstStride; }
};

inline RGBInt Plus(const RGBInt& a, const RGBInt& b) { return RGBInt{a.r + b.r, a.g + b.g, a.b + b.b}; }

inline RGBInt ShareOf(int32_t weight, const RGBInt& error) {
    return RGBInt{Share(weight, error.r), Share(weight, error.g), Share(weight, error.b)};
}

// What value leaves once chosen stands for it, each channel within the bound.
inline RGBInt BoundedError(const RGBInt& value, const BGRA& chosen, int32_t bound) {
    return RGBInt{Clamp(value.r - (chosen.r << kFixedShift), -bound, bound),
                  Clamp(value.g - (chosen.g << kFixedShift), -bound, bound),
                  Clamp(value.b - (chosen.b << kFixedShift), -bound, bound)};
}

// The walks below take the rows by value, so that the compiler keeps them in registers
// instead of reloading them after every store of an index byte.
//
// Visits the pixels of the rows in order: visit(pixel, unchanged, index) with whether the
// pixel equals the previous frame's (false when there is none) and its byte in the index
// rows; the walk stops when visit gives false.
template <class Visit>
void VisitPixels(const ConversionRows rows, Visit visit) {
    for (int y = 0; y < rows.height; ++y) {
        const unsigned char* row = rows.SourceRow(y);
        const unsigned char* prevRow = rows.PreviousRow(y);
        unsigned char* out = rows.IndexRow(y);
        for (int x = 0; x < rows.width; ++x) {
            const unsigned char* pixel = row + x * rows.bytesPerPixel;
            const bool unchanged = prevRow != nullptr && SamePixel(pixel, prevRow + x * rows.bytesPerPixel);
            if (!visit(pixel, unchanged, out[x])) return;
        }
    }
}

// Maps each pixel of the rows on its own: indexOf(pixel) gives its index; a pixel equal to the
// previous frame's gets unchangedIndex.
template <class IndexOf>
void MapEachPixel(const ConversionRows& rows, unsigned char unchangedIndex, IndexOf indexOf) {
    VisitPixels(rows, [&](const unsigned char* pixel, bool unchanged, unsigned char& index) {
        index = unchanged ? unchangedIndex : static_cast<unsigned char>(indexOf(pixel));
        return true;
    });
}

// Floyd–Steinberg over the rows, one pixel after another: each pixel passes its error on, 7/16
// to the right, 3/16 below left, 5/16 below and 1/16 below right. choose(pixel, value, error)
// gives the index for the pixel whose colour with the error that reached it is value (in
// sixteenths, clamped), and sets the error it passes on. Unchanged pixels take part in the
// diffusion but are written as unchangedIndex.
//
// The entries still open are kept in registers, not in the rows: the one for the right
// neighbour (carried) and the two of the next row that later pixels of this row still add to.
template <class Choose>
void DiffuseEachPixel(const ConversionRows rows, unsigned char unchangedIndex, Choose choose) {
    const size_t entries = static_cast<size_t>(rows.width) + 2;
    std::vector<RGBInt> currentRow(entries, RGBInt{0, 0, 0});
    std::vector<RGBInt> nextRow(entries, RGBInt{0, 0, 0});
    RGBInt* current = currentRow.data();
    RGBInt* next = nextRow.data();
    for (int y = 0; y < rows.height; ++y) {
        const unsigned char* row = rows.SourceRow(y);
        const unsigned char* prevRow = rows.PreviousRow(y);
        unsigned char* out = rows.IndexRow(y);
        RGBInt carried = current[1];
        RGBInt nextHere{0, 0, 0};   // next[x] so far
        RGBInt nextRight{0, 0, 0};  // next[x + 1] so far
        const int width = rows.DiffusedWidth(y);
        for (int x = 0; x < width; ++x) {
            const unsigned char* pixel = row + x * rows.bytesPerPixel;
            const bool unchanged = prevRow != nullptr && SamePixel(pixel, prevRow + x * rows.bytesPerPixel);
            const RGBInt value{Clamp((pixel[2] << kFixedShift) + carried.r, 0, kFixedMax),
                               Clamp((pixel[1] << kFixedShift) + carried.g, 0, kFixedMax),
                               Clamp((pixel[0] << kFixedShift) + carried.b, 0, kFixedMax)};
            RGBInt error{0, 0, 0};
            const unsigned char index = static_cast<unsigned char>(choose(pixel, value, error));
            carried = Plus(current[x + 2], ShareOf(7, error));
            next[x] = Plus(nextHere, ShareOf(3, error));  // nothing more reaches next[x]
            nextHere = Plus(nextRight, ShareOf(5, error));
            nextRight = ShareOf(1, error);
            out[x] = unchanged ? unchangedIndex : index;
        }
        next[width] = nextHere;
        next[width + 1] = nextRight;
        std::swap(current, next);
    }
}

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
