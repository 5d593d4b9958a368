/*
 * Checks a median-cut colour quantiser from the inside out: first its 3D colour histogram, then
 * the queue that orders boxes, then the cutting logic, and last the public class that turns
 * samples into a palette and a lookup from colour to index. The histogram goes through three modes
 * in a fixed order (counting, cumulative, palette lookup), and the death tests pin the assertions
 * that stop calls made in the wrong mode. Expected values come from worked arithmetic or from
 * brute-force counts over the same samples. Several tests also fix exact indices and pop orders,
 * so a change to tie-breaking or rounding shows up here even when the palette would still look
 * reasonable.
 */
#include <Kestrove/MMCQ.h>

#include "MMCQImpl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

using namespace Kestrove;

namespace {

// A colour in histogram cells rather than bytes: red and green run from 0 to 63 (byte >> 2), blue
// from 0 to 31 (byte >> 3).
struct Reduced {
    int r, g, b;
};

// Owns the table on the heap, as its 139425 cells are a lot for a stack frame, and forwards -> so
// that tests can call the table's methods directly.
struct ZeroedColorArray {
    ZeroedColorArray() : table(new ColorArray()) {}  // value-initialised: all zero, HISTOGRAM
    std::unique_ptr<ColorArray> table;
    ColorArray* operator->() { return table.get(); }
};

// The reference for VBoxPopulation: tests each sample against half-open ranges, so a box whose
// begin equals its end counts nothing. Given a single sample, it serves as a membership test.
int32_t BruteForcePopulation(const std::vector<Reduced>& samples, const VBox& box) {
    int32_t count = 0;
    for (const Reduced& s : samples) {
        count += s.r >= box._RedBegin && s.r < box._RedEnd && s.g >= box._GreenBegin && s.g < box._GreenEnd &&
                 s.b >= box._BlueBegin && s.b < box._BlueEnd;
    }
    return count;
}

std::vector<Reduced> RandomSamples(std::mt19937& rng, int count) {
    // Clustered, as frame colours are: a few centres with small spreads.
    std::uniform_int_distribution<int> centre(0, 63), spread(0, 3), pick(0, 5);
    Reduced centres[6];
    // Blue is halved because its axis has 32 cells: a draw of 0 to 63 becomes 0 to 31.
    for (Reduced& c : centres) c = Reduced{centre(rng), centre(rng), centre(rng) / 2};
    std::vector<Reduced> samples;
    for (int i = 0; i < count; ++i) {
        const Reduced& c = centres[pick(rng)];
        // A spread of up to 3 can pass the last cell (62 + 3 = 65), so each channel is capped to
        // stay a valid cell for AddEntry.
        samples.push_back(Reduced{std::min(63, c.r + spread(rng)), std::min(63, c.g + spread(rng)),
                                  std::min(31, c.b + spread(rng))});
    }
    return samples;
}

// Draws both ends of each range from 0 to the cell count inclusive, since the end is exclusive and
// may equal that count. Equal draws are kept, so empty boxes are tested too.
VBox RandomBox(std::mt19937& rng) {
    auto range = [&](int cells, int32_t& begin, int32_t& end) {
        std::uniform_int_distribution<int> d(0, cells);
        begin = d(rng);
        end = d(rng);
        if (begin > end) std::swap(begin, end);
    };
    VBox box{};
    range(64, box._RedBegin, box._RedEnd);
    range(64, box._GreenBegin, box._GreenEnd);
    range(32, box._BlueBegin, box._BlueEnd);
    return box;
}

// Takes red, green, blue, while BGRA is initialised blue first; the swap happens here so that the
// tests can list channels in the usual order.
BGRA Color(int r, int g, int b) {
    return BGRA{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r), 255};
}

void ExpectColor(const BGRA& c, int r, int g, int b) {
    EXPECT_EQ(c.r, r);
    EXPECT_EQ(c.g, g);
    EXPECT_EQ(c.b, b);
    EXPECT_EQ(c.a, 255);
}

