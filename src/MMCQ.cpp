// The median-cut quantizer: the colour histogram, the box queue, the cut and the lookups.

#include <Kestrove/MMCQ.h>

#include "MMCQImpl.h"
#include "NearestColor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Kestrove {

// ---- ColorArray -------------------------------------------------------------------------

void ColorArray::ConvertToCumulativeHistogram(uint32_t* pendingCounts) {
    KESTROVE_FATAL_ASSERT(_Mode == HISTOGRAM);
    // Has to come before the summing: counts added afterwards would land in single cells and miss
    // every sum above them.
    if (pendingCounts != nullptr) AddPendingCounts(pendingCounts);
    // Every cell becomes the sum of all cells at or below it on each axis, in one pass over the
    // table: the running sum along blue in its row, plus those of the rows below it in its plane
    // (planeSums), plus the cell below it in the plane below, already summed. The zero border
    // planes stay zero. Unsigned arithmetic wraps like the 32-bit sums do, and the order of the
    // additions cannot change a sum that wraps.
    static_assert(kGreenCells % 2 == 0, "rows are summed in pairs");
    for (int i = 1; i <= kRedCells; ++i) {
        uint32_t planeSums[kBlueCells] = {};
        for (int j = 1; j <= kGreenCells; j += 2) {
            uint32_t* first = &_Cells[CellIndex(i, j, 1)];
            uint32_t* second = first + kGreenStride;
            // Two running sums at once: each is a chain of dependent additions.
            uint32_t firstSum = 0, secondSum = 0;
            for (int k = 0; k < kBlueCells; ++k) {
                first[k] = firstSum += first[k];
                second[k] = secondSum += second[k];
            }
            // The rest apart from the running sums, so that the compiler works on many cells at once.
            for (uint32_t* c : {first, second}) {
                const uint32_t* below = c - kRedStride;
                for (int k = 0; k < kBlueCells; ++k) {
                    planeSums[k] += c[k];
                    c[k] = below[k] + planeSums[k];
                }
            }
        }
    }
    _Mode = CUMULATIVE_HISTOGRAM;
}

// Folds the separate count buffer into the table. The buffer is indexed from 0 while the table's
// cells start at 1, behind the zero border, hence the i - 1 and j - 1. Each row is zeroed once
// added, which lets Init skip the clearing when nothing is pending.
void ColorArray::AddPendingCounts(uint32_t* counts) {
    for (int i = 1; i <= kRedCells; ++i) {
        for (int j = 1; j <= kGreenCells; ++j) {
            uint32_t* row = &_Cells[CellIndex(i, j, 1)];
            uint32_t* pending = &counts[((i - 1) << 11) | ((j - 1) << 5)];
            for (int k = 0; k < kBlueCells; ++k) row[k] += pending[k];
            std::fill(pending, pending + kBlueCells, 0u);
        }
    }
}

// Inclusion and exclusion over the box's eight corners, so the cost does not depend on the box's
// size. Bounds are half-open: along one axis, a box from 2 to 5 holds cells 2, 3 and 4, which is
// the sum up to 5 less the sum up to 2. Sums that wrapped still subtract to the right count, as
// long as that count itself fits.
int32_t ColorArray::VBoxPopulation(const VBox& box) const {
    KESTROVE_FATAL_ASSERT(_Mode == CUMULATIVE_HISTOGRAM);
    const int r0 = box._RedBegin, r1 = box._RedEnd;
    const int g0 = box._GreenBegin, g1 = box._GreenEnd;
    const int b0 = box._BlueBegin, b1 = box._BlueEnd;
    const uint32_t sum = Cell(r1, g1, b1) - Cell(r1, g1, b0) - Cell(r1, g0, b1) + Cell(r1, g0, b0) -
                         Cell(r0, g1, b1) + Cell(r0, g1, b0) + Cell(r0, g0, b1) - Cell(r0, g0, b0);
    return static_cast<int32_t>(sum);
}

