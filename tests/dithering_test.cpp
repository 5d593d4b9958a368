#include <Kestrove/FloydSteinbergDithering.h>
#include <Kestrove/MMCQ.h>

#include "Conversion.h"
#include "HighFidelity.h"
#include "support/ForwardingPalette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Kestrove;

namespace {

// A palette that answers one index and one colour and records what it was asked.
class RecordingPalette final : public IPalette {
public:
    RecordingPalette(int index, BGRA color, bool wantsSamples = true)
        : index_(index), color_(color), wantsSamples_(wantsSamples) {}

    void Clear() override { calls += "Clear "; }
    bool WantsSampleEntries() const override {
        calls += "Wants ";
        return wantsSamples_;
    }
    void AddEntry(const BGRA& c) override {
        calls += "Add ";
        samples.push_back(c.r);
    }
    void CreatePalette(int n) override { calls += "Create(" + std::to_string(n) + ") "; }
    std::vector<BGRA> Palette() const override { return {color_}; }
    BGRA PaletteColorAtIndex(int i) const override {
        colorIndices.push_back(i);
        return color_;
    }
    int PaletteValFor(const BGRA& c) const override {
        lookedUpReds.push_back(c.r);
        return index_;
    }
    BGRA ConvertColor(const BGRA&) const override { return color_; }

    mutable std::string calls;
    std::vector<int> samples;
    mutable std::vector<int> lookedUpReds;
    mutable std::vector<int> colorIndices;

private:
    int index_;
    BGRA color_;
    bool wantsSamples_;
};

// A frame whose every pixel has the given red and zero green and blue.
std::vector<unsigned char> RedFrame(int width, int height, int bpp, int red) {
    std::vector<unsigned char> f(static_cast<size_t>(width) * height * bpp, 0);
    for (size_t i = 0; i < f.size(); i += bpp) f[i + 2] = static_cast<unsigned char>(red);
    return f;
}

constexpr BGRA kBlack{0, 0, 0, 255};

}  // namespace

TEST(RGBInt, ToBGRARoundsAndClamps) {
    const BGRA c = RGBInt{1600, 1607, 1608}.ToBGRA(4);
    EXPECT_EQ(c.r, 100);
    EXPECT_EQ(c.g, 100);
    EXPECT_EQ(c.b, 101);
    EXPECT_EQ(c.a, 255);
    const BGRA clamped = RGBInt{-40, 5000, 4080}.ToBGRA(4);
    EXPECT_EQ(clamped.r, 0);
    EXPECT_EQ(clamped.g, 255);
    EXPECT_EQ(clamped.b, 255);
    EXPECT_EQ((RGBInt{3, 0, 0}.ToBGRA(1).r), 2);
}

// Against a palette whose only colour is black, the error of a pixel is its whole value; a
// 3 x 2 frame of red 100 (1600 sixteenths) then shows every share and the bound at work.
TEST(FloydSteinberg, DiffusionSharesWorkedByHand) {
    RecordingPalette palette(7, kBlack);
    const std::vector<unsigned char> frame = RedFrame(3, 2, 3, 100);
    std::vector<unsigned char> out(6, 0xCC);
    FloydSteinbergDithering(&palette, true, 1.0)
        .Convert(3, 2, frame.data(), 9, 3, nullptr, 0, out.data(), 3, false);
    // Row 0: each error is bounded to 200; the right share is 88, below-left 38, below 63,
    // below-right 13. Row 1 starts from 1600 + 63 + 38 = 1701, then 1600 + 13 + 63 + 38 + 88
    // = 1802 and 1600 + 13 + 63 + 88 = 1764; values are looked up as (v + 8) >> 4.
    EXPECT_EQ(palette.lookedUpReds, (std::vector<int>{100, 106, 106, 106, 113, 110}));
    EXPECT_EQ(palette.colorIndices, (std::vector<int>(6, 7)));
    EXPECT_EQ(out, (std::vector<unsigned char>(6, 7)));
    EXPECT_EQ(palette.calls, "") << "no palette pass without buildPalette";
}

