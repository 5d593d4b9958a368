// Floyd–Steinberg diffusion of several rows at a time in vector registers, for the library's
// own palettes of up to 256 colours. Writes exactly what the converter's portable loop writes.

#include "ColorKey.h"
#include "Diffusion.h"

#include "FatalAssert.h"
#include "IndexBytes.h"
#include "MMCQImpl.h"
#include "PixelWords.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#if KESTROVE_HAS_ROW_GROUPS && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Kestrove {

#if KESTROVE_HAS_ROW_GROUPS

namespace {

// The converter's diffusion for the library's own palettes of up to 256 colours, several rows at a
// time. A pixel's error reaches its right neighbour at once, so one row is a chain of dependent
// steps; the row below only needs the errors of the three pixels above it, so it can follow a
// few pixels behind, and the processor works on all the chains together.
//
// The three channels of a value or error share the four low lanes of one vector register, in
// the pixel's own order (blue, green, red) and in sixteenths like above. The fourth lane holds
// a figure within the same bounds that nothing reads; the four high lanes hold the same for the
// row below (DiffusedRowPair) or more such figures. Sixteen bits hold every figure: values and
// palette colours lie in [0, 4080], errors in [-4080, 4080], and a value plus the shares that
// reach it stays within [-4080, 8160]. Values and colours are held plus the rounding half (8),
// which leaves their differences, the errors, as they are and saves adding it before each
// lookup.
typedef int16_t Channels __attribute__((vector_size(16)));

constexpr int16_t kHalf = 1 << (kFixedShift - 1);

inline Channels Min(Channels a, Channels b) { return a < b ? a : b; }
inline Channels Max(Channels a, Channels b) { return a > b ? a : b; }
inline Channels Splat(int16_t value) { return Channels{} + value; }

// Four lanes of a vector as one 64-bit integer, the first lane lowest: how the open entries
// of the rows and the palette colours are stored.
typedef uint64_t Entry;

inline Channels FromEntry(Entry entry) {
    typedef uint64_t Halves __attribute__((vector_size(16)));
    return reinterpret_cast<Channels>(Halves{entry, 0});
}

inline Entry ToEntry(Channels value) {
    Entry entry;
    std::memcpy(&entry, &value, sizeof entry);
    return entry;
}

// The four shares of an error, (weight * error + 8) >> 4 for the weights 7, 3, 5 and 1, from
// sums and differences only; the share to the right, on which the next pixel waits, in the
// fewest steps.
struct Shares {
    Channels right;
    Channels belowLeft;
    Channels below;
    Channels belowRight;
};

inline Shares SharesOf(Channels error) {
    const Channels rounded = error + Splat(8);
    const Channels twice = error + error;
    return Shares{(error * 8 + (Splat(8) - error)) >> 4, (rounded + twice) >> 4,
                  (rounded + (twice + twice)) >> 4, rounded >> 4};
}

// The four bytes of a word in the four low lanes.
inline Channels WidenBytes(uint32_t word) {
#if defined(__SSE2__)
    return reinterpret_cast<Channels>(
        _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(word)), _mm_setzero_si128()));
#else
    typedef uint8_t PixelBytes __attribute__((vector_size(8)));
    return __builtin_convertvector(reinterpret_cast<PixelBytes>(static_cast<uint64_t>(word)), Channels);
#endif
}

// The pixel in sixteenths plus the rounding half.
inline Channels HalfUpValue(uint32_t pixelWord) {
    return (WidenBytes(pixelWord) << kFixedShift) + Splat(kHalf);
}

// The byte lookup's index of a value plus the half, given as an entry (every lane below
// 4096): MMCQImpl::ByteLookupIndex of the value divided by 16, that is red >> 6, green >> 6
// and blue >> 7 of the lanes.
constexpr int LookupIndexOfLanes(Entry lanes) {
    return static_cast<int>(((lanes >> 27) & 0x1F800) | ((lanes >> 17) & 0x7E0) | ((lanes >> 7) & 0x1F));
}