namespace {

// A reference, so that the cut and the slab walk can move a bound along whichever axis they were
// given.
int32_t& BeginOf(VBox& box, Axis axis) {
    return axis == RED ? box._RedBegin : axis == GREEN ? box._GreenBegin : box._BlueBegin;
}
int32_t& EndOf(VBox& box, Axis axis) {
    return axis == RED ? box._RedEnd : axis == GREEN ? box._GreenEnd : box._BlueEnd;
}
int32_t BeginOf(const VBox& box, Axis axis) { return BeginOf(const_cast<VBox&>(box), axis); }
int32_t EndOf(const VBox& box, Axis axis) { return EndOf(const_cast<VBox&>(box), axis); }

// Sum over the axis of index x times the population of the box's one-index slab at x.
int64_t WeightedSlabSum(const ColorArray& table, const VBox& box, Axis axis) {
    int64_t sum = 0;
    VBox slab = box;
    for (int x = BeginOf(box, axis); x < EndOf(box, axis); ++x) {
        BeginOf(slab, axis) = x;
        EndOf(slab, axis) = x + 1;
        sum += static_cast<int64_t>(x) * table.VBoxPopulation(slab);
    }
    return sum;
}

}  // namespace

// Gives the mean in cell indices, not channel levels: three samples at red index 10 and one at 12
// give (30 + 12) / 4 = 10.5. It needs the cumulative sums, so it must run before the table is
// turned into a lookup.
void ColorArray::AverageValueIn(const VBox& box, double& red, double& green, double& blue) const {
    const int32_t population = VBoxPopulation(box);
    // An empty box has no mean, and dividing would fail; it takes its middle instead, 31.5 for the
    // range 0 to 64.
    if (population <= 0) {
        red = (box._RedBegin + box._RedEnd - 1) * 0.5;
        green = (box._GreenBegin + box._GreenEnd - 1) * 0.5;
        blue = (box._BlueBegin + box._BlueEnd - 1) * 0.5;
        return;
    }
    const double p = static_cast<double>(population);
    red = static_cast<double>(WeightedSlabSum(*this, box, RED)) / p;
    green = static_cast<double>(WeightedSlabSum(*this, box, GREEN)) / p;
    blue = static_cast<double>(WeightedSlabSum(*this, box, BLUE)) / p;
}

// Overwrites the sums with palette indices, at positions counted from 0 without the border, so no
// population can be asked for afterwards.
void ColorArray::SetEntireVBoxToPaletteValue(const VBox& box, int value) {
    for (int i = box._RedBegin; i < box._RedEnd; ++i) {
        for (int j = box._GreenBegin; j < box._GreenEnd; ++j) {
            uint32_t* row = &_Cells[CellIndex(i, j, 0)];
            std::fill(row + box._BlueBegin, row + box._BlueEnd, static_cast<uint32_t>(value));
        }
    }
    _Mode = PALETTE_LOOKUP;
}

// ---- VBoxes -------------------------------------------------------------------------------

void VBoxes::Add(const VBox& box) {
    // The rank is worked out once, on entry, and stored. A later change of the ordering does not
    // reach boxes already queued.
    const RankedBox entering{box, _Ranking->RankOf(box)};
    _Boxes.push_back(entering);
    size_t slot = _Boxes.size() - 1;
    while (slot > 0) {
        const size_t parent = (slot - 1) / 2;
        // A box does not climb past a parent of equal rank. How ties fall matters, since the order
        // of removal becomes the order of the palette.
        if (!(_Boxes[parent].rank < entering.rank)) break;
        _Boxes[slot] = _Boxes[parent];
        slot = parent;
    }
    _Boxes[slot] = entering;
}

void VBoxes::Add(const std::vector<VBox>& boxes) {
    for (const VBox& box : boxes) Add(box);
}