constexpr VBox kWholeSpace{0, 64, 0, 64, 0, 32};

}  // namespace

// ---- Colour histogram ------------------------------------------------------------------------

TEST(ColorArray, LayoutIsBlueFastestWithBorder) {
    // One border layer per axis gives 65 * 65 * 33 = 139425 cells. A step in red is 65 * 33 = 2145
    // cells, a step in green 33 and a step in blue 1.
    EXPECT_EQ(ColorArray::kCellCount, 139425);
    EXPECT_EQ(ColorArray::CellIndex(1, 2, 3), 2145 + 66 + 3);
    ZeroedColorArray t;
    t->AddEntry(63, 63, 31);
    t->AddEntry(0, 0, 0);
    // AddEntry shifts each coordinate up by one, so the last colour lands at (64, 64, 32) and
    // black at (1, 1, 1). Index 0 on an axis stays zero, which lets the cumulative sums look one
    // cell back without a special case.
    EXPECT_EQ(t->Cell(64, 64, 32), 1u);
    EXPECT_EQ(t->Cell(1, 1, 1), 1u);
    EXPECT_EQ(t->Cell(0, 0, 0), 0u);
}

TEST(ColorArray, EmptyHistogram) {
    ZeroedColorArray t;
    t->ConvertToCumulativeHistogram();
    EXPECT_EQ(t->VBoxPopulation(kWholeSpace), 0);
    double r, g, b;
    t->AverageValueIn(kWholeSpace, r, g, b);
    // Without samples the average falls back to the box's centre, counted over its cells: (0 + 64
    // - 1) / 2 = 31.5, and (0 + 32 - 1) / 2 = 15.5 for blue.
    EXPECT_DOUBLE_EQ(r, 31.5);
    EXPECT_DOUBLE_EQ(g, 31.5);
    EXPECT_DOUBLE_EQ(b, 15.5);
}

TEST(ColorArray, PopulationsMatchBruteForceCounts) {
    std::mt19937 rng(7);
    const std::vector<Reduced> samples = RandomSamples(rng, 5000);
    ZeroedColorArray t;
    for (const Reduced& s : samples) t->AddEntry(s.r, s.g, s.b);
    t->ConvertToCumulativeHistogram();
    // Once cumulative, the far corner cell holds the sum over the whole space, hence the number of
    // samples.
    EXPECT_EQ(t->Cell(64, 64, 32), 5000u);
    EXPECT_EQ(t->VBoxPopulation(kWholeSpace), 5000);
    for (int i = 0; i < 2000; ++i) {
        const VBox box = RandomBox(rng);
        ASSERT_EQ(t->VBoxPopulation(box), BruteForcePopulation(samples, box));
    }
    EXPECT_EQ(t->VBoxPopulation(VBox{3, 3, 0, 64, 0, 32}), 0) << "empty on one axis";
}

TEST(ColorArray, AverageWeightsByPopulation) {
    ZeroedColorArray t;
    t->AddEntry(0, 0, 0);
    t->AddEntry(2, 0, 0);
    t->ConvertToCumulativeHistogram();
    double r, g, b;
    t->AverageValueIn(VBox{0, 4, 0, 64, 0, 32}, r, g, b);
    EXPECT_DOUBLE_EQ(r, 1.0);
    EXPECT_DOUBLE_EQ(g, 0.0);
    EXPECT_DOUBLE_EQ(b, 0.0);
    // The range 10 to 21 covers cells 10 to 20, whose centre is 15; the single green cell 4 is its
    // own centre.
    t->AverageValueIn(VBox{10, 21, 4, 5, 0, 32}, r, g, b);  // no sample: the centre
    EXPECT_DOUBLE_EQ(r, 15.0);
    EXPECT_DOUBLE_EQ(g, 4.0);
    EXPECT_DOUBLE_EQ(b, 15.5);
}