constexpr Entry LanesOfColor(int red, int green, int blue) {
    return (static_cast<Entry>(red * 16 + kHalf) << 32) | (static_cast<Entry>(green * 16 + kHalf) << 16) |
           static_cast<Entry>(blue * 16 + kHalf);
}

static_assert(LookupIndexOfLanes(LanesOfColor(0, 0, 0)) == MMCQImpl::ByteLookupIndex(0, 0, 0), "");
static_assert(LookupIndexOfLanes(LanesOfColor(255, 255, 255)) == MMCQImpl::ByteLookupIndex(255, 255, 255),
              "");
static_assert(LookupIndexOfLanes(LanesOfColor(200, 7, 130)) == MMCQImpl::ByteLookupIndex(200, 7, 130), "");
static_assert(LookupIndexOfLanes(LanesOfColor(3, 129, 64)) == MMCQImpl::ByteLookupIndex(3, 129, 64), "");

struct VectorPalette {
    const uint8_t* lookup;
    // Palette colours in sixteenths plus the half: the four low lanes of a vector, eight
    // bytes an entry, so that an index reaches its entry without a separate multiply.
    const Entry* colors;
    Channels errorLow;
    Channels errorHigh;

    Channels ColorAt(uint8_t index) const { return FromEntry(colors[index]); }

    // The index of a value's rounded colour, from the value plus the half as an entry.
    uint8_t IndexOf(Entry lanes) const { return lookup[LookupIndexOfLanes(lanes)]; }
};

// Pixel sizes known when compiling, and 0 for any other size, known at run time.
template <int kBytes>
int PixelSize(int bytesPerPixel) {
    return kBytes != 0 ? kBytes : bytesPerPixel;
}

// One row's way through the portable diffusion's loop, with its open entries as members.
template <int kBytes, UnchangedPixels kUnchangedPixels>
struct DiffusedRow {
    const unsigned char* pixels;
    const unsigned char* previous;
    int bytesPerPixel;
    unsigned char* indices;
    const Entry* above;  // the entries this row receives, one ahead of the pixels
    Entry* below;        // the entries it passes on
    Channels carried;
    Channels belowHere;
    Channels belowRight;

    void Start() {
        carried = FromEntry(above[1]);
        belowHere = Channels{};
        belowRight = Channels{};
    }

    uint32_t PixelAt(int x) const { return PixelWord<kBytes>(pixels + x * PixelSize<kBytes>(bytesPerPixel)); }

    void WriteIndex(int x, uint32_t pixel, uint8_t index) const {
        if (kUnchangedPixels == UnchangedPixels::kMarked) {
            indices[x] |= index;  // a mark of kUnchangedIndex keeps every bit set
        } else {
            // Compared without a branch: in changing content the outcome follows no pattern.
            const bool unchanged =
                kUnchangedPixels == UnchangedPixels::kCompared &&
                pixel == PixelWord<kBytes>(previous + x * PixelSize<kBytes>(bytesPerPixel));
            indices[x] = unchanged ? kUnchangedIndex : index;
        }
    }

    void Step(const VectorPalette& palette, int x) {
        const uint32_t pixel = PixelAt(x);
        const Channels value = Min(Max(HalfUpValue(pixel) + carried, Splat(kHalf)), Splat(kFixedMax + kHalf));
        const uint8_t index = palette.IndexOf(ToEntry(value));
        const Channels error = Min(Max(value - palette.ColorAt(index), palette.errorLow), palette.errorHigh);
        const Shares shares = SharesOf(error);
        carried = FromEntry(above[x + 2]) + shares.right;
        below[x] = ToEntry(belowHere + shares.belowLeft);
        belowHere = belowRight + shares.below;
        belowRight = shares.belowRight;
        WriteIndex(x, pixel, index);
    }

    void Finish(int width) {
        below[width] = ToEntry(belowHere);
        below[width + 1] = ToEntry(belowRight);
    }
};

// Each row runs this many pixels behind the one above it, by which time the entries it reads
// are complete.
constexpr int kRowLag = 3;

#if KESTROVE_HAS_ROW_PAIRS