// Removes the box of highest rank from the binary heap. The queue must not be empty, as the first
// element is read unchecked.
VBox VBoxes::TakeNextInQueue() {
    const VBox top = _Boxes[0].box;
    const size_t count = _Boxes.size();
    if (count >= 2) {
        // The top goes to the end, where pop_back drops it, and the last box sinks from the root
        // through the remaining count - 1 places.
        std::swap(_Boxes[0], _Boxes[count - 1]);
        const size_t heapSize = count - 1;
        const RankedBox sinking = _Boxes[0];
        size_t slot = 0;
        for (;;) {
            const size_t left = 2 * slot + 1;
            if (left >= heapSize) break;
            const size_t right = left + 1;
            size_t child = left;
            if (right < heapSize && _Boxes[left].rank < _Boxes[right].rank) child = right;
            // On equal ranks the box keeps sinking; changing this to stop at ties would reorder
            // equal boxes and with them the palette.
            if (_Boxes[child].rank < sinking.rank) break;
            _Boxes[slot] = _Boxes[child];
            slot = child;
        }
        _Boxes[slot] = sinking;
    }
    _Boxes.pop_back();
    return top;
}

// Empties the queue, highest rank first.
std::vector<VBox> VBoxes::TakeAll() {
    std::vector<VBox> taken;
    taken.reserve(_Boxes.size());
    while (!_Boxes.empty()) taken.push_back(TakeNextInQueue());
    return taken;
}

// ---- MMCQImpl -----------------------------------------------------------------------------

namespace {

constexpr VBox kWholeSpace{0, kRedCells, 0, kGreenCells, 0, kBlueCells};

// Lengths are counted in cells, and ties go to red, then green: the whole space of 64 x 64 x 32 is
// first cut along red.
Axis LongestAxis(const VBox& box) {
    const int red = box._RedEnd - box._RedBegin;
    const int green = box._GreenEnd - box._GreenBegin;
    const int blue = box._BlueEnd - box._BlueBegin;
    if (blue > green && blue > red) return BLUE;
    if (green > red) return GREEN;
    return RED;
}

// Halfway between the median and the far end of the longer side.
int CutPoint(int lo, int median, int hi) {
    const int below = median - lo;
    const int above = hi - 1 - median;
    return below < above ? (median + hi) / 2 : (lo + median + 2) / 2;
}

// Turns a mean cell index into a level near the cell's middle: index 0 at scale 4 gives
// floor(1.996 + 0.5) = 2, and index 63 gives 254, so the result fits a byte.
uint8_t ChannelFromMean(double mean, double scale) {
    return static_cast<uint8_t>(std::floor((mean + 0.499) * scale + 0.5));
}

// Channels given as ints are taken modulo 256, as a byte holds them: any value indexes the
// histogram and the lookup inside their bounds.
int ChannelByte(int channel) { return channel & 0xFF; }

}  // namespace

MMCQImpl::MMCQImpl() : _ColorArray(nullptr), _VBoxes(nullptr), _Ordering(0), _CountsPending(false) { Init(); }

MMCQImpl::~MMCQImpl() {
    delete _ColorArray;
    delete _VBoxes;
}

void MMCQImpl::Init() {
    // Held by a smart pointer until both exist, so that the second failing frees the first.
    std::unique_ptr<ColorArray> colors(_ColorArray == nullptr ? new ColorArray : nullptr);
    std::unique_ptr<VBoxes> boxes(_VBoxes == nullptr ? new VBoxes(this) : nullptr);
    if (colors) _ColorArray = colors.release();
    if (boxes) _VBoxes = boxes.release();
    // Zeroes the mode along with the cells; new samples are accepted only in the HISTOGRAM mode.
    std::memset(static_cast<void*>(_ColorArray), 0, sizeof(ColorArray));
    _VBoxes->Clear();
    _Colors.clear();
    // Counts still pending belong to a palette that was never cut and would otherwise leak into
    // the next one.
    if (_CountsPending) std::fill(_SampleCounts.get(), _SampleCounts.get() + kColorCells, 0u);
    _CountsPending = false;
}