TEST(FloydSteinberg, ErrorBoundFollowsTheFactor) {
    struct Case {
        double factor;
        int secondRed;  // red looked up for pixel 1 of a row of red 100: 100 + 7/16 of the bound
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1.0, 106},                        // bound 200: share 88 -> 1688
        {0.0, 106},                        // 0 means 1
        {-0.0, 106},         {-2.0, 111},  // bound 400: share 175 -> 1775
        {0.5, 103},                        // bound 100: share 44 -> 1644 -> 103
        {0.0075, 100},                     // bound 1: share (7 + 8) >> 4 = 0
        {0.004, 100},                      // bound 0: nothing moves
        {21.0, 144},                       // bound 4200 bounds nothing: share 700 -> 2300
        {std::nan(""), 106}, {inf, 144},  {-inf, 144}, {1e300, 144},
    };
    for (const Case& c : cases) {
        RecordingPalette palette(0, kBlack);
        const std::vector<unsigned char> frame = RedFrame(2, 1, 3, 100);
        std::vector<unsigned char> out(2);
        FloydSteinbergDithering(&palette, true, c.factor)
            .Convert(2, 1, frame.data(), 6, 3, nullptr, 0, out.data(), 2, false);
        ASSERT_EQ(palette.lookedUpReds.size(), 2u);
        EXPECT_EQ(palette.lookedUpReds[1], c.secondRed) << "factor " << c.factor;
    }
}

TEST(FloydSteinberg, WidthOneLosesSideSharesToTheMargins) {
    RecordingPalette palette(0, kBlack);
    const std::vector<unsigned char> frame = RedFrame(1, 3, 4, 100);
    std::vector<unsigned char> out(3);
    FloydSteinbergDithering(&palette, true, 1.0)
        .Convert(1, 3, frame.data(), 4, 4, nullptr, 0, out.data(), 1, false);
    // Only the 5/16 share (63) reaches the pixel below: 1663 -> 104.
    EXPECT_EQ(palette.lookedUpReds, (std::vector<int>{100, 104, 104}));
}

TEST(FloydSteinberg, ValuesAreClampedAndErrorsMeasuredFromTheClampedValue) {
    // Unbounded errors (factor 21) against a black palette. Pixel (1, 0) is 4080 plus 1785
    // carried, clamped to 4080: its error is 4080, not 5865. Row 1 (red 0) then receives
    // (0, 1): 1275 + 765 = 2040; (1, 1): 255 + 1275 + 765 + 893 = 3188;
    // (2, 1): 255 + 1275 + 1395 = 2925.
    RecordingPalette palette(0, kBlack);
    std::vector<unsigned char> frame = RedFrame(3, 2, 3, 255);
    for (int x = 0; x < 3; ++x) frame[9 + 3 * x + 2] = 0;
    std::vector<unsigned char> out(6);
    FloydSteinbergDithering(&palette, true, 21.0)
        .Convert(3, 2, frame.data(), 9, 3, nullptr, 0, out.data(), 3, false);
    EXPECT_EQ(palette.lookedUpReds, (std::vector<int>{255, 255, 255, 128, 199, 183}));
}

TEST(FloydSteinberg, UnchangedPixelsAreMarkedButStillDiffuse) {
    for (bool dither : {false, true}) {
        RecordingPalette palette(7, kBlack);
        std::vector<unsigned char> frame = RedFrame(3, 2, 4, 100);
        std::vector<unsigned char> prev = frame;
        prev[4 * 4 + 2] = 99;  // pixel (1, 1) changed
        prev[0 * 4 + 3] = 1;   // pixel (0, 0): only the fourth byte differs, still unchanged
        prev[2 * 4 + 0] = 1;   // pixel (2, 0) changed in blue
        std::vector<unsigned char> out(6, 0);
        FloydSteinbergDithering(&palette, dither, 1.0)
            .Convert(3, 2, frame.data(), 12, 4, prev.data(), 12, out.data(), 3, true);
        EXPECT_EQ(out, (std::vector<unsigned char>{255, 255, 7, 255, 7, 255})) << dither;
        EXPECT_EQ(palette.calls, "Clear Wants Add Add Create(255) ") << "only changed pixels sampled";
        if (dither) {
            EXPECT_EQ(palette.lookedUpReds, (std::vector<int>{100, 106, 106, 106, 113, 110}))
                << "unchanged pixels take full part in the diffusion";
        } else {
            EXPECT_EQ(palette.lookedUpReds, (std::vector<int>{100, 100})) << "plain: only changed";
        }
    }
}