// Two neighbouring rows in the lanes of one register, the upper in the low four and the lower
// in the high four, so that one instruction does the arithmetic of both. Each step moves the
// upper row to pixel x and the lower row to x - kRowLag.
inline Channels Pair(Entry low, Entry high) {
    return reinterpret_cast<Channels>(
        _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
}

inline Entry LowHalf(Channels pair) {
    return static_cast<Entry>(_mm_cvtsi128_si64(reinterpret_cast<__m128i>(pair)));
}

inline Entry HighHalf(Channels pair) {
    const __m128i value = reinterpret_cast<__m128i>(pair);
    return static_cast<Entry>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(value, value)));
}

// The byte lookup's indices of the two values of a pair (each plus the half, every lane below
// 4096), worked out in the vector register: LookupIndexOfLanes of each half. An unsigned
// multiply keeping the high half shifts each lane right (blue by 7, green and red by 6, the
// fourth lane to nothing), and a multiply-add of neighbouring lanes places blue and green in
// one figure and red in the next, which an add of the two completes.
inline void LookupIndicesOfPair(Channels value, int& upper, int& lower) {
    const __m128i shifts = _mm_set_epi16(0, 1 << 10, 1 << 10, 1 << 9, 0, 1 << 10, 1 << 10, 1 << 9);
    const __m128i places = _mm_set_epi16(0, 1 << 11, 1 << 5, 1, 0, 1 << 11, 1 << 5, 1);
    const __m128i cells = _mm_mulhi_epu16(reinterpret_cast<__m128i>(value), shifts);
    const __m128i parts = _mm_madd_epi16(cells, places);
    const __m128i sums = _mm_add_epi32(parts, _mm_shuffle_epi32(parts, _MM_SHUFFLE(2, 3, 0, 1)));
    upper = _mm_cvtsi128_si32(sums);
    lower = _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
}

// The rows' pointers are copies; their open entries live in the pair's registers until Split.
template <class Row>
struct DiffusedRowPair {
    Row upper;
    Row lower;
    Channels carried;
    Channels belowHere;
    Channels belowRight;

    static DiffusedRowPair Of(const Row& upper, const Row& lower) {
        return DiffusedRowPair{upper, lower, Pair(ToEntry(upper.carried), ToEntry(lower.carried)),
                               Pair(ToEntry(upper.belowHere), ToEntry(lower.belowHere)),
                               Pair(ToEntry(upper.belowRight), ToEntry(lower.belowRight))};
    }

    // Hands the open entries back to the two rows.
    void Split(Row& upperRow, Row& lowerRow) const {
        upperRow.carried = FromEntry(LowHalf(carried));
        lowerRow.carried = FromEntry(HighHalf(carried));
        upperRow.belowHere = FromEntry(LowHalf(belowHere));
        lowerRow.belowHere = FromEntry(HighHalf(belowHere));
        upperRow.belowRight = FromEntry(LowHalf(belowRight));
        lowerRow.belowRight = FromEntry(HighHalf(belowRight));
    }

    void Step(const VectorPalette& palette, int x) {
        const int xl = x - kRowLag;
        const uint32_t upperPixel = upper.PixelAt(x);
        const uint32_t lowerPixel = lower.PixelAt(xl);
        const __m128i words = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(upperPixel)),
                                                 _mm_cvtsi32_si128(static_cast<int>(lowerPixel)));
        const Channels pixels = reinterpret_cast<Channels>(_mm_unpacklo_epi8(words, _mm_setzero_si128()));
        const Channels value = Min(Max((pixels << kFixedShift) + Splat(kHalf) + carried, Splat(kHalf)),
                                   Splat(kFixedMax + kHalf));
        int upperCell, lowerCell;
        LookupIndicesOfPair(value, upperCell, lowerCell);
        const uint8_t upperIndex = palette.lookup[upperCell];
        const uint8_t lowerIndex = palette.lookup[lowerCell];
        const Channels chosen = Pair(palette.colors[upperIndex], palette.colors[lowerIndex]);
        const Channels error = Min(Max(value - chosen, palette.errorLow), palette.errorHigh);
        const Shares shares = SharesOf(error);
        carried = Pair(upper.above[x + 2], lower.above[xl + 2]) + shares.right;
        const Channels belowLeft = belowHere + shares.belowLeft;
        upper.below[x] = LowHalf(belowLeft);
        lower.below[xl] = HighHalf(belowLeft);
        belowHere = belowRight + shares.below;
        belowRight = shares.belowRight;
        upper.WriteIndex(x, upperPixel, upperIndex);
        lower.WriteIndex(xl, lowerPixel, lowerIndex);
    }
};