MMCQImpl::SampleCounter MMCQImpl::Counter() {
    KESTROVE_FATAL_ASSERT(_ColorArray->_Mode == HISTOGRAM);
    if (_SampleCounts == nullptr) _SampleCounts.reset(new uint32_t[kColorCells]());
    // Set before any sample arrives, because the counter writes straight into the buffer and
    // cannot report back.
    _CountsPending = true;
    return SampleCounter{_SampleCounts.get()};
}

int64_t MMCQImpl::ValueOf(const VBox& box) const {
    const int32_t volume =
        (box._RedEnd - box._RedBegin) * (box._GreenEnd - box._GreenBegin) * (box._BlueEnd - box._BlueBegin);
    // Below even an empty box's 0, so a single cell, which cannot be split, is drawn only when
    // nothing else is left.
    if (volume < 2) return -1;
    if (_Ordering == 0) return _ColorArray->VBoxPopulation(box);
    // Widened before multiplying: a large population times up to 131072 cells overflows 32 bits.
    if (_Ordering == 1) return static_cast<int64_t>(_ColorArray->VBoxPopulation(box)) * volume;
    KESTROVE_FATAL_ASSERT(false);
    return -1;
}

// Finds the first index with at most half of the samples above it. Counts of 1, 5 and 4 leave 9
// above index 0 and 4 above index 1; 2 x 4 <= 10, so the answer is index 1. An empty box gives its
// lowest index.
int MMCQImpl::MedianEntry(const VBox& box, Axis axis) const {
    const int lo = BeginOf(box, axis);
    const int hi = EndOf(box, axis);
    const int32_t total = _ColorArray->VBoxPopulation(box);
    VBox above = box;
    for (int m = lo;; ++m) {
        if (m + 1 >= hi) return hi - 1;
        BeginOf(above, axis) = m + 1;
        const int32_t population = _ColorArray->VBoxPopulation(above);
        if (static_cast<int32_t>(2u * static_cast<uint32_t>(population)) <= total) return m;
    }
}

void MMCQImpl::CreatePalette(int colorCount) {
    // Past one colour per cell the cut would split boxes of a single cell.
    const int n = std::min(colorCount, kColorCells);
    // Samples counted through Counter and those added by AddEntry come together here.
    _ColorArray->ConvertToCumulativeHistogram(_CountsPending ? _SampleCounts.get() : nullptr);
    _CountsPending = false;
    _Ordering = 0;
    _VBoxes->Add(kWholeSpace);  // ranked by the histogram, so only now
    if (n >= 2) {
        // For 256 colours this is 153: the first 152 cuts go by population alone, the other 103 by
        // population times volume, which favours large, sparsely filled boxes.
        const int switchPoint = static_cast<int>(n * 0.6);
        for (int i = 1; i < n; ++i) {
            if (i == switchPoint) {
                // Taken out and added again so that each box is ranked under the new ordering.
                const std::vector<VBox> all = _VBoxes->TakeAll();
                _Ordering = 1;
                _VBoxes->Add(all);
            }
            const VBox box = _VBoxes->TakeNextInQueue();
            const Axis axis = LongestAxis(box);
            const int cut = CutPoint(BeginOf(box, axis), MedianEntry(box, axis), EndOf(box, axis));
            VBox lower = box;
            VBox upper = box;
            EndOf(lower, axis) = cut;
            BeginOf(upper, axis) = cut;
            _VBoxes->Add(lower);
            _VBoxes->Add(upper);
        }
    }
    // Each cut replaced one box by two that share no cell, so the boxes still cover the whole
    // space. Their order here sets the palette indices, for the colours and the lookup alike.
    const std::vector<VBox> boxes = _VBoxes->TakeAll();
    _Colors.clear();
    for (const VBox& box : boxes) {
        double red, green, blue;
        _ColorArray->AverageValueIn(box, red, green, blue);
        _Colors.push_back(
            BGRA{ChannelFromMean(blue, 8.0), ChannelFromMean(green, 4.0), ChannelFromMean(red, 4.0), 255});
    }
    if (boxes.size() <= 256) return FillByteLookup(boxes);
    // Past 256 boxes an index no longer fits a byte, so the histogram's own 32-bit cells hold it.
    // All averages have been read by now.
    for (size_t i = 0; i < boxes.size(); ++i) {
        _ColorArray->SetEntireVBoxToPaletteValue(boxes[i], static_cast<int>(i));
    }
}