TEST(FloydSteinberg, PalettePassCallsInOrder) {
    RecordingPalette palette(0, kBlack, false);
    const std::vector<unsigned char> frame = RedFrame(2, 2, 3, 5);
    std::vector<unsigned char> out(4);
    FloydSteinbergDithering(&palette, false, 1.0)
        .Convert(2, 2, frame.data(), 6, 3, nullptr, 0, out.data(), 2, true);
    EXPECT_EQ(palette.calls, "Clear Wants Create(255) ") << "no samples when not wanted";

    RecordingPalette empty(0, kBlack);
    FloydSteinbergDithering(&empty, true, 1.0)
        .Convert(0, 3, frame.data(), 6, 3, nullptr, 0, out.data(), 2, true);
    EXPECT_EQ(empty.calls, "Clear Wants Create(255) ");
    EXPECT_TRUE(empty.lookedUpReds.empty());
}

TEST(FloydSteinberg, IndexKeepsLowEightBits) {
    RecordingPalette palette(260, kBlack);
    const std::vector<unsigned char> frame = RedFrame(2, 1, 3, 0);
    for (bool dither : {false, true}) {
        std::vector<unsigned char> out(2);
        palette.colorIndices.clear();
        FloydSteinbergDithering(&palette, dither, 1.0)
            .Convert(2, 1, frame.data(), 6, 3, nullptr, 0, out.data(), 2, false);
        EXPECT_EQ(out, (std::vector<unsigned char>{4, 4}));
        if (dither) {
            EXPECT_EQ(palette.colorIndices, (std::vector<int>{4, 4}));
        }
    }
}

TEST(FloydSteinberg, WritesOnlyItsIndicesAndIgnoresFourthByte) {
    MMCQ palette;
    std::vector<unsigned char> three(5 * 3 * 3), four(5 * 3 * 4);
    for (int i = 0; i < 15; ++i) {
        const unsigned char b = static_cast<unsigned char>(i * 17),
                            g = static_cast<unsigned char>(255 - i * 9),
                            r = static_cast<unsigned char>(i * i);
        three[3 * i] = four[4 * i] = b;
        three[3 * i + 1] = four[4 * i + 1] = g;
        three[3 * i + 2] = four[4 * i + 2] = r;
        four[4 * i + 3] = static_cast<unsigned char>(i * 31);
    }
    for (bool dither : {false, true}) {
        std::vector<unsigned char> a(3 * 8, 0xAB), b(3 * 8, 0xAB);
        FloydSteinbergDithering(&palette, dither, 1.0)
            .Convert(5, 3, three.data(), 15, 3, nullptr, 0, a.data(), 8, true);
        FloydSteinbergDithering(&palette, dither, 1.0)
            .Convert(5, 3, four.data(), 20, 4, nullptr, 0, b.data(), 8, true);
        EXPECT_EQ(a, b);
        for (int y = 0; y < 3; ++y)
            for (int x = 5; x < 8; ++x) EXPECT_EQ(a[y * 8 + x], 0xAB) << "outside the frame";
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_LT(a[y * 8 + x], 255);
    }
}

namespace {

struct MappingCase {
    int width;
    int height;
    int bpp;
    int padding;
    bool withPrevious;
    bool dither;
    double factor;
};

// Gradients with noise, runs of black and white to reach the clamps, and a previous frame
// that equals the frame in about half of its pixels.
void FillMappingFrames(const MappingCase& c, std::vector<unsigned char>& frame,
                       std::vector<unsigned char>& previous) {
    const int stride = c.width * c.bpp + c.padding;
    frame.assign(static_cast<size_t>(stride) * c.height, 0x5A);
    previous = frame;
    uint32_t seed = 12345u + static_cast<uint32_t>(c.width * 31 + c.height);
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            unsigned char* p = &frame[static_cast<size_t>(y) * stride + x * c.bpp];
            const uint32_t noise = next() >> 8;
            const bool extreme = (x / 3 + y) % 7 == 0;
            for (int ch = 0; ch < 3; ++ch) {
                const int gradient = (x * (60 + ch * 40) + y * (90 - ch * 25)) / (c.width + c.height);
                p[ch] = extreme
                            ? ((x + ch) % 2 ? 255 : 0)
                            : static_cast<unsigned char>((gradient * 3 + ((noise >> (ch * 5)) & 31)) & 255);
            }
            if (c.bpp == 4) p[3] = static_cast<unsigned char>(noise);
            unsigned char* q = &previous[static_cast<size_t>(y) * stride + x * c.bpp];
            for (int ch = 0; ch < c.bpp; ++ch) q[ch] = p[ch];
            if (next() & 1) q[next() % 3] ^= static_cast<unsigned char>(1 + (next() & 7));
        }
}

