#include <Kestrove/FloydSteinbergDithering.h>
#include <Kestrove/MMCQ.h>

#include "MMCQImpl.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Kestrove {

namespace {

constexpr int kFixedShift = 4;          // values and errors are held in sixteenths
constexpr int32_t kFixedMax = 255 << kFixedShift;
constexpr int kPaletteColors = 255;     // index 255 stays free for unchanged pixels
constexpr unsigned char kUnchanged = 255;
// Errors never exceed the fixed-point range, so a wider bound bounds nothing.
constexpr double kUnboundedError = 1 << 20;

double NormalisedFactor(double factor) {
    if (factor == 0.0 || std::isnan(factor)) return 1.0;
    return std::fabs(factor);
}

int32_t ErrorBound(double factor) {
    return static_cast<int32_t>(std::min(200.0 * factor, kUnboundedError));
}

bool SamePixel(const unsigned char* a, const unsigned char* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

const BGRA& PixelAsColor(const unsigned char* pixel) {
    return *reinterpret_cast<const BGRA*>(pixel);
}

int32_t Clamp(int32_t value, int32_t lo, int32_t hi) { return std::min(std::max(value, lo), hi); }

// value / 2^shift rounded to nearest, clamped to a byte.
inline uint8_t RoundToByte(int32_t value, int shift) {
    return static_cast<uint8_t>(Clamp((value + (1 << (shift - 1))) >> shift, 0, 255));
}

inline BGRA RoundToColor(const RGBInt& value, int shift) {
    return BGRA{RoundToByte(value.b, shift), RoundToByte(value.g, shift), RoundToByte(value.r, shift), 255};
}

// Share of an error for a weight in sixteenths, rounded to nearest with halves up.
int32_t Share(int32_t weight, int32_t error) { return (weight * error + 8) >> 4; }

struct Frame {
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

// The converter reaches any palette through IPalette. For the library's own median cut it
// reads the histogram, lookup table and colours directly, which lets the compiler inline the
// two lookups per pixel; the results are the same.
struct AnyPalette {
    IPalette& palette;
    void Add(const unsigned char* pixel) const { palette.AddEntry(PixelAsColor(pixel)); }
    int IndexOf(const BGRA& color) const { return palette.PaletteValFor(color); }
    BGRA ColorAt(int index) const { return palette.PaletteColorAtIndex(index); }
};

// The accessors hold plain pointers and are passed by value, so that the compiler keeps
// them in registers instead of reloading them after every store of an index byte.
struct MedianCutBytePalette {
    const uint8_t* lookup;
    const BGRA* colors;
    int IndexOf(const BGRA& color) const {
        return lookup[MMCQImpl::ByteLookupIndex(color.r, color.g, color.b)];
    }
    BGRA ColorAt(int index) const { return colors[index]; }
};

// Counts samples straight into the histogram's cells; the caller checks its mode once.
struct MedianCutSampler {
    uint32_t* cells;
    void Add(const unsigned char* pixel) const {
        ++cells[ColorArray::CellIndex((pixel[2] >> 2) + 1, (pixel[1] >> 2) + 1, (pixel[0] >> 3) + 1)];
    }
};

struct MedianCutPalette {
    ColorArray* table;
    const BGRA* colors;
    int IndexOf(const BGRA& color) const {
        return static_cast<int>(table->Cell(color.r >> 2, color.g >> 2, color.b >> 3));
    }
    BGRA ColorAt(int index) const { return colors[index]; }
};

// The palette pass. With kMark it also leaves in the index rows which pixels are unchanged
// (kUnchanged) and which are not (0), so that the diffusion after it need not compare them
// again.
template <bool kMark, class Palette>
void SampleChangedPixels(const Palette palette, const Frame frame) {
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.SourceRow(y);
        const unsigned char* prevRow = frame.PreviousRow(y);
        unsigned char* marks = frame.IndexRow(y);
        for (int x = 0; x < frame.width; ++x) {
            const unsigned char* pixel = row + x * frame.bytesPerPixel;
            const bool same = prevRow != nullptr && SamePixel(pixel, prevRow + x * frame.bytesPerPixel);
            if (kMark) marks[x] = same ? kUnchanged : 0;
            if (!same) palette.Add(pixel);
        }
    }
}

template <class Palette>
void MapPlain(const Palette palette, const Frame frame) {
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.SourceRow(y);
        const unsigned char* prevRow = frame.PreviousRow(y);
        unsigned char* out = frame.IndexRow(y);
        for (int x = 0; x < frame.width; ++x) {
            const unsigned char* pixel = row + x * frame.bytesPerPixel;
            if (prevRow != nullptr && SamePixel(pixel, prevRow + x * frame.bytesPerPixel)) {
                out[x] = kUnchanged;
            } else {
                out[x] = static_cast<unsigned char>(palette.IndexOf(PixelAsColor(pixel)));
            }
        }
    }
}

inline RGBInt Plus(const RGBInt& a, const RGBInt& b) { return RGBInt{a.r + b.r, a.g + b.g, a.b + b.b}; }

inline RGBInt ShareOf(int32_t weight, const RGBInt& error) {
    return RGBInt{Share(weight, error.r), Share(weight, error.g), Share(weight, error.b)};
}

// Each pixel passes its bounded error on: 7/16 to the right, 3/16 below left, 5/16 below and
// 1/16 below right, the last of which is the first share that entry of the next row gets.
// The entries still open are kept in registers, not in the rows: the one for the right
// neighbour (carried) and the two of the next row that later pixels of this row still add to.
template <class Palette>
void MapDiffused(const Palette palette, const Frame frame, int32_t bound) {
    const size_t entries = static_cast<size_t>(frame.width) + 2;
    std::vector<RGBInt> currentRow(entries, RGBInt{0, 0, 0});
    std::vector<RGBInt> nextRow(entries, RGBInt{0, 0, 0});
    RGBInt* current = currentRow.data();
    RGBInt* next = nextRow.data();
    for (int y = 0; y < frame.height; ++y) {
        const unsigned char* row = frame.SourceRow(y);
        const unsigned char* prevRow = frame.PreviousRow(y);
        unsigned char* out = frame.IndexRow(y);
        RGBInt carried = current[1];
        RGBInt nextHere{0, 0, 0};   // next[x] so far
        RGBInt nextRight{0, 0, 0};  // next[x + 1] so far
        for (int x = 0; x < frame.width; ++x) {
            const unsigned char* pixel = row + x * frame.bytesPerPixel;
            const bool unchanged =
                prevRow != nullptr && SamePixel(pixel, prevRow + x * frame.bytesPerPixel);
            const RGBInt value{Clamp((pixel[2] << kFixedShift) + carried.r, 0, kFixedMax),
                               Clamp((pixel[1] << kFixedShift) + carried.g, 0, kFixedMax),
                               Clamp((pixel[0] << kFixedShift) + carried.b, 0, kFixedMax)};
            const unsigned char index =
                static_cast<unsigned char>(palette.IndexOf(RoundToColor(value, kFixedShift)));
            const BGRA chosen = palette.ColorAt(index);
            const RGBInt error{Clamp(value.r - (chosen.r << kFixedShift), -bound, bound),
                               Clamp(value.g - (chosen.g << kFixedShift), -bound, bound),
                               Clamp(value.b - (chosen.b << kFixedShift), -bound, bound)};
            carried = Plus(current[x + 2], ShareOf(7, error));
            next[x] = Plus(nextHere, ShareOf(3, error));  // nothing more reaches next[x]
            nextHere = Plus(nextRight, ShareOf(5, error));
            nextRight = ShareOf(1, error);
            out[x] = unchanged ? kUnchanged : index;
        }
        next[frame.width] = nextHere;
        next[frame.width + 1] = nextRight;
        std::swap(current, next);
    }
}

// The vector path uses the GCC and Clang vector extensions and reads a pixel's bytes and a
// vector's lanes as one integer in memory order, which holds on little-endian processors;
// elsewhere MapDiffused serves every palette.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KESTROVE_DIFFUSES_ROWS_TOGETHER 1

// The same diffusion for the library's own palettes of up to 256 colours, several rows at a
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

// The four low lanes of a vector, eight bytes: an entry of the rows' open errors or a palette
// colour.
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

// Blue, green and red of a pixel in the low three bytes.
template <int kBytes>
inline uint32_t PixelWord(const unsigned char* pixel) {
    uint32_t word;
    if (kBytes == 4) {
        std::memcpy(&word, pixel, sizeof word);
        return word & 0xFFFFFF;
    }
    uint16_t blueGreen;
    std::memcpy(&blueGreen, pixel, sizeof blueGreen);
    return blueGreen | static_cast<uint32_t>(pixel[2]) << 16;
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
inline Channels HalfUpValue(uint32_t pixelWord) { return (WidenBytes(pixelWord) << kFixedShift) + Splat(kHalf); }

struct VectorPalette {
    const uint8_t* lookup;
    // Palette colours in sixteenths plus the half: the four low lanes of a vector, eight
    // bytes an entry, so that an index reaches its entry without a separate multiply.
    const Entry* colors;
    Channels errorLow;
    Channels errorHigh;

    Channels ColorAt(uint8_t index) const { return FromEntry(colors[index]); }

    // The index of a value's rounded colour, from the value plus the half as an entry (one
    // move of its lanes into a register; every lane is below 4096): MMCQImpl::ByteLookupIndex
    // of the value divided by 16, that is red >> 6, green >> 6 and blue >> 7.
    uint8_t IndexOf(Entry lanes) const {
        return lookup[((lanes >> 27) & 0x1F800) | ((lanes >> 17) & 0x7E0) | ((lanes >> 7) & 0x1F)];
    }
};

// Pixel sizes known when compiling, and 0 for any other size, known at run time.
template <int kBytes>
int PixelSize(int bytesPerPixel) { return kBytes != 0 ? kBytes : bytesPerPixel; }

// How the diffusion learns which pixels are unchanged.
enum class UnchangedPixels {
    kNone,      // there is no previous frame
    kCompared,  // it compares each pixel with the previous frame's
    kMarked,    // the palette pass has marked them in the index rows
};

// One row's way through MapDiffused's loop, with its open entries as members.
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
            indices[x] |= index;  // a mark of kUnchanged keeps every bit set
        } else {
            // Compared without a branch: in changing content the outcome follows no pattern.
            const bool unchanged = kUnchangedPixels == UnchangedPixels::kCompared &&
                                   pixel == PixelWord<kBytes>(previous + x * PixelSize<kBytes>(bytesPerPixel));
            indices[x] = unchanged ? kUnchanged : index;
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

#if defined(__x86_64__) && defined(__SSE2__)
#define KESTROVE_DIFFUSES_ROW_PAIRS 1

// Two neighbouring rows in the lanes of one register, the upper in the low four and the lower
// in the high four, so that one instruction does the arithmetic of both. Each step moves the
// upper row to pixel x and the lower row to x - kRowLag.
inline Channels Pair(Entry low, Entry high) {
    return reinterpret_cast<Channels>(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
}

inline Entry LowHalf(Channels pair) { return static_cast<Entry>(_mm_cvtsi128_si64(reinterpret_cast<__m128i>(pair))); }

inline Entry HighHalf(Channels pair) {
    const __m128i value = reinterpret_cast<__m128i>(pair);
    return static_cast<Entry>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(value, value)));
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
        const uint8_t upperIndex = palette.IndexOf(LowHalf(value));
        const uint8_t lowerIndex = palette.IndexOf(HighHalf(value));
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

// Diffuses consecutive rows together, each a few pixels behind the one above.
template <class Row, int kRows>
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
#ifdef KESTROVE_DIFFUSES_ROW_PAIRS
        if constexpr (kRows % 2 == 0) {
            constexpr int kPairs = kRows / 2;
            DiffusedRowPair<Row> pairs[kPairs];
            for (int p = 0; p < kPairs; ++p) pairs[p] = DiffusedRowPair<Row>::Of(inside[2 * p], inside[2 * p + 1]);
            for (; step < width; ++step) {
                for (int p = 0; p < kPairs; ++p) pairs[p].Step(local, step - 2 * p * kRowLag);
            }
            for (int p = 0; p < kPairs; ++p) pairs[p].Split(inside[2 * p], inside[2 * p + 1]);
        }
#endif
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

template <int kBytes, UnchangedPixels kUnchangedPixels, int kRows>
void DiffuseGroup(const VectorPalette& palette, const Frame& frame, int y, Entry* (&entries)[kRowsTogether + 1]) {
    using Row = DiffusedRow<kBytes, kUnchangedPixels>;
    Row rows[kRows];
    for (int r = 0; r < kRows; ++r) {
        rows[r] = Row{frame.SourceRow(y + r), frame.PreviousRow(y + r), frame.bytesPerPixel,
                      frame.IndexRow(y + r), entries[r], entries[r + 1], {}, {}, {}};
    }
    DiffuseRows(palette, rows, frame.width);
    std::swap(entries[0], entries[kRows]);  // the entries below the group are the next one's above
}

template <int kBytes, UnchangedPixels kUnchangedPixels>
void DiffuseInGroups(const VectorPalette& palette, const Frame& frame) {
    const size_t count = static_cast<size_t>(frame.width) + 2;
    std::vector<Entry> storage(count * (kRowsTogether + 1), 0);
    Entry* entries[kRowsTogether + 1];
    for (int i = 0; i <= kRowsTogether; ++i) entries[i] = storage.data() + count * i;
    int y = 0;
    for (; y + kRowsTogether <= frame.height; y += kRowsTogether) {
        DiffuseGroup<kBytes, kUnchangedPixels, kRowsTogether>(palette, frame, y, entries);
    }
    for (; y < frame.height; ++y) DiffuseGroup<kBytes, kUnchangedPixels, 1>(palette, frame, y, entries);
}

template <UnchangedPixels kUnchangedPixels>
void DiffuseInGroups(const VectorPalette& palette, const Frame& frame) {
    switch (frame.bytesPerPixel) {
    case 3: return DiffuseInGroups<3, kUnchangedPixels>(palette, frame);
    case 4: return DiffuseInGroups<4, kUnchangedPixels>(palette, frame);
    default: return DiffuseInGroups<0, kUnchangedPixels>(palette, frame);
    }
}

void MapDiffusedInRowGroups(const uint8_t* lookup, const std::vector<BGRA>& palette, const Frame& frame,
                            int32_t bound, bool marked) {
    std::vector<Entry> colors(256);
    for (size_t i = 0; i < palette.size(); ++i) colors[i] = ToEntry(HalfUpValue(PixelWord<0>(&palette[i].b)));
    // No error exceeds the fixed-point range, so a wider bound changes nothing.
    const int16_t limit = static_cast<int16_t>(std::min(bound, kFixedMax));
    const VectorPalette vectorPalette{lookup, colors.data(), Splat(static_cast<int16_t>(-limit)), Splat(limit)};
    if (frame.prev == nullptr) {
        DiffuseInGroups<UnchangedPixels::kNone>(vectorPalette, frame);
    } else if (marked) {
        DiffuseInGroups<UnchangedPixels::kMarked>(vectorPalette, frame);
    } else {
        DiffuseInGroups<UnchangedPixels::kCompared>(vectorPalette, frame);
    }
}

constexpr bool kDiffusesRowsTogether = true;
#else
constexpr bool kDiffusesRowsTogether = false;
#endif // KESTROVE_DIFFUSES_ROWS_TOGETHER

} // namespace

BGRA RGBInt::ToBGRA(int shift) const { return RoundToColor(*this, shift); }

namespace {

// Clears the palette, feeds it the frame's changed pixels through sampler, and builds it.
template <class Sampler>
void BuildPalette(IPalette& palette, const Sampler& sampler, const Frame& frame) {
    palette.Clear();
    if (palette.WantsSampleEntries()) SampleChangedPixels<false>(sampler, frame);
    palette.CreatePalette(kPaletteColors);
}

template <class Palette>
void MapFrame(const Palette& palette, const Frame& frame, bool diffuse, int32_t bound) {
    if (frame.width == 0 || frame.height == 0) return;
    if (diffuse) {
        MapDiffused(palette, frame, bound);
    } else {
        MapPlain(palette, frame);
    }
}

} // namespace

FloydSteinbergDithering::FloydSteinbergDithering(IPalette* palette, bool useDithering,
                                                 double factor)
    : _Palette(palette), _UseDithering(useDithering), _DitheringFactor(NormalisedFactor(factor)) {}

void FloydSteinbergDithering::Convert(int width, int height, const unsigned char* src,
                                      int srcStride, int srcBytesPerPixel,
                                      const unsigned char* prev, int prevStride,
                                      unsigned char* dst, int dstStride, bool buildPalette) {
    const bool readable = srcBytesPerPixel >= 3;
    const Frame frame{readable ? std::max(width, 0) : 0, readable ? std::max(height, 0) : 0,
                      src, srcStride, srcBytesPerPixel, prev, prevStride, dst, dstStride};
    const int32_t bound = ErrorBound(_DitheringFactor);
    MMCQ* medianCut = dynamic_cast<MMCQ*>(_Palette);
    if (medianCut == nullptr) {
        const AnyPalette any{*_Palette};
        if (buildPalette) BuildPalette(*_Palette, any, frame);
        MapFrame(any, frame, _UseDithering, bound);
        return;
    }
    MMCQImpl& impl = *medianCut->_Impl;
    // Unchanged pixels are marked only for the diffusion that reads the marks; plain mapping
    // compares them itself.
    const bool marked = buildPalette && prev != nullptr && _UseDithering && kDiffusesRowsTogether;
    if (buildPalette) {
        _Palette->Clear();
        KESTROVE_FATAL_ASSERT(impl._ColorArray->_Mode == HISTOGRAM);
        const MedianCutSampler sampler{impl._ColorArray->_Cells};
        if (marked) {
            SampleChangedPixels<true>(sampler, frame);
        } else {
            SampleChangedPixels<false>(sampler, frame);
        }
        _Palette->CreatePalette(kPaletteColors);
    }
    const MedianCutPalette cells{impl._ColorArray, impl._Colors.data()};
    if (frame.width == 0 || frame.height == 0) return;
    impl.PaletteValFor(0, 0, 0);  // the lookup's own assertion when no palette was built yet
    if (const uint8_t* lookup = impl.ByteLookup()) {
#ifdef KESTROVE_DIFFUSES_ROWS_TOGETHER
        if (_UseDithering) return MapDiffusedInRowGroups(lookup, impl._Colors, frame, bound, marked);
#endif
        MapFrame(MedianCutBytePalette{lookup, impl._Colors.data()}, frame, _UseDithering, bound);
    } else {
        MapFrame(cells, frame, _UseDithering, bound);
    }
}

} // namespace Kestrove