// Steps the rows of a group, all inside the frame, two rows a register until the end of the
// first row; returns the step reached.
template <class Row, int kRows>
int StepInPairs(const VectorPalette& palette, Row (&inside)[kRows], int step, int width) {
    constexpr int kPairs = kRows / 2;
    DiffusedRowPair<Row> pairs[kPairs];
    for (int p = 0; p < kPairs; ++p) pairs[p] = DiffusedRowPair<Row>::Of(inside[2 * p], inside[2 * p + 1]);
    for (; step < width; ++step) {
        for (int p = 0; p < kPairs; ++p) pairs[p].Step(palette, step - 2 * p * kRowLag);
    }
    for (int p = 0; p < kPairs; ++p) pairs[p].Split(inside[2 * p], inside[2 * p + 1]);
    return step;
}
#else
template <class Row, int kRows>
int StepInPairs(const VectorPalette&, Row (&)[kRows], int step, int) {
    return step;  // never called: a build without pairs has no kRowPairs path
}
#endif

// One step of a group of rows where some rows have not yet begun or have already ended.
template <class Row, int kRows>
void StepRowsInside(const VectorPalette& palette, Row (&rows)[kRows], int step, int width) {
    for (int r = 0; r < kRows; ++r) {
        const int x = step - r * kRowLag;
        if (x < 0 || x >= width) continue;
        if (x == 0) rows[r].Start();
        rows[r].Step(palette, x);
        if (x == width - 1) rows[r].Finish(width);
    }
}

// Diffuses consecutive rows together, each a few pixels behind the one above; with kPairs
// two rows share a register where the group has an even number of rows.
template <bool kPairs, class Row, int kRows>
void DiffuseRows(const VectorPalette& palette, Row (&rows)[kRows], int width) {
    constexpr int ramp = (kRows - 1) * kRowLag;  // steps before the last row begins
    const int steps = width + ramp;
    int step = 0;
    for (; step < ramp; ++step) StepRowsInside(palette, rows, step, width);
    if (step < width) {  // every row inside the frame
        rows[kRows - 1].Start();
        // A copy no other function sees, which the compiler keeps in registers alone.
        Row inside[kRows];
        std::copy(rows, rows + kRows, inside);
        const VectorPalette local = palette;  // index stores cannot reach a local
        if constexpr (kPairs && kRows % 2 == 0) step = StepInPairs(local, inside, step, width);
        for (; step < width; ++step) {
            for (int r = 0; r < kRows; ++r) inside[r].Step(local, step - r * kRowLag);
        }
        std::copy(inside, inside + kRows, rows);
        rows[0].Finish(width);
    }
    for (; step < steps; ++step) StepRowsInside(palette, rows, step, width);
}

// Rows diffused together. Each carries its own chain of dependent steps, and this many
// chains, two registers of two rows where the processor allows, keep it busy while one waits
// for its lookups.
constexpr int kRowsTogether = 4;

template <bool kPairs, int kBytes, UnchangedPixels kUnchangedPixels, int kRows>
void DiffuseGroup(const VectorPalette& palette, const ConversionRows& frame, int y,
                  Entry* (&entries)[kRowsTogether + 1]) {
    using Row = DiffusedRow<kBytes, kUnchangedPixels>;
    Row rows[kRows];
    for (int r = 0; r < kRows; ++r) {
        rows[r] = Row{frame.SourceRow(y + r),
                      frame.PreviousRow(y + r),
                      frame.bytesPerPixel,
                      frame.IndexRow(y + r),
                      entries[r],
                      entries[r + 1],
                      {},
                      {},
                      {}};
    }
    // Rows further down need no more pixels than the first: a few more are diffused than they
    // need, which reaches no index kept.
    DiffuseRows<kPairs>(palette, rows, frame.DiffusedWidth(y));
    std::swap(entries[0], entries[kRows]);  // the entries below the group are the next one's above
}