// Fills runs along blue, which lie next to each other in the table. The shifts by 2 turn red and
// green cell indices back into channel levels for ByteLookupIndex. The buffer needs no clearing,
// since the boxes cover every cell.
void MMCQImpl::FillByteLookup(const std::vector<VBox>& boxes) {
    if (_ByteLookup == nullptr) _ByteLookup.reset(new uint8_t[kColorCells]);
    _ColorArray->LookUpInBytes();
    for (size_t i = 0; i < boxes.size(); ++i) {
        const VBox& box = boxes[i];
        for (int r = box._RedBegin; r < box._RedEnd; ++r) {
            for (int g = box._GreenBegin; g < box._GreenEnd; ++g) {
                uint8_t* row = &_ByteLookup[ByteLookupIndex(r << 2, g << 2, 0)];
                std::fill(row + box._BlueBegin, row + box._BlueEnd, static_cast<uint8_t>(i));
            }
        }
    }
}

// Uses a given palette without a cut: each cell gets the entry nearest to its centre, so all
// colours of a cell share one answer, even those nearer to another entry.
void MMCQImpl::AdoptColors(const std::vector<BGRA>& colors) {
    KESTROVE_FATAL_ASSERT(!colors.empty() && colors.size() <= 255);
    NearestColor nearest;
    nearest.Index(colors);
    if (_ByteLookup == nullptr) _ByteLookup.reset(new uint8_t[kColorCells]);
    _Colors = colors;
    _ColorArray->LookUpInBytes();
    for (int cell = 0; cell < kColorCells; ++cell) {
        // Unpacks six bits of red, six of green and five of blue and takes the cell's middle: red
        // index 10 becomes 42, blue index 3 becomes 28.
        const int red = (cell >> 11) * 4 + 2, green = ((cell >> 5) & 63) * 4 + 2, blue = (cell & 31) * 8 + 4;
        _ByteLookup[cell] = static_cast<uint8_t>(nearest.Nearest(red, green, blue));
    }
}

// ---- MMCQ ---------------------------------------------------------------------------------

MMCQ::MMCQ() : _Impl(new MMCQImpl) {}

MMCQ::~MMCQ() { delete _Impl; }

MMCQImpl& ImplOf(MMCQ& palette) { return *palette._Impl; }

void MMCQ::Clear() { _Impl->Init(); }

bool MMCQ::WantsSampleEntries() const { return true; }

void MMCQ::AddEntry(const BGRA& color) {
    // Keeps 6, 6 and 5 bits: a level of 200 falls in cell 50 for red or green and cell 25 for
    // blue.
    _Impl->_ColorArray->AddEntry(color.r >> 2, color.g >> 2, color.b >> 3);
}

void MMCQ::AddEntry(int red, int green, int blue) {
    _Impl->_ColorArray->AddEntry(ChannelByte(red) >> 2, ChannelByte(green) >> 2, ChannelByte(blue) >> 3);
}

void MMCQ::CreatePalette(int colorCount) { _Impl->CreatePalette(colorCount); }

std::vector<BGRA> MMCQ::Palette() const { return _Impl->_Colors; }

// The index is not checked and must lie within the current palette.
BGRA MMCQ::PaletteColorAtIndex(int index) const { return _Impl->_Colors[static_cast<size_t>(index)]; }

int MMCQ::PaletteValFor(const BGRA& color) const { return _Impl->PaletteValFor(color.r, color.g, color.b); }

int MMCQ::PaletteValFor(int red, int green, int blue) const {
    return _Impl->PaletteValFor(ChannelByte(red), ChannelByte(green), ChannelByte(blue));
}

BGRA MMCQ::ConvertColor(const BGRA& color) const { return PaletteColorAtIndex(PaletteValFor(color)); }

}  // namespace Kestrove