std::vector<unsigned char> PaletteBytes(const IPalette& palette) {
    std::vector<unsigned char> bytes;
    for (const BGRA& c : palette.Palette()) bytes.insert(bytes.end(), {c.b, c.g, c.r, c.a});
    return bytes;
}

}  // namespace

// The library's own palette is mapped through a path of its own; it must write exactly what
// the path for any palette writes, in every shape of frame: widths and heights on either side
// of the rows and pixels handled together, padded rows, previous frames and every bound, with
// the palette built from the frame or kept from before.
std::string PathName(DiffusionPath path) {
    switch (path) {
        case DiffusionPath::kPortable: return "portable";
        case DiffusionPath::kRowGroups: return "row groups";
        case DiffusionPath::kRowPairs: return "row pairs";
    }
    return "?";
}

// Every diffusion path this build has, for the median cut palette, must write what the path
// for any palette writes; the library itself only ever takes the fastest.
TEST(FloydSteinberg, MedianCutPathMatchesThePathForAnyPalette) {
    const MappingCase cases[] = {
        {1, 1, 3, 0, false, true, 1.0},
        {2, 1, 4, 0, false, true, 1.0},
        {3, 2, 3, 1, true, true, 1.0},
        {4, 3, 4, 0, true, true, 1.0},
        {5, 4, 3, 2, false, true, 1.0},
        {6, 5, 4, 3, true, true, 0.5},
        {7, 7, 3, 0, true, true, 1.0},
        {10, 6, 3, 0, false, true, 3.0},
        {37, 11, 4, 4, true, true, 1.0},
        {64, 9, 3, 0, true, true, 1e9},
        {33, 8, 4, 0, false, true, 1e-9},
        {50, 13, 3, 5, true, true, 17.0},
        {300, 40, 3, 0, true, true, 1.0},
        {129, 64, 4, 0, false, true, 1.0},
        {37, 11, 4, 4, true, false, 1.0},
        {64, 9, 3, 0, false, false, 1.0},
        {41, 17, 5, 0, true, true, 1.0},
        {8, 5, 6, 2, false, true, 2.0},
        // Areas large enough for the median cut to count samples apart from its histogram.
        {320, 208, 3, 0, true, true, 1.0},
        {257, 256, 4, 3, false, false, 1.0},
        {300, 220, 5, 1, true, true, 1.0},
    };
    int pathsRun = 0;
    for (const DiffusionPath path : kAllDiffusionPaths) {
        if (!HasDiffusionPath(path)) continue;
        ++pathsRun;
        for (const MappingCase& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << PathName(path) << ": " << c.width << "x" << c.height << " bpp " << c.bpp
                         << " padding " << c.padding << (c.withPrevious ? " previous" : "")
                         << (c.dither ? " dither " : " plain ") << c.factor);
            std::vector<unsigned char> frame, previous;
            FillMappingFrames(c, frame, previous);
            const int stride = c.width * c.bpp + c.padding;
            const unsigned char* prev = c.withPrevious ? previous.data() : nullptr;
            const int dstStride = c.width + 1;
            std::vector<unsigned char> own(static_cast<size_t>(dstStride) * c.height, 0xEE), any = own;
            const ConversionSettings settings{c.dither, c.factor, path};
            const auto convert = [&](IPalette& palette, std::vector<unsigned char>& out, bool build) {
                ConvertFrame(palette, settings, c.width, c.height, frame.data(), stride, c.bpp, prev, stride,
                             out.data(), dstStride, build);
            };

            MMCQ palette;
            convert(palette, own, true);
            MMCQ inner;
            ForwardingPalette forwarding(inner);
            convert(forwarding, any, true);
            EXPECT_EQ(PaletteBytes(palette), PaletteBytes(inner));
            EXPECT_EQ(own, any);

            // Again with the palette kept, as for a global palette: nothing marked beforehand.
            std::vector<unsigned char> ownKept(own.size(), 0xEE), anyKept = ownKept;
            convert(palette, ownKept, false);
            convert(forwarding, anyKept, false);
            EXPECT_EQ(ownKept, anyKept);
            EXPECT_EQ(ownKept, own);
        }
    }