TEST(ColorArray, LookupFillCoversBoxWithoutBorderShift) {
    ZeroedColorArray t;
    t->ConvertToCumulativeHistogram();
    t->SetEntireVBoxToPaletteValue(VBox{0, 64, 0, 64, 0, 32}, 0);
    // The second fill overlaps the first and overwrites it, and is accepted although the table is
    // already in lookup mode. The checks below probe just past its exclusive ends: red 4 and blue
    // 1 must still hold 0.
    t->SetEntireVBoxToPaletteValue(VBox{2, 4, 5, 6, 0, 1}, 9);
    EXPECT_EQ(t->_Mode, PALETTE_LOOKUP);
    EXPECT_EQ(t->PaletteValue(2, 5, 0), 9);
    EXPECT_EQ(t->PaletteValue(3, 5, 0), 9);
    EXPECT_EQ(t->PaletteValue(4, 5, 0), 0);
    EXPECT_EQ(t->PaletteValue(2, 5, 1), 0);
    EXPECT_EQ(t->PaletteValue(63, 63, 31), 0);
}

using ColorArrayDeathTest = ::testing::Test;

TEST(ColorArrayDeathTest, ModeAssertionsNameExpressionFunctionAndFile) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // One table is walked through its modes. EXPECT_DEATH runs its statement in a child process,
    // so a call that dies leaves this table in its mode for the next step.
    ZeroedColorArray t;
    EXPECT_DEATH(t->VBoxPopulation(kWholeSpace),
                 "src/MMCQ.*:[0-9]+: VBoxPopulation: Assertion `_Mode == CUMULATIVE_HISTOGRAM'");
    EXPECT_DEATH(t->PaletteValue(0, 0, 0),
                 "src/MMCQ.*:[0-9]+: PaletteValue: Assertion `_Mode == PALETTE_LOOKUP'");
    t->ConvertToCumulativeHistogram();
    EXPECT_DEATH(t->AddEntry(0, 0, 0), "src/MMCQ.*:[0-9]+: AddEntry: Assertion `_Mode == HISTOGRAM'");
    EXPECT_DEATH(t->ConvertToCumulativeHistogram(),
                 "ConvertToCumulativeHistogram: Assertion `_Mode == HISTOGRAM'");
    t->SetEntireVBoxToPaletteValue(kWholeSpace, 0);
    EXPECT_DEATH(t->VBoxPopulation(kWholeSpace), "VBoxPopulation: Assertion");
}

// ---- Box queue ----------------------------------------------------------------------------------

namespace {

// Ranks a box by _RedBegin; _RedEnd carries an identity for the test.
struct RankByRedBegin : IVBoxRanking {
    int64_t RankOf(const VBox& box) const override { return box._RedBegin; }
};

VBox Ranked(int rank, int id) { return VBox{rank, id, 0, 0, 0, 0}; }

// Adds the boxes one at a time, as the order of arrival decides ties, and returns their ids in the
// order the queue gives them up. The ranking is declared before the queue, which still needs it in
// TakeAll.
std::vector<int> PopOrder(const std::vector<std::pair<int, int>>& pushes) {
    RankByRedBegin comparer;
    VBoxes queue(&comparer);
    for (auto [rank, id] : pushes) queue.Add(Ranked(rank, id));
    std::vector<int> ids;
    for (const VBox& box : queue.TakeAll()) ids.push_back(box._RedEnd);
    return ids;
}

}  // namespace

