#ifndef KESTROVE_HIGHFIDELITY_H
#define KESTROVE_HIGHFIDELITY_H

// The high-fidelity converter: a palette of the frame's exact colours when they fit, true
// (mean) colours refined towards the frame's own otherwise, and diffusion only where a pixel
// has no close palette colour.

#include <Kestrove/GifBitmap.h>
#include <Kestrove/MMCQ.h>

#include "ColorCounts.h"
#include "ColorKey.h"
#include "Diffusion.h"
#include "IndexBytes.h"
#include "MMCQImpl.h"
#include "NearestColor.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Kestrove {

// The most colours the median cut gives a frame at a quality (Writer::SetQuality): 255 from 30
// up, 127 below, where the smallest file is asked for. A table of 128 entries codes each pixel
// in a bit less, and fewer colours make longer strings: photographic clips come out 11 to 28 %
// smaller at the same quality, better for their size on most (bench/README.md).
int CutColorsAt(int quality);

// The palette of the mode, and the lookups that map colours to it.
class HighFidelityPalette {
public:
    HighFidelityPalette();
    ~HighFidelityPalette();
    HighFidelityPalette(const HighFidelityPalette&) = delete;
    HighFidelityPalette& operator=(const HighFidelityPalette&) = delete;

    // Builds the palette from the changed pixels of the rows: the pixels that differ from the
    // previous frame's, every pixel when there is none. Their own colours when they are 255 or
    // fewer; otherwise at most cutColors (1 to 255) chosen by the median cut.
    void Build(const ConversionRows& rows, int cutColors = kPaletteColors);
    bool Built() const { return !_Colors.empty(); }
    // Makes colors (at most 255) the palette: each maps to its own index (the first, where a
    // colour repeats), any other colour to the nearest of them. Never exact, so it diffuses.
    void AdoptColors(const std::vector<BGRA>& colors);
    // The same for a frame mapped to colours kept from a frame before: the cells of the rows'
    // changed pixels then take the colour nearest to their own pixels' mean, as in a built
    // palette, rather than to the cell's centre.
    void ReuseColors(const std::vector<BGRA>& colors, const ConversionRows& rows);
    // Whether the palette holds exactly the colours it was built from.
    bool Exact() const { return _Exact; }
    const std::vector<BGRA>& Colors() const { return _Colors; }
    // Whether a frame is diffused with this palette: never with the frame's exact colours.
    bool Diffuses(bool dither) const { return dither && !_Exact; }

    // The index of the palette colour for a colour: exact for the colours the palette was
    // built from (when it kept them), otherwise the colour nearest to the cell's samples.
    int IndexOf(uint32_t key) { return _HasColorMap ? IndexInColorMap(key) : NearestForCell(CellOf(key)); }
    // The index of the palette colour nearest to the colour itself, not to its cell.
    int NearestTo(const BGRA& color) {
        if (!_SearchReady) PrepareNearestSearch();
        return Nearest(color.r, color.g, color.b);
    }

    // The median cut's 6-6-5 cell of a colour key, which is laid out as a pixel word.
    static int CellOf(uint32_t key) { return MMCQImpl::ByteLookupIndexOfWord(key); }

private:
    struct Point {  // a colour or a cell's mean, with how many pixels it stands for
        int32_t r, g, b;
        uint32_t weight;
    };
    struct CellSamples {  // the sums of a cell's samples
        uint64_t r, g, b;
        uint32_t count;
        int32_t cell;
    };
    struct CellShades {  // which of a cell's 4 x 4 x 8 colours occurred, one bit each
        uint64_t bits[2];
        void Add(const unsigned char* pixel) {
            const int shade = (pixel[2] & 3) << 5 | (pixel[1] & 3) << 3 | (pixel[0] & 7);
            bits[shade >> 6] |= uint64_t{1} << (shade & 63);
        }
    };