#if KESTROVE_VECTOR_DIFFUSION && defined(__x86_64__) && defined(__SSE2__)
    EXPECT_EQ(pathsRun, 3) << "an x86-64 build with the vector diffusion has every path";
#else
    EXPECT_GE(pathsRun, 1);
#endif
}

// The writer converts only what the rectangle it writes needs: the palette pass over the
// rectangle, which holds every changed pixel, and the diffusion over the rows down to its bottom,
// each only as far as its error can still reach the rectangle. Inside the rectangle the indices
// and the palette must be those of converting every row whole, on every path and in the
// high-fidelity mapping.
struct AreaCase {
    int width;
    int height;
    int bpp;
    Rect written;
};

ConversionRows RowsIn(std::vector<unsigned char>& frame, std::vector<unsigned char>* previous,
                      std::vector<unsigned char>& indices, const AreaCase& c, const Rect& area) {
    const int stride = c.width * c.bpp;
    const size_t offset = static_cast<size_t>(area.top) * stride + area.left * c.bpp;
    return ConversionRows{area.right - area.left,
                          area.bottom - area.top,
                          frame.data() + offset,
                          stride,
                          c.bpp,
                          previous != nullptr ? previous->data() + offset : nullptr,
                          stride,
                          indices.data() + static_cast<size_t>(area.top) * c.width + area.left,
                          c.width};
}

ConversionRows DiffusedRowsFor(std::vector<unsigned char>& frame, std::vector<unsigned char>* previous,
                               std::vector<unsigned char>& indices, const AreaCase& c) {
    ConversionRows rows = RowsIn(frame, previous, indices, c, Rect{0, 0, c.width, c.written.bottom});
    rows.lastRowWidth = c.written.right;
    return rows;
}

std::vector<unsigned char> IndicesInside(const std::vector<unsigned char>& indices, const AreaCase& c) {
    std::vector<unsigned char> inside;
    for (int y = c.written.top; y < c.written.bottom; ++y)
        for (int x = c.written.left; x < c.written.right; ++x) inside.push_back(indices[y * c.width + x]);
    return inside;
}