TEST(VBoxes, TieRulesFixThePopOrder) {
    struct Case {
        const char* rule;
        std::vector<std::pair<int, int>> pushes;  // (rank, id)
        std::vector<int> expected;
    };
    // The orders follow from a binary heap whose last box moves to the root after a pop. With five
    // equal ranks, popping 0 puts 4 at the root; it sinks past 1 and then 3, leaving 1, 3, 2, 4.
    // Popping 1 leaves 3, 4, 2, and popping 3 leaves 4, 2, so the order is 0, 1, 3, 4, 2. Box
    // order feeds into palette indices, so these ties matter beyond the queue.
    const Case cases[] = {
        {"higher rank first", {{1, 0}, {3, 1}, {2, 2}}, {1, 2, 0}},
        {"a box never rises past a parent of equal rank", {{1, 0}, {2, 1}, {2, 2}}, {1, 2, 0}},
        {"left child on ties, sinking box passes equal children",
         {{3, 0}, {2, 1}, {2, 2}, {2, 3}},
         {0, 1, 3, 2}},
        {"all equal", {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}}, {0, 1, 3, 4, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(PopOrder(c.pushes), c.expected) << c.rule;
}

TEST(VBoxes, ClearKeepsNothing) {
    RankByRedBegin comparer;
    VBoxes queue(&comparer);
    queue.Add(std::vector<VBox>{Ranked(1, 1), Ranked(2, 2)});
    EXPECT_EQ(queue.Size(), 2u);
    queue.Clear();
    EXPECT_TRUE(queue.TakeAll().empty());
}

// ---- Median cut ---------------------------------------------------------------------------------

TEST(MMCQImpl, RankDependsOnVolumeAndOrdering) {
    MMCQImpl q;
    for (int i = 0; i < 3; ++i) q._ColorArray->AddEntry(10, 10, 10);
    q._ColorArray->ConvertToCumulativeHistogram();
    // Ordering 0 ranks by population alone. A box that can't be cut, having one cell or none, gets
    // -1 whatever it holds, which puts it below a box of two cells without samples, ranked 0.
    q._Ordering = 0;
    EXPECT_EQ(q.ValueOf(VBox{10, 11, 10, 11, 10, 11}), -1) << "one cell ranks below all";
    EXPECT_EQ(q.ValueOf(VBox{10, 11, 10, 11, 10, 10}), -1) << "empty box";
    EXPECT_EQ(q.ValueOf(VBox{10, 12, 10, 11, 10, 11}), 3);
    EXPECT_EQ(q.ValueOf(VBox{20, 22, 10, 11, 10, 11}), 0);
    q._Ordering = 1;
    // Ordering 1 multiplies the population by the volume: 3 samples times 64 * 64 * 32 = 131072
    // cells.
    EXPECT_EQ(q.ValueOf(kWholeSpace), 3 * 131072);
}

TEST(MMCQImplDeathTest, UnknownOrderingIsFatal) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    MMCQImpl q;
    // Populations can be read only from a cumulative table, so it is converted first; the death
    // must come from the unknown ordering and not from the mode assertion.
    q._ColorArray->ConvertToCumulativeHistogram();
    q._Ordering = 2;
    EXPECT_DEATH(q.ValueOf(kWholeSpace), "src/MMCQ.*:[0-9]+: ValueOf: Assertion `false'");
}

TEST(MMCQImpl, MedianEntry) {
    MMCQImpl q;
    for (int i = 0; i < 10; ++i) {
        q._ColorArray->AddEntry(0, 0, 0);
        q._ColorArray->AddEntry(63, 63, 31);
    }
    for (int i = 0; i < 3; ++i) q._ColorArray->AddEntry(40, 5, 5);
    q._ColorArray->ConvertToCumulativeHistogram();
    // 23 samples: 10 at red 0, 3 at 40, 10 at 63. At m = 39, 13 lie above: more than half.
    EXPECT_EQ(q.MedianEntry(kWholeSpace, RED), 40);
    // Blue splits the 23 samples as red does: 10 at 0, 3 at 5 and 10 at 31. Above 4 lie 13, more
    // than half; above 5 lie only 10, so the median is 5.
    EXPECT_EQ(q.MedianEntry(VBox{0, 64, 0, 64, 0, 32}, BLUE), 5);
    EXPECT_EQ(q.MedianEntry(VBox{1, 40, 0, 64, 0, 32}, GREEN), 0) << "no samples: lo";
    EXPECT_EQ(q.MedianEntry(VBox{62, 64, 0, 64, 0, 32}, RED), 63) << "m + 1 reaching hi";
}

// Samples counted apart from the histogram are added in when the palette is made, and a
// palette cleared before that forgets them. One box: its colour is the mean of every sample,
// 3 red (255, 0, 0) and 1 blue (0, 0, 255) counted apart and directly: red (3 * 63 + 0) / 4 =
// 47.25 cells, floor((47.25 + 0.499) * 4 + 0.5) = 191; blue 31 / 4 = 7.75 cells, 66; green 2.
TEST(MMCQImpl, SamplesCountedApartFromTheHistogram) {
    // Bytes lie in pixel order, blue first, so red is {0, 0, 255}. ByteLookupIndex takes its
    // channels red first, hence the reversed subscripts, while SampleCellIndex reads the pixel
    // itself.
    const unsigned char red[3] = {0, 0, 255}, blue[3] = {255, 0, 0};
    MMCQImpl q;
    for (int i = 0; i < 3; ++i) q.Counter().Count(MMCQImpl::ByteLookupIndex(red[2], red[1], red[0]));
    ++q.SampleCells()[MMCQImpl::SampleCellIndex(blue)];
    q.CreatePalette(1);
    ASSERT_EQ(q.Colors().size(), 1u);
    EXPECT_EQ((std::vector<int>{q.Colors()[0].r, q.Colors()[0].g, q.Colors()[0].b}),
              (std::vector<int>{191, 2, 66}));

    // Counted, then cleared: only the blue sample counted after it counts.
    q.Init();
    for (int i = 0; i < 3; ++i) q.Counter().Count(MMCQImpl::ByteLookupIndex(red[2], red[1], red[0]));
    q.Init();
    q.Counter().Count(MMCQImpl::ByteLookupIndex(blue[2], blue[1], blue[0]));
    q.CreatePalette(1);
    ASSERT_EQ(q.Colors().size(), 1u);
    // The blue sample alone gives floor((31 + 0.499) * 8 + 0.5) = 252, and 2 for the two zero
    // channels. Had the three red samples survived Init, the result would be the mixed colour 191,
    // 2, 66 again.
    EXPECT_EQ((std::vector<int>{q.Colors()[0].r, q.Colors()[0].g, q.Colors()[0].b}),
              (std::vector<int>{2, 2, 252}));
}

namespace {

std::vector<BGRA> PaletteOf(const std::vector<BGRA>& samples, int n) {
    MMCQ q;
    for (const BGRA& s : samples) q.AddEntry(s);
    q.CreatePalette(n);
    return q.Palette();
}

}  // namespace

TEST(MMCQ, WorkedPalettes) {
    const std::vector<BGRA> none;
    const std::vector<BGRA> one = PaletteOf(none, 1);
    ASSERT_EQ(one.size(), 1u);
    // The centre of the whole space: floor((31.5 + 0.499) * 4 + 0.5) = 128 for red and green,
    // floor((15.5 + 0.499) * 8 + 0.5) = 128 for blue.
    ExpectColor(one[0], 128, 128, 128);

    const std::vector<BGRA> four = PaletteOf(none, 4);
    ASSERT_EQ(four.size(), 4u);
    // Without samples the space is halved in red and in green, while blue stays whole. Cells 0 to
    // 31 have centre 15.5, which gives 64; cells 32 to 63 have 47.5, which gives 192. The order of
    // the four is part of the expectation.
    ExpectColor(four[0], 64, 64, 128);
    ExpectColor(four[1], 64, 192, 128);
    ExpectColor(four[2], 192, 192, 128);
    ExpectColor(four[3], 192, 64, 128);

    std::vector<BGRA> blackAndWhite(10, Color(0, 0, 0));
    blackAndWhite.insert(blackAndWhite.end(), 10, Color(255, 255, 255));
    const std::vector<BGRA> two = PaletteOf(blackAndWhite, 2);
    ASSERT_EQ(two.size(), 2u);
    // Pure black and white don't come back as 0 and 255, because a colour is placed near the
    // middle of its cell: floor(0.499 * 4 + 0.5) = 2 and floor(0.499 * 8 + 0.5) = 4, up to 254 and
    // 252 for the last cells.
    ExpectColor(two[0], 2, 2, 4);
    ExpectColor(two[1], 254, 254, 252);
}

TEST(MMCQ, BlackAloneMapsTo212) {
    MMCQ q;
    for (int i = 0; i < 5; ++i) q.AddEntry(Color(0, 0, 0));
    q.CreatePalette(255);
    ASSERT_EQ(q.Palette().size(), 255u);
    // The index depends on the whole sequence of cuts and on the queue's tie rules, so this number
    // guards them together.
    EXPECT_EQ(q.PaletteValFor(Color(0, 0, 0)), 212);
    ExpectColor(q.PaletteColorAtIndex(212), 2, 2, 4);
    // Bytes 3, 3, 7 share black's cell, as 3 >> 2 and 7 >> 3 are both 0.
    ExpectColor(q.ConvertColor(Color(3, 3, 7)), 2, 2, 4);
    int highest = 0;
    // Steps of 4, 4 and 8 visit each cell once. The highest index must be 254, the last of 255
    // entries, so 255 is never handed out.
    for (int r = 0; r < 256; r += 4)
        for (int g = 0; g < 256; g += 4)
            for (int b = 0; b < 256; b += 8) highest = std::max(highest, q.PaletteValFor(r, g, b));
    EXPECT_EQ(highest, 254);
}

TEST(MMCQ, WhiteAloneAndTheTwoCuts) {
    MMCQ q;
    q.AddEntry(Color(255, 255, 255));
    q.CreatePalette(255);
    ExpectColor(q.ConvertColor(Color(255, 255, 255)), 254, 254, 252);
}

TEST(MMCQ, SmallCountsGiveOneColour) {
    // Counts of one or less, negative ones included, leave the space as a single box, so each
    // lookup gives index 0. The colour is the sample's cell (50, 2, 1) scaled back: 202, 10, 12.
    for (int n : {1, 0, -5}) {
        MMCQ q;
        q.AddEntry(Color(200, 10, 10));
        q.CreatePalette(n);
        ASSERT_EQ(q.Palette().size(), 1u) << n;
        EXPECT_EQ(q.PaletteValFor(255, 255, 255), 0);
        EXPECT_EQ(q.PaletteValFor(Color(0, 0, 0)), 0);
        ExpectColor(q.PaletteColorAtIndex(0), 202, 10, 12);
    }
}

TEST(MMCQ, OversizedCountIsClampedToOneColourPerCell) {
    MMCQ q;
    q.AddEntry(Color(0, 0, 0));
    // 1 << 20 is more than the 64 * 64 * 32 = 131072 cells there are, and a cell can't be cut
    // further, so the palette stops at that size.
    q.CreatePalette(1 << 20);
    const std::vector<BGRA> palette = q.Palette();
    ASSERT_EQ(palette.size(), 131072u);
    std::vector<bool> seen(palette.size(), false);
    for (int r = 0; r < 64; ++r)
        for (int g = 0; g < 64; ++g)
            for (int b = 0; b < 32; ++b) {
                const int index = q.PaletteValFor(r << 2, g << 2, b << 3);
                // Must be an ASSERT, as the index is used as a subscript straight after. With
                // 131072 cells, indices below 131072 and no repeats, the mapping is one to one.
                ASSERT_LT(index, 131072);
                EXPECT_FALSE(seen[index]) << "one cell per box";
                seen[index] = true;
                const BGRA c = palette[index];
                // A box of one cell has its mean and its centre at the same place, so the black
                // sample makes no difference: (r + 0.499) * 4 + 0.5 rounds down to 4r + 2, and
                // blue likewise to 8b + 4.
                ASSERT_EQ(c.r, 4 * r + 2);
                ASSERT_EQ(c.g, 4 * g + 2);
                ASSERT_EQ(c.b, 8 * b + 4);
            }
}

TEST(MMCQ, OnlyColourBytesCount) {
    MMCQ q;
    EXPECT_TRUE(q.WantsSampleEntries());
    EXPECT_TRUE(q.Palette().empty());
    // A sample read straight out of a 3-byte pixel row: the byte after it is not ours.
    std::vector<unsigned char> row{9, 200, 100, 10, 20, 30};
    const BGRA& lastPixel = *reinterpret_cast<const BGRA*>(row.data() + 3);
    q.AddEntry(lastPixel);
    q.AddEntry(BGRA{9, 200, 100, 0});
    q.AddEntry(BGRA{9, 200, 100, 77});
    q.CreatePalette(255);
    EXPECT_EQ(q.PaletteValFor(lastPixel), q.PaletteValFor(30, 20, 10));
    EXPECT_EQ(q.PaletteValFor(BGRA{9, 200, 100, 1}), q.PaletteValFor(BGRA{9, 200, 100, 254}));
    // 101 and 100 share red cell 25, 203 and 200 green cell 50, and 8 and 9 blue cell 1.
    EXPECT_EQ(q.PaletteValFor(BGRA{8, 203, 101, 1}), q.PaletteValFor(100, 200, 9))
        << "same reduced colour, same index";
    q.Clear();
    EXPECT_TRUE(q.Palette().empty());
}

// Channels given as ints are bytes: a value outside 0 to 255 counts and maps as the byte it
// wraps to, and never reaches outside the histogram or the lookup.
TEST(MMCQ, IntChannelsAreTakenModulo256) {
    struct Case {
        int r, g, b;     // as given
        int br, bg, bb;  // the bytes they stand for
    };
    const Case cases[] = {{1000, 0, 0, 232, 0, 0},        {-1, -256, 511, 255, 0, 255},
                          {256, 257, 258, 0, 1, 2},       {INT_MAX, INT_MIN, 300, 255, 0, 44},
                          {12, 34, 56, 12, 34, 56}};
    for (const Case& c : cases) {
        // Two quantisers get the same samples, one as raw ints and one as the wrapped bytes, so
        // equal palettes and indices show that the wrapping happens both when counting and when
        // looking up.
        MMCQ given, bytes;
        given.AddEntry(c.r, c.g, c.b);
        given.AddEntry(90, 90, 90);
        bytes.AddEntry(c.br, c.bg, c.bb);
        bytes.AddEntry(90, 90, 90);
        given.CreatePalette(255);
        bytes.CreatePalette(255);
        const std::vector<BGRA> a = given.Palette(), b = bytes.Palette();
        ASSERT_EQ(a.size(), b.size()) << c.r << "," << c.g << "," << c.b;
        for (size_t i = 0; i < a.size(); ++i) {
            // Alpha is left out of the comparison; only the colour channels are in question.
            EXPECT_EQ(std::tie(a[i].r, a[i].g, a[i].b), std::tie(b[i].r, b[i].g, b[i].b)) << i;
        }
        EXPECT_EQ(given.PaletteValFor(c.r, c.g, c.b), bytes.PaletteValFor(c.br, c.bg, c.bb));
        EXPECT_EQ(given.PaletteValFor(c.r, c.g, c.b), given.PaletteValFor(BGRA{uint8_t(c.bb), uint8_t(c.bg), uint8_t(c.br), 0}));
    }
}

TEST(MMCQDeathTest, CallsOutOfOrderAreFatal) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    MMCQ q;
    EXPECT_DEATH(q.PaletteValFor(Color(1, 2, 3)), "PaletteValue: Assertion `_Mode == PALETTE_LOOKUP'");
    EXPECT_DEATH(q.ConvertColor(Color(1, 2, 3)), "PaletteValue: Assertion");
    q.CreatePalette(255);
    EXPECT_DEATH(q.AddEntry(Color(1, 2, 3)), "AddEntry: Assertion `_Mode == HISTOGRAM'");
    // Making a palette uses up the counts, so a second call dies at the histogram's first step;
    // Clear is needed before counting or cutting again.
    EXPECT_DEATH(q.CreatePalette(255), "ConvertToCumulativeHistogram: Assertion `_Mode == HISTOGRAM'");
    q.Clear();
    q.AddEntry(Color(1, 2, 3));  // fine again after Clear
}