    int IndexInColorMap(uint32_t key) {
        if (key == _LastKey) return _LastIndex;  // runs of one colour are common on screens
        const int slot = _ColorIndices.Find(key);
        _LastKey = key;
        _LastIndex = slot >= 0 ? _ColorIndices.IndexInSlot(slot) : NearestForCell(CellOf(key));
        return _LastIndex;
    }
    bool BuildExact(const ConversionRows& rows);
    void BuildFromCut(const ConversionRows& rows, int colors);
    void SampleCells(const ConversionRows& rows);
    bool CountColors(const ConversionRows& rows, int limit);
    void RefineOverColors();
    void RefineOverCells();
    int ColorsToRefineAtMost() const;
    int ColorsInCells() const;
    void Refine(const std::vector<Point>& points, std::vector<int>& nearest);
    void MoveEntriesToMeans(const std::vector<Point>& points, const std::vector<int>& assigned);
    void FavourCommonEntries(const std::vector<Point>& points, std::vector<int>& assigned);
    std::vector<float> CodeLengthCosts(const std::vector<Point>& points,
                                       const std::vector<int>& assigned) const;
    void FillUnusedEntries(const std::vector<Point>& points, std::vector<int>& nearest);
    // The index of the nearest colour; hint, when not -1, an index likely to be it.
    int Nearest(int32_t r, int32_t g, int32_t b, int hint = -1) const { return _Nearest.Nearest(r, g, b, hint); }
    void PrepareNearestSearch();
    int NearestForCell(int cell) {
        uint8_t& cached = _CellIndex[cell];
        if (cached == kUnknownCell) {
            if (!_SearchReady) PrepareNearestSearch();
            const Point p = CellRepresentative(cell);
            cached = static_cast<uint8_t>(Nearest(p.r, p.g, p.b, _Exact || _CutBoxOfCell == nullptr ? -1 : _CutBoxOfCell[cell]));
        }
        return cached;
    }
    Point CellRepresentative(int cell) const;
    static Point MeanOf(const CellSamples& samples);
    void ForgetLookups();
    void ForgetCellSamples();

    std::vector<BGRA> _Colors;
    NearestColor _Nearest;
    // Whether the search is indexed for the colours: an exact palette seldom needs it, so it is
    // indexed at the first search.
    bool _SearchReady;
    bool _Exact;
    bool _HasColorMap;
    ColorCounts _ColorIndices;  // colour -> index, for the colours the palette was built from
    MMCQ _Cut;
    // The samples of the occupied cells, in the order first seen, and per cell 1 + its place
    // there (0 while unoccupied). A natural 1080p frame occupies about a fifth of the cells,
    // so sums wide enough for any frame are kept for those only.
    std::vector<CellSamples> _Occupied;
    std::unique_ptr<uint32_t[]> _PlaceOfCell;
    // The shades of the first cells occupied, as many as a frame refined colour by colour may
    // have: they count such a frame's colours, so that a photograph's need not be counted.
    std::unique_ptr<CellShades[]> _ShadesOfFirstCells;
    const uint8_t* _CutBoxOfCell;  // the cut's box for each cell, once the cut has run
    // The nearest palette index per cell, kUnknownCell until needed: one byte, since a palette
    // holds at most 255 colours, keeps the table small enough for the fast caches.
    static constexpr uint8_t kUnknownCell = 255;
    std::unique_ptr<uint8_t[]> _CellIndex;
    uint32_t _LastKey;
    int _LastIndex;
};

struct HighFidelitySettings {
    bool dither;
    double ditheringFactor;  // as given to the writer
    int transparentIndex;    // written for unchanged pixels
};

// Maps the rows to indices of the palette: plainly when the palette is exact or dithering is
// off, otherwise with the gentler diffusion (a smaller error bound, and no error passed on
// from a pixel that has a palette colour within four levels of its own).
void MapFaithfully(HighFidelityPalette& palette, const HighFidelitySettings& settings,
                   const ConversionRows& rows);

}  // namespace Kestrove

#endif