TEST(FloydSteinberg, RectangleWrittenConvertsAsWholeRows) {
    const AreaCase cases[] = {
        {64, 40, 3, Rect{10, 12, 30, 25}},  {64, 40, 4, Rect{40, 3, 64, 40}}, {37, 23, 3, Rect{0, 22, 1, 23}},
        {37, 23, 4, Rect{36, 0, 37, 1}},    {50, 30, 3, Rect{0, 0, 50, 30}},  {70, 9, 3, Rect{5, 2, 9, 8}},
        {300, 21, 4, Rect{1, 20, 299, 21}}, {19, 60, 3, Rect{2, 40, 18, 59}},
    };
    int faithfullyDiffused = 0;
    for (const AreaCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " bpp " << c.bpp << " rectangle " << c.written.left
                     << "," << c.written.top << " to " << c.written.right << "," << c.written.bottom);
        std::vector<unsigned char> frame, previous;
        FillMappingFrames(MappingCase{c.width, c.height, c.bpp, 0, true, true, 1.0}, frame, previous);
        // Outside the rectangle nothing changed; inside, about half of the pixels did.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const bool inside =
                    x >= c.written.left && x < c.written.right && y >= c.written.top && y < c.written.bottom;
                const size_t at = (static_cast<size_t>(y) * c.width + x) * c.bpp;
                if (!inside) std::copy_n(&frame[at], c.bpp, &previous[at]);
            }
        const Rect whole{0, 0, c.width, c.height};
        const size_t pixels = static_cast<size_t>(c.width) * c.height;

        for (const DiffusionPath path : kAllDiffusionPaths) {
            if (!HasDiffusionPath(path)) continue;
            SCOPED_TRACE(PathName(path));
            const ConversionSettings settings{true, 1.0, path};
            std::vector<unsigned char> allRows(pixels, 0xEE), needed(pixels, 0xEE);
            MMCQ wholePalette, neededPalette;
            ConvertFrame(wholePalette, settings, RowsIn(frame, &previous, allRows, c, whole),
                         RowsIn(frame, &previous, allRows, c, whole), true);
            ConvertFrame(neededPalette, settings, RowsIn(frame, &previous, needed, c, c.written),
                         DiffusedRowsFor(frame, &previous, needed, c), true);
            EXPECT_EQ(PaletteBytes(neededPalette), PaletteBytes(wholePalette));
            EXPECT_EQ(IndicesInside(needed, c), IndicesInside(allRows, c));
        }

        SCOPED_TRACE("high fidelity");
        std::vector<unsigned char> allRows(pixels, 0xEE), needed(pixels, 0xEE);
        HighFidelityPalette palette;
        palette.Build(RowsIn(frame, &previous, needed, c, c.written));
        if (!palette.Diffuses(true)) continue;  // an exact palette maps plainly
        ++faithfullyDiffused;
        const HighFidelitySettings settings{true, 1.0, static_cast<int>(palette.Colors().size())};
        MapFaithfully(palette, settings, RowsIn(frame, &previous, allRows, c, whole));
        MapFaithfully(palette, settings, DiffusedRowsFor(frame, &previous, needed, c));
        EXPECT_EQ(IndicesInside(needed, c), IndicesInside(allRows, c));
    }
    EXPECT_GE(faithfullyDiffused, 2) << "rectangles with too many colours for an exact palette";
}

// A median cut palette built by its owner with more colours than an index byte holds has no
// byte lookup; the converter then maps through the palette's own lookup, like any palette.
TEST(FloydSteinberg, KeptMedianCutPaletteOverAnIndexByte) {
    const MappingCase c{64, 48, 4, 0, true, true, 1.0};
    std::vector<unsigned char> frame, previous;
    FillMappingFrames(c, frame, previous);
    const auto build = [&](IPalette& palette) {
        palette.Clear();
        for (size_t i = 0; i < frame.size(); i += 4)
            palette.AddEntry(BGRA{frame[i], frame[i + 1], frame[i + 2], 255});
        palette.CreatePalette(1000);
    };
    MMCQ palette;
    build(palette);
    ASSERT_GT(palette.Palette().size(), 256u);
    MMCQ inner;
    ForwardingPalette forwarding(inner);
    build(forwarding);
    for (const bool dither : {false, true}) {
        SCOPED_TRACE(dither ? "dither" : "plain");
        std::vector<unsigned char> own(static_cast<size_t>(c.width) * c.height, 0xEE), any = own;
        FloydSteinbergDithering(&palette, dither, 1.0)
            .Convert(c.width, c.height, frame.data(), c.width * 4, 4, previous.data(), c.width * 4,
                     own.data(), c.width, false);
        FloydSteinbergDithering(&forwarding, dither, 1.0)
            .Convert(c.width, c.height, frame.data(), c.width * 4, 4, previous.data(), c.width * 4,
                     any.data(), c.width, false);
        EXPECT_EQ(own, any);
    }
}

// Mapping with a kept palette that was never built is a programming error that ends the
// process with the lookup's own message, on every path.
TEST(FloydSteinbergDeathTest, KeptPaletteNeverBuilt) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const std::vector<unsigned char> frame = RedFrame(8, 4, 3, 100);
    for (const bool dither : {false, true}) {
        MMCQ palette;
        std::vector<unsigned char> out(32);
        EXPECT_DEATH(FloydSteinbergDithering(&palette, dither, 1.0)
                         .Convert(8, 4, frame.data(), 24, 3, nullptr, 0, out.data(), 8, false),
                     "PaletteValue: Assertion `_Mode == PALETTE_LOOKUP'");
    }
}