// Every reduced colour maps below the palette size; the cells of each index form one box;
// each palette colour is the rounded mean of the samples in its box, or its centre.
TEST(MMCQ, PropertyPaletteIsAPartitionIntoBoxesWithTheirMeans) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 12; ++trial) {
        // The first four trials use 255 entries; the others draw a size from 2 to 300, so palettes
        // too large for a byte index are possible as well.
        const int n = trial < 4 ? 255 : std::uniform_int_distribution<int>(2, 300)(rng);
        const std::vector<Reduced> samples = RandomSamples(rng, 200 + 500 * trial);
        MMCQ q;
        // Shifting up puts each sample at the lowest byte values of its cell, while the lookup
        // below sets blue's low three bits; both must reach the same cell.
        for (const Reduced& s : samples) q.AddEntry(s.r << 2, s.g << 2, s.b << 3);
        q.CreatePalette(n);
        const std::vector<BGRA> palette = q.Palette();
        ASSERT_EQ(palette.size(), static_cast<size_t>(n));

        // The bounds start inside out, begins at the top and ends at -1, so the first cell found
        // for an index sets both ends.
        std::vector<VBox> bounds(n, VBox{64, -1, 64, -1, 32, -1});
        std::vector<int> cells(n, 0);
        for (int r = 0; r < 64; ++r)
            for (int g = 0; g < 64; ++g)
                for (int b = 0; b < 32; ++b) {
                    const int i = q.PaletteValFor(r << 2, g << 2, (b << 3) | 7);
                    ASSERT_GE(i, 0);
                    ASSERT_LT(i, n);
                    VBox& box = bounds[i];
                    box._RedBegin = std::min(box._RedBegin, r);
                    box._RedEnd = std::max(box._RedEnd, r + 1);
                    box._GreenBegin = std::min(box._GreenBegin, g);
                    box._GreenEnd = std::max(box._GreenEnd, g + 1);
                    box._BlueBegin = std::min(box._BlueBegin, b);
                    box._BlueEnd = std::max(box._BlueEnd, b + 1);
                    ++cells[i];
                }
        for (int i = 0; i < n; ++i) {
            const VBox& box = bounds[i];
            ASSERT_GT(cells[i], 0) << "index " << i << " has no cell";
            // The bounds are the smallest box around the index's cells, so a count equal to its
            // volume means there are no holes. As each cell has just one index, the boxes together
            // fill the space without overlapping.
            ASSERT_EQ(cells[i], (box._RedEnd - box._RedBegin) * (box._GreenEnd - box._GreenBegin) *
                                    (box._BlueEnd - box._BlueBegin))
                << "cells of index " << i << " are not one box";
            double sum[3] = {0, 0, 0};
            int count = 0;
            for (const Reduced& s : samples) {
                if (BruteForcePopulation({s}, box)) {
                    sum[0] += s.r;
                    sum[1] += s.g;
                    sum[2] += s.b;
                    ++count;
                }
            }
            // For a box without samples the centre is used, with the end exclusive: cells 10 to 13
            // give (10 + 14 - 1) * 0.5 = 11.5.
            const double mean[3] = {count ? sum[0] / count : (box._RedBegin + box._RedEnd - 1) * 0.5,
                                    count ? sum[1] / count : (box._GreenBegin + box._GreenEnd - 1) * 0.5,
                                    count ? sum[2] / count : (box._BlueBegin + box._BlueEnd - 1) * 0.5};
            auto channel = [](double m, double scale) {
                // Adding 0.499 instead of 0.5 sends exact halves down: a red mean of 0.125 gives
                // floor(2.996) = 2, where 0.5 would give 3.
                return static_cast<int>(std::floor((m + 0.499) * scale + 0.5));
            };
            // A tolerance of 0 makes this an exact comparison, so the expected value has to be
            // computed with the same rounding as the palette.
            EXPECT_NEAR(palette[i].r, channel(mean[0], 4), 0) << i;
            EXPECT_NEAR(palette[i].g, channel(mean[1], 4), 0) << i;
            EXPECT_NEAR(palette[i].b, channel(mean[2], 8), 0) << i;
        }
    }
}
