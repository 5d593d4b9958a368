#ifndef KESTROVE_MMCQIMPL_H
#define KESTROVE_MMCQIMPL_H

// The median-cut quantizer's workings: the colour table that serves as histogram,
// cumulative histogram and lookup table, the boxes of the colour space, their priority
// queue and the cut itself.

#include <Kestrove/GifBitmap.h>
#include <Kestrove/MMCQ.h>

#include "FatalAssert.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kestrove {

// Reduced colour space: red and green keep 6 bits, blue 5.
constexpr int kRedCells = 64;
constexpr int kGreenCells = 64;
constexpr int kBlueCells = 32;
constexpr int kColorCells = kRedCells * kGreenCells * kBlueCells;

// A box of the reduced colour space: three half-open ranges.
struct VBox {
    int32_t _RedBegin;
    int32_t _RedEnd;
    int32_t _GreenBegin;
    int32_t _GreenEnd;
    int32_t _BlueBegin;
    int32_t _BlueEnd;
};

enum ColorArrayMode : int32_t { HISTOGRAM = 0, CUMULATIVE_HISTOGRAM = 1, PALETTE_LOOKUP = 2 };

// 65 x 65 x 33 cells: a zero border plane on each axis lets the cumulative sums be read
// without bounds tests. The owner zero-fills the whole structure, which leaves an empty
// histogram in HISTOGRAM mode.
struct ColorArray {
    static constexpr int kRedStride = (kGreenCells + 1) * (kBlueCells + 1);  // 2145
    static constexpr int kGreenStride = kBlueCells + 1;                      // 33
    static constexpr int kCellCount = (kRedCells + 1) * kRedStride;          // 139425

    uint32_t _Cells[kCellCount];
    ColorArrayMode _Mode;

    static int CellIndex(int red, int green, int blue) {
        return red * kRedStride + green * kGreenStride + blue;
    }
    uint32_t Cell(int red, int green, int blue) const { return _Cells[CellIndex(red, green, blue)]; }

    // Counts samples of a reduced colour: one, or count at once.
    void AddEntry(int red, int green, int blue, uint32_t count = 1) {
        KESTROVE_FATAL_ASSERT(_Mode == HISTOGRAM);
        _Cells[CellIndex(red + 1, green + 1, blue + 1)] += count;
    }
    // With pendingCounts (SampleCounter's table) its counts are added in first, and cleared.
    void ConvertToCumulativeHistogram(uint32_t* pendingCounts = nullptr);
    void AddPendingCounts(uint32_t* counts);
    int32_t VBoxPopulation(const VBox& box) const;
    void AverageValueIn(const VBox& box, double& red, double& green, double& blue) const;
    void SetEntireVBoxToPaletteValue(const VBox& box, int value);
    int PaletteValue(int red, int green, int blue) const {
        KESTROVE_FATAL_ASSERT(_Mode == PALETTE_LOOKUP);
        return static_cast<int>(Cell(red, green, blue));
    }
    // The same from a palette's byte lookup, when it has one: the cells then still hold the
    // cumulative histogram.
    int PaletteValue(int red, int green, int blue, const uint8_t* byteLookup) const {
        KESTROVE_FATAL_ASSERT(_Mode == PALETTE_LOOKUP);
        if (byteLookup != nullptr) return byteLookup[(red << 11) | (green << 5) | blue];
        return static_cast<int>(Cell(red, green, blue));
    }
    // Marks the lookup as held in the palette's byte lookup alone.
    void LookUpInBytes() { _Mode = PALETTE_LOOKUP; }
};

enum Axis : int32_t { RED = 0, GREEN = 1, BLUE = 2 };

// What orders the box queue: a box's rank, fixed while it waits in the queue.
class IVBoxRanking {
public:
    virtual int64_t RankOf(const VBox& box) const = 0;

protected:
    ~IVBoxRanking() = default;
};

// A binary max-heap of boxes, each held with its rank, worked out once as it enters. Its push
// and pop rules fix the order of boxes of equal rank, and with it which box is cut next and the
// order of the palette.
class VBoxes {
public:
    explicit VBoxes(const IVBoxRanking* ranking) : _Ranking(ranking) {}

    void Add(const VBox& box);
    void Add(const std::vector<VBox>& boxes);
    VBox TakeNextInQueue();
    std::vector<VBox> TakeAll();
    void Clear() { _Boxes.clear(); }
    std::size_t Size() const { return _Boxes.size(); }

private:
    struct RankedBox {
        VBox box;
        int64_t rank;
    };
    std::vector<RankedBox> _Boxes;
    const IVBoxRanking* _Ranking;
};