template <bool kPairs, int kBytes, UnchangedPixels kUnchangedPixels>
void DiffuseInGroups(const VectorPalette& palette, const ConversionRows& frame) {
    const size_t count = static_cast<size_t>(frame.width) + 2;
    std::vector<Entry> storage(count * (kRowsTogether + 1), 0);
    Entry* entries[kRowsTogether + 1];
    for (int i = 0; i <= kRowsTogether; ++i) entries[i] = storage.data() + count * i;
    int y = 0;
    for (; y + kRowsTogether <= frame.height; y += kRowsTogether) {
        DiffuseGroup<kPairs, kBytes, kUnchangedPixels, kRowsTogether>(palette, frame, y, entries);
    }
    for (; y < frame.height; ++y)
        DiffuseGroup<kPairs, kBytes, kUnchangedPixels, 1>(palette, frame, y, entries);
}

// Run-time choices turned into template arguments, so that each combination compiles to a
// loop of its own: pairs or not, the pixel size, how unchanged pixels are known.
template <bool kPairs, UnchangedPixels kUnchangedPixels>
void DiffuseInGroups(const VectorPalette& palette, const ConversionRows& frame) {
    switch (frame.bytesPerPixel) {
        case 3: return DiffuseInGroups<kPairs, 3, kUnchangedPixels>(palette, frame);
        case 4: return DiffuseInGroups<kPairs, 4, kUnchangedPixels>(palette, frame);
        default: return DiffuseInGroups<kPairs, 0, kUnchangedPixels>(palette, frame);
    }
}

template <bool kPairs>
void DiffuseInGroups(const VectorPalette& palette, const ConversionRows& frame, UnchangedPixels unchanged) {
    switch (unchanged) {
        case UnchangedPixels::kNone: return DiffuseInGroups<kPairs, UnchangedPixels::kNone>(palette, frame);
        case UnchangedPixels::kCompared:
            return DiffuseInGroups<kPairs, UnchangedPixels::kCompared>(palette, frame);
        case UnchangedPixels::kMarked:
            return DiffuseInGroups<kPairs, UnchangedPixels::kMarked>(palette, frame);
    }
}

}  // namespace

void DiffuseInRowGroups(DiffusionPath path, const uint8_t* lookup, const std::vector<BGRA>& palette,
                        const ConversionRows& rows, int32_t bound, UnchangedPixels unchanged) {
    KESTROVE_FATAL_ASSERT(path != DiffusionPath::kPortable && HasDiffusionPath(path));
    std::vector<Entry> colors(256);
    for (size_t i = 0; i < palette.size(); ++i) colors[i] = ToEntry(HalfUpValue(ColorKey(palette[i])));
    // No error exceeds the fixed-point range, so a wider bound changes nothing.
    const int16_t limit = static_cast<int16_t>(std::min(bound, kFixedMax));
    const VectorPalette vectorPalette{lookup, colors.data(), Splat(static_cast<int16_t>(-limit)),
                                      Splat(limit)};
    if (path == DiffusionPath::kRowPairs) {
        DiffuseInGroups<true>(vectorPalette, rows, unchanged);
    } else {
        DiffuseInGroups<false>(vectorPalette, rows, unchanged);
    }
}

#else  // no vector extensions: the portable path serves every frame

void DiffuseInRowGroups(DiffusionPath, const uint8_t*, const std::vector<BGRA>&, const ConversionRows&,
                        int32_t, UnchangedPixels) {
    KESTROVE_FATAL_ASSERT(!"this build diffuses no rows in groups");
}

#endif

}  // namespace Kestrove