class MMCQImpl final : public IVBoxRanking {
public:
    MMCQImpl();
    ~MMCQImpl();
    MMCQImpl(const MMCQImpl&) = delete;
    MMCQImpl& operator=(const MMCQImpl&) = delete;

    void Init();
    void CreatePalette(int colorCount);
    // Makes colors (at most 255) the palette, each cell looking up the colour nearest to its
    // centre, as for a palette kept from a colour table rather than cut from samples.
    void AdoptColors(const std::vector<BGRA>& colors);
    int PaletteValFor(int red, int green, int blue) const {
        return _ColorArray->PaletteValue(red >> 2, green >> 2, blue >> 3, ByteLookup());
    }
    int64_t RankOf(const VBox& box) const override { return ValueOf(box); }
    int64_t ValueOf(const VBox& box) const;
    int MedianEntry(const VBox& box, Axis axis) const;

    // The histogram's cells, for counting samples straight into them (SampleCellIndex) between
    // Init and CreatePalette.
    uint32_t* SampleCells() {
        KESTROVE_FATAL_ASSERT(_ColorArray->_Mode == HISTOGRAM);
        return _ColorArray->_Cells;
    }
    // Counts count samples of one cell, given in byte lookup order (ByteLookupIndex), between
    // Init and CreatePalette: for passes that gather their own counts per cell.
    void CountInCell(int lookupIndex, uint32_t count) {
        _ColorArray->AddEntry(lookupIndex >> 11, (lookupIndex >> 5) & 63, lookupIndex & 31, count);
    }
    // Counts samples apart from the histogram, for passes over many pixels: a table of counts in
    // byte lookup order (ByteLookupIndex), whose index a pixel word gives in a few operations.
    // CreatePalette adds them in.
    struct SampleCounter {
        uint32_t* counts;
        void Count(int lookupIndex) const { ++counts[lookupIndex]; }
    };
    SampleCounter Counter();
    // ByteLookupIndex of a pixel's word, blue in the low byte (PixelWord).
    static constexpr int ByteLookupIndexOfWord(uint32_t word) {
        return static_cast<int>(((word >> 7) & 0x1F800) | ((word >> 5) & 0x7E0) | ((word >> 3) & 0x1F));
    }
    // The cell that AddEntry counts a pixel's blue, green and red bytes in.
    static int SampleCellIndex(const unsigned char* bgr) {
        return ColorArray::CellIndex((bgr[2] >> 2) + 1, (bgr[1] >> 2) + 1, (bgr[0] >> 3) + 1);
    }
    const std::vector<BGRA>& Colors() const { return _Colors; }
    // Ends the process, with the message of a lookup made too early, unless a palette was built.
    void AssertPaletteBuilt() const { PaletteValFor(0, 0, 0); }

    // The lookup table again, one byte a cell and nothing else, for palettes of up to 256
    // colours: a fraction of the size, so that mapping a frame stays in the fast caches.
    // Null when the last palette had more colours.
    const uint8_t* ByteLookup() const {
        return _Colors.size() <= 256 && _ByteLookup != nullptr ? _ByteLookup.get() : nullptr;
    }
    static constexpr int ByteLookupIndex(int red, int green, int blue) {
        return ((red >> 2) << 11) | ((green >> 2) << 5) | (blue >> 3);
    }

    ColorArray* _ColorArray;
    VBoxes* _VBoxes;
    std::vector<BGRA> _Colors;
    int32_t _Ordering;

private:
    void FillByteLookup(const std::vector<VBox>& boxes);
    std::unique_ptr<uint8_t[]> _ByteLookup;
    std::unique_ptr<uint32_t[]> _SampleCounts;  // made when first used; zero but while counts are pending
    bool _CountsPending;
};

static_assert(MMCQImpl::ByteLookupIndexOfWord(0x12F0A7) == MMCQImpl::ByteLookupIndex(0x12, 0xF0, 0xA7), "");
static_assert(MMCQImpl::ByteLookupIndexOfWord(0xFFFFFF) == MMCQImpl::ByteLookupIndex(255, 255, 255), "");

// The workings of a median cut palette, for the converter's inlined lookups.
MMCQImpl& ImplOf(MMCQ& palette);

}  // namespace Kestrove

#endif
