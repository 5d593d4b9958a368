// Quality below 100: pixels that barely change are held, and the coder may write colours a few
// levels apart for one another. The files are judged by the independent decoder: what the
// writer changes past the held frames stays within its levels of what those frames show at
// quality 100, still pixels never change on screen, and fades are held whole or not at all.

#include <Kestrove/PixelHold.h>
#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

// ---- The hold rule, worked out by hand ------------------------------------------------------

// A frame of the pixels under test, down column 0 or along row 0, grey elsewhere but past
// column 7, where many colours change by 40 levels of blue, both ways in turn: the frame's
// changes hold more colours than an exact palette and do not drift, so that the hold rule
// alone decides the pixels under test. after: the frame after, else the one before.
constexpr int kSceneWidth = 64, kSceneHeight = 5;

HostFrame Scene(const std::vector<RGB>& pixels, bool column, bool after, int bpp, uint8_t extra = 0x5A,
                int width = kSceneWidth) {
    HostFrame frame(width, kSceneHeight, bpp);
    for (int y = 0; y < kSceneHeight; ++y)
        for (int x = 0; x < width; ++x) {
            const int shift = after ? ((x + y) % 2 == 0 ? 40 : -40) : 0;
            frame.Set(
                x, y,
                x < 8 ? RGB{100, 100, 100} : RGB{uint8_t(20 + 40 * y), uint8_t(4 * x), uint8_t(100 + shift)},
                extra);
        }
    for (size_t i = 0; i < pixels.size(); ++i) {
        const int at = static_cast<int>(i);
        frame.Set(column ? 0 : at, column ? at : 0, pixels[i], extra);
    }
    return frame;
}

HostFrame Row(const std::vector<RGB>& pixels, bool after, int bpp, uint8_t extra = 0x5A, int width = kSceneWidth) {
    return Scene(pixels, false, after, bpp, extra, width);
}

// The pixels under test as held.
std::vector<RGB> Held(const HostFrame& frame, const HostFrame& previous, int quality, size_t count,
                      bool column = false, uint8_t* fourth = nullptr) {
    HostFrame out(frame.width, frame.height, frame.bpp);
    const auto view = [](const HostFrame& f) {
        return Kestrove::GifBitmap(const_cast<unsigned char*>(f.Data()), f.width, f.height, f.stride, f.bpp);
    };
    Kestrove::GifBitmap held = view(out);
    Kestrove::PixelHold::Hold(view(frame), view(previous), quality, held);
    if (fourth != nullptr) *fourth = out.bytes[3];
    std::vector<RGB> pixels;
    for (size_t i = 0; i < count; ++i) {
        pixels.push_back(column ? out.At(0, static_cast<int>(i)) : out.At(static_cast<int>(i), 0));
    }
    return pixels;
}

TEST(PixelHold, APixelWithinTheLevelsInEveryChannelKeepsItsColourUnlessTheFrameDrifts) {
    const RGB grey{100, 100, 100};
    const std::vector<RGB> before(5, grey);
    const RGB up3{103, 100, 100}, down3{97, 100, 100};
    // Quality 92 is 2 levels, 82 is 4, 100 none; 91 is 2 levels and a fifth, 3 levels in the
    // first of each 5 rows.
    const struct {
        const char* name;
        std::vector<RGB> now;
        int quality;
        std::vector<RGB> expected;
    } cases[] = {
        // At 2 levels +2 and -1 are held; +3 in one channel is not, nor -10 or +8. Each
        // channel's changes add up to nothing, so the frame does not drift.
        {"within and beyond",
         {{102, 99, 100}, {100, 100, 103}, grey, {90, 101, 97}, {108, 100, 100}},
         92,
         {grey, {100, 100, 103}, grey, {90, 101, 97}, {108, 100, 100}}},
        {"every channel at the edge",
         {{98, 102, 98}, {102, 98, 102}, grey, grey, grey},
         92,
         {grey, grey, grey, grey, grey}},
        {"no levels: every pixel as it is",
         {{101, 100, 100}, grey, grey, {99, 100, 100}, grey},
         100,
         {{101, 100, 100}, grey, grey, {99, 100, 100}, grey}},
        // Green up by 4 in all, one way: a fade, taken as it is.
        {"a drift one way",
         {{100, 101, 100}, {100, 102, 100}, grey, {100, 101, 100}, grey},
         82,
         {{100, 101, 100}, {100, 102, 100}, grey, {100, 101, 100}, grey}},
        // Red up by 3 and down by 2: a net 1 of the 5 moved, below half: held.
        {"mostly one way but not on the whole",
         {{101, 100, 100}, {101, 100, 100}, {101, 100, 100}, {98, 100, 100}, grey},
         92,
         {grey, grey, grey, grey, grey}},
        {"a fifth of a level more in the first row",
         {up3, down3, up3, down3, grey},
         91,
         {grey, grey, grey, grey, grey}},
    };
    for (const auto& c : cases) {
        for (const int bpp : {3, 4}) {
            EXPECT_EQ(Held(Row(c.now, true, bpp), Row(before, false, bpp), c.quality, c.now.size()),
                      c.expected)
                << c.name << " bpp " << bpp;
        }
    }
    // A held pixel takes the whole pixel before, its fourth byte too; the fourth byte never
    // counts as a change.
    uint8_t fourth = 0;
    const std::vector<RGB> balanced{{101, 100, 100}, {99, 100, 100}};
    EXPECT_EQ(Held(Row(balanced, true, 4, 0x11), Row({grey, grey}, false, 4, 0x77), 92, 2, false, &fourth),
              std::vector<RGB>(2, grey));
    EXPECT_EQ(fourth, 0x77);
    EXPECT_EQ(
        Held(Row({grey, grey}, true, 4, 0x11), Row({grey, grey}, false, 4, 0x77), 100, 2, false, &fourth),
        std::vector<RGB>(2, grey));
    EXPECT_EQ(fourth, 0x11);
}

// Between two pixels of a row that change past the levels, a stretch of at most 256 pixels within
// the levels is not held when its neighbours, the two ends included, lie within 4 levels: the
// changes then come in one run. At 2 levels (quality 92) against grey; the scene's first
// changing pixel (column 8 or past the stretch) is far from grey, so it closes no smooth stretch.
TEST(PixelHold, ASmoothStretchBetweenTwoChangesIsNotHeld) {
    const RGB grey{100, 100, 100};
    const RGB up1{101, 100, 100}, down1{99, 100, 100}, down2{98, 100, 100};
    const RGB up3{103, 100, 100}, down3{97, 100, 100}, up4{104, 100, 100}, down4{96, 100, 100};
    const RGB up10{110, 100, 100};
    // A changed pixel, a stretch of n pixels a level either side of grey, a changed pixel.
    const auto between = [&](int n, bool held) {
        std::vector<RGB> row{up3};
        for (int i = 0; i < n; ++i) row.push_back(held ? grey : (i % 2 == 0 ? up1 : down1));
        row.push_back(down3);
        return row;
    };
    const struct {
        const char* name;
        std::vector<RGB> now, expected;
    } cases[] = {
        {"a smooth stretch", {up4, up1, down1, down2, down4}, {up4, up1, down1, down2, down4}},
        {"an edge of 9 levels into it", {up10, up1, down1, down4}, {up10, grey, grey, down4}},
        {"before the row's first change and after its last", {up1, down2, up4, down2, up1},
         {grey, grey, up4, grey, grey}},
        {"256 pixels long", between(256, false), between(256, false)},
        {"257 pixels long", between(257, false), between(257, true)},
    };
    for (const auto& c : cases) {
        // Past the pixels under test, enough of the scene for its changes to hold more colours
        // than an exact palette.
        const int width = std::max(kSceneWidth, static_cast<int>(c.now.size()) + 16);
        const std::vector<RGB> before(c.now.size(), grey);
        for (const int bpp : {3, 4}) {
            EXPECT_EQ(Held(Row(c.now, true, bpp, 0x5A, width), Row(before, false, bpp, 0x5A, width), 92,
                           c.now.size()),
                      c.expected)
                << c.name << " bpp " << bpp;
            // Held in place, as a host holds its frames, the same.
            Kestrove::PixelHold hold(width, kSceneHeight, bpp, 92);
            HostFrame first = Row(before, false, bpp, 0x5A, width), next = Row(c.now, true, bpp, 0x5A, width);
            ASSERT_TRUE(hold.Apply(first.bytes.data(), first.stride));
            ASSERT_TRUE(hold.Apply(next.bytes.data(), next.stride));
            for (size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_EQ(next.At(static_cast<int>(i), 0), c.expected[i]) << c.name << " in place, pixel " << i;
            }
        }
    }
}

// From quality 30 up, a pixel whose neighbours in the row lie within a level of it is held at most
// 4 levels, whatever the quality's: a held step shows in a smooth area. Below 30 the smallest file
// is asked for, and it is held as far as any. Columns 0 to 7 of row 0 against grey, and
// row 1 the same changes of red the other way, so that the frame does not drift. Column 7's
// right-hand neighbour is the scene's, far from it: it is held as far as the quality's levels.
TEST(PixelHold, APixelInASmoothAreaIsHeldAtMostFourLevels) {
    const RGB grey{100, 100, 100};
    const auto red = [](int r) { return RGB{uint8_t(r), 100, 100}; };
    const auto all = [](RGB c) { return std::vector<RGB>(8, c); };
    const auto then = [](std::vector<RGB> row, RGB last) {
        row.back() = last;
        return row;
    };
    const struct {
        const char* name;
        int quality;
        std::vector<RGB> now, expected;
    } cases[] = {
        {"smooth, 5 levels at 50", 50, all(red(105)), then(all(red(105)), grey)},
        {"smooth, 4 levels at 50", 50, all(red(104)), all(grey)},
        {"smooth, 5 levels at 70", 70, all(red(105)), then(all(red(105)), grey)},
        {"smooth, 5 levels at 30", 30, all(red(105)), then(all(red(105)), grey)},
        {"smooth, 5 levels at 29", 29, all(red(105)), all(grey)},
        {"smooth, 8 levels at 70 (7 in row 0): past its own", 70, all(red(108)), all(red(108))},
        {"rough, 6 levels either way at 50",
         50,
         {red(106), red(94), red(106), red(94), red(106), red(94), red(106), red(94)},
         all(grey)},
        {"a level apart, 5 levels at 50",
         50,
         {red(105), red(106), red(105), red(106), red(105), red(106), red(105), red(106)},
         then({red(105), red(106), red(105), red(106), red(105), red(106), red(105), red(106)}, grey)},
        {"two levels apart, 5 and 7 at 50",
         50,
         {red(105), red(107), red(105), red(107), red(105), red(107), red(105), red(107)},
         all(grey)},
    };
    for (const auto& c : cases) {
        for (const int bpp : {3, 4}) {
            const HostFrame before = Row(all(grey), false, bpp);
            HostFrame now = Row(c.now, true, bpp);
            for (int x = 0; x < 8; ++x) now.Set(x, 1, red(200 - c.now[static_cast<size_t>(x)].r), 0x5A);
            EXPECT_EQ(Held(now, before, c.quality, 8), c.expected) << c.name << " bpp " << bpp;
        }
    }
}

TEST(PixelHold, FifthsOfALevelHoldOneLevelMoreInSomeRows) {
    // A column of 5 rows, each some levels from grey, up and down in turn: held where a row
    // holds that many levels. Rows 0, 3, 1, 4 and 2 of each 5 take the fifths in that order:
    // 3 levels from 92 (2 levels) down, 1 level below a whole one at 99 and 98.
    const struct {
        int quality, levels;
        std::vector<int> heldRows;
    } cases[] = {{92, 3, {}},           {91, 3, {0}},          {90, 3, {0, 3}},           {89, 3, {0, 1, 3}},
                 {88, 3, {0, 1, 3, 4}}, {87, 3, {0, 1, 2, 3, 4}}, {100, 1, {}},           {99, 1, {0, 1, 3}},
                 {98, 1, {0, 1, 3, 4}}, {97, 1, {0, 1, 2, 3, 4}}};
    const RGB grey{100, 100, 100};
    const HostFrame before = Scene(std::vector<RGB>(kSceneHeight, grey), true, false, 3);
    for (const auto& c : cases) {
        std::vector<RGB> column;
        for (int y = 0; y < kSceneHeight; ++y) {
            column.push_back(RGB{uint8_t(y % 2 == 0 ? 100 + c.levels : 100 - c.levels), 100, 100});
        }
        const std::vector<RGB> held = Held(Scene(column, true, true, 3), before, c.quality, kSceneHeight, true);
        for (int y = 0; y < kSceneHeight; ++y) {
            const bool expectHeld = std::find(c.heldRows.begin(), c.heldRows.end(), y) != c.heldRows.end();
            const RGB expected = expectHeld ? grey : column[static_cast<size_t>(y)];
            EXPECT_EQ(held[static_cast<size_t>(y)], expected)
                << "quality " << c.quality << ", " << c.levels << " levels, row " << y;
        }
    }
}

TEST(PixelHold, AFrameWhoseChangesAnExactPaletteHoldsIsTakenAsItIs) {
    // A screen's few colours: the same pixels a level from grey as the first case above, and
    // nothing else changing, are not held.
    HostFrame before(8, 2, 3), now(8, 2, 3);
    before.Fill(RGB{100, 100, 100});
    now.Fill(RGB{100, 100, 100});
    now.Set(0, 0, RGB{101, 100, 100});
    now.Set(1, 0, RGB{99, 100, 100});
    EXPECT_EQ(Held(now, before, 92, 2), (std::vector<RGB>{{101, 100, 100}, {99, 100, 100}}));
    // With many colours changing beside them, they are.
    EXPECT_EQ(Held(Row({{101, 100, 100}, {99, 100, 100}}, true, 3), Row({}, false, 3), 92, 2),
              std::vector<RGB>(2, RGB{100, 100, 100}));
}

TEST(PixelHold, TheLevelsGrowAsTheQualityFalls) {
    const struct {
        int quality, levels;
    } cases[] = {{150, 0}, {100, 0}, {99, 0},  {98, 0},  {97, 1}, {95, 1}, {93, 1}, {92, 2},
                 {90, 2},  {70, 6},  {50, 10}, {30, 14}, {1, 20}, {0, 20}, {-5, 20}};
    for (const auto& c : cases) EXPECT_EQ(Kestrove::PixelHold::LevelsAt(c.quality), c.levels) << c.quality;
}

// The frame after a change that the hold kept back in part: the held pixels now differ from
// their source all one way, but that is the picture catching up, not a fade. With only a sprite
// moving besides, they stay held (taking the frame as it is would re-code them all); a fade of
// every pixel is still taken as it is.
TEST(PixelHold, TheFrameAfterAHeldChangeIsHeldUnlessItFades) {
    for (const bool fade : {false, true}) {
        for (const int bpp : {3, 4}) {
            const std::vector<HostFrame> source = HeldChangeThen(fade, bpp);
            std::vector<HostFrame> held = source;
            Kestrove::PixelHold hold(held[0].width, held[0].height, bpp, 50);
            for (HostFrame& frame : held) ASSERT_TRUE(hold.Apply(frame.bytes.data(), frame.stride));
            int heldPixels = 0, asGiven = 0;
            for (int y = 0; y < held[2].height; ++y)
                for (int x = 0; x < held[2].width; ++x) {
                    const bool sprite = InHeldChangeSprite(x, y);
                    if (!HeldInHeldChange(x, y)) {
                        // Past the levels in the change: taken then, and as given now.
                        EXPECT_EQ(held[1].At(x, y), source[1].At(x, y)) << x << "," << y;
                        asGiven += held[2].At(x, y) == source[2].At(x, y) ? 1 : 0;
                    } else if (fade || sprite) {
                        EXPECT_EQ(held[2].At(x, y), source[2].At(x, y)) << fade << " " << x << "," << y;
                    } else {
                        EXPECT_EQ(held[1].At(x, y), source[0].At(x, y)) << x << "," << y;
                        heldPixels += held[2].At(x, y) == source[0].At(x, y) ? 1 : 0;
                    }
                }
            EXPECT_EQ(asGiven, 64 * 32 - 683) << "fade " << fade << " bpp " << bpp;
            EXPECT_EQ(heldPixels, fade ? 0 : 683 - 5) << "fade " << fade << " bpp " << bpp;
        }
    }
}

// A fade a level a frame, within the levels at 50: held whole at most 3 frames in a row, then
// taken as it is, so that once it stops the picture is soon shown as it is.
TEST(PixelHold, AFadeIsHeldWholeAtMostThreeFramesInARow) {
    const struct {
        const char* name;
        int fadeFrames;          // down a level a frame for these, then still
        std::vector<int> shown;  // for each frame, the frame whose source the hold shows
    } cases[] = {
        // Frame 3 lies 2 levels from frame 0 and is still held, the third in a row; then the
        // picture is taken, and nothing changes after it.
        {"stops after 2", 2, {0, 0, 0, 0, 4, 5, 6, 7}},
        // Frame 4 is taken after three held, and the three after it, a level from it, are held
        // in turn, the last still; the fourth is taken.
        {"stops after 5", 5, {0, 0, 0, 0, 4, 4, 4, 4, 8, 9}},
        {"goes on", 12, {0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8}},
    };
    for (const auto& c : cases) {
        std::vector<HostFrame> source;
        for (size_t f = 0; f < c.shown.size(); ++f) {
            const int down = std::min(static_cast<int>(f), c.fadeFrames);
            HostFrame frame(32, 24, 3);
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 32; ++x) {
                    frame.Set(x, y,
                              RGB{uint8_t(30 + 5 * x + 2 * y - down), uint8_t(200 - 3 * x - down),
                                  uint8_t(90 + 4 * y + (x * y) % 17 - down)});
                }
            source.push_back(frame);
        }
        std::vector<HostFrame> held = source;
        Kestrove::PixelHold hold(32, 24, 3, 50);
        for (HostFrame& frame : held) ASSERT_TRUE(hold.Apply(frame.bytes.data(), frame.stride));
        for (size_t f = 0; f < held.size(); ++f) {
            EXPECT_TRUE(held[f].bytes == source[static_cast<size_t>(c.shown[f])].bytes)
                << c.name << ", frame " << f;
        }
    }
}

TEST(PixelHold, AppliedInOrderEachFrameIsHeldAgainstTheHeldFrameBefore) {
    // A pixel creeping up a level a frame, with its neighbour going down: at 2 levels it stays
    // until it has moved 3 from what is held, then jumps to its source. (The many colours of
    // the scene change every frame.)
    Kestrove::PixelHold hold(kSceneWidth, kSceneHeight, 3, 92);
    const int steps[] = {0, 1, 2, 3, 4, 5, 6};
    const int expected[] = {0, 0, 0, 3, 3, 3, 6};
    for (size_t i = 0; i < std::size(steps); ++i) {
        HostFrame frame =
            Row({{uint8_t(100 + steps[i]), 50, 50}, {uint8_t(100 - steps[i]), 50, 50}}, i % 2 == 1, 3);
        EXPECT_TRUE(hold.Apply(frame.bytes.data(), frame.stride));
        EXPECT_EQ(frame.At(0, 0).r, 100 + expected[i]) << "frame " << i;
        EXPECT_EQ(frame.At(1, 0).r, 100 - expected[i]) << "frame " << i;
    }
    // Forgotten, the next frame passes as it is.
    hold.Forget();
    HostFrame frame = Row({{107, 50, 50}, {93, 50, 50}}, false, 3);
    EXPECT_TRUE(hold.Apply(frame.bytes.data(), frame.stride));
    EXPECT_EQ(frame.At(0, 0).r, 107);
    // At 100 nothing is held.
    Kestrove::PixelHold none(kSceneWidth, kSceneHeight, 3, 100);
    for (const int r : {100, 101}) {
        HostFrame f = Row({{uint8_t(r), 50, 50}, {uint8_t(200 - r), 50, 50}}, r == 101, 3);
        EXPECT_TRUE(none.Apply(f.bytes.data(), f.stride));
        EXPECT_EQ(f.At(0, 0).r, r);
    }
    // Frames it cannot take change nothing.
    HostFrame f = Row({}, false, 3);
    const std::vector<uint8_t> untouched = f.bytes;
    EXPECT_FALSE(hold.Apply(nullptr, f.stride));
    EXPECT_FALSE(hold.Apply(f.bytes.data(), f.stride - 1));
    for (const auto& shape :
         {std::array<int, 3>{0, 5, 3}, {64, 0, 3}, {70000, 1, 3}, {64, 5, 2}, {64, 5, 5}}) {
        Kestrove::PixelHold odd(shape[0], shape[1], shape[2], 50);
        EXPECT_FALSE(odd.Apply(f.bytes.data(), f.stride)) << shape[0] << "x" << shape[1] << "x" << shape[2];
    }
    EXPECT_TRUE(f.bytes == untouched);
}

// ---- The writer at a quality below 100 ------------------------------------------------------

struct Switches {
    bool delta, skipSimilar, dither, dynamicPalette, highFidelity, shown;
    int bpp;
};

std::string Describe(const Switches& s, int quality) {
    const auto flag = [](const char* name, bool on) {
        return std::string(" ") + name + (on ? "=on" : "=off");
    };
    return "quality " + std::to_string(quality) + flag("delta", s.delta) + flag("skip", s.skipSimilar) +
           flag("dither", s.dither) + flag("dynamic", s.dynamicPalette) + flag("fidelity", s.highFidelity) +
           flag("shown", s.shown) + " bpp=" + std::to_string(s.bpp);
}

// A frame given, or a full blank frame (null).
using Steps = std::vector<const HostFrame*>;

// Each of the frames given in turn.
Steps StepsOf(const std::vector<HostFrame>& frames) {
    Steps steps;
    for (const HostFrame& frame : frames) steps.push_back(&frame);
    return steps;
}

std::vector<uint8_t> Write(const std::string& path, const Switches& s, int quality, const Steps& steps) {
    const HostFrame& first = *steps[0];
    {
        Kestrove::Writer writer(path.c_str(), first.width, first.height, s.bpp, 25.0, s.skipSimilar, 0);
        writer.SetUseDeltaFrames(s.delta);
        writer.SetUseDithering(s.dither);
        writer.SetUseDynamicPalette(s.dynamicPalette);
        writer.SetUseHighFidelity(s.highFidelity);
        writer.SetUseShownTransparency(s.shown);
        writer.SetQuality(quality);
        for (const HostFrame* frame : steps) {
            EXPECT_TRUE(frame != nullptr ? writer.WriteFrame(frame->Data(), frame->stride)
                                         : writer.WriteFullBlankFrame());
        }
        writer.Finalize();
        EXPECT_FALSE(writer.WasError());
    }
    return ReadFileBytes(path);
}

// A smooth sky with light grain, panning a fraction of a pixel a frame, and a dark cloud
// crossing it: colours a level or two apart everywhere, for both the hold and the coder.
std::vector<HostFrame> PanningSky(int width, int height, int bpp, int count) {
    std::vector<HostFrame> frames;
    uint32_t seed = 4242;
    for (int f = 0; f < count; ++f) {
        HostFrame frame(width, height, bpp, 1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                seed = seed * 1103515245u + 12345u;
                const int grain = static_cast<int>((seed >> 16) % 3) - 1;
                const double u = x + 0.4 * f;
                const bool cloud = std::abs(x - 6 - 3 * f) < 4 && std::abs(y - height / 2) < 3;
                const int shade = cloud ? -60 : 0;
                frame.Set(x, y,
                          RGB{uint8_t(60 + u * 0.9 + y * 0.3 + grain + shade),
                              uint8_t(110 + u * 0.6 + y * 0.8 + shade),
                              uint8_t(190 + u * 0.2 + y * 0.4 - grain + shade)});
            }
        frames.push_back(frame);
    }
    return frames;
}

// The frames the writer holds at this quality: each against the held frame before, none after
// a full blank frame.
std::vector<HostFrame> HeldSteps(const Steps& steps, int quality) {
    std::vector<HostFrame> held;
    Kestrove::PixelHold hold(steps[0]->width, steps[0]->height, steps[0]->bpp, quality);
    for (const HostFrame* frame : steps) {
        if (frame == nullptr) {
            hold.Forget();
            continue;
        }
        held.push_back(*frame);
        EXPECT_TRUE(hold.Apply(held.back().bytes.data(), held.back().stride));
    }
    return held;
}

// Past the held frames, the coder writes a pixel at most the levels from its colour, and with
// shown transparency a pixel shown anew within half the levels of the colour shown keeps that.
TEST(Quality, EveryPixelStaysWithinTheLevelsOfWhatTheHeldFramesShowAt100) {
    for (const int quality : {90, 50, 1}) {
        const int levels = Kestrove::PixelHold::LevelsAt(quality);
        for (int bits = 0; bits < 64; ++bits) {
            for (const int bpp : {3, 4}) {
                const Switches s{(bits & 1) != 0,
                                 (bits & 2) != 0,
                                 (bits & 4) != 0,
                                 (bits & 8) != 0,
                                 (bits & 16) != 0,
                                 (bits & 32) != 0,
                                 bpp};
                const std::string what = Describe(s, quality);
                const std::vector<HostFrame> sky = PanningSky(40, 24, bpp, 7);
                // Frames with a full blank frame among them, and one given twice.
                const Steps given{&sky[0], &sky[1], &sky[2], &sky[2], nullptr,
                                  &sky[3], &sky[4], &sky[5], &sky[6]};
                const std::vector<HostFrame> held = HeldSteps(given, quality);
                Steps heldSteps;
                size_t next = 0;
                for (const HostFrame* step : given)
                    heldSteps.push_back(step == nullptr ? nullptr : &held[next++]);
                // High fidelity diffuses nothing where pixels are held past 4 levels: the held
                // frames are mapped the same way at 100.
                Switches atHundredSwitches = s;
                atHundredSwitches.dither = s.dither && !(s.highFidelity && levels > 4);
                TempDir dir;
                const size_t atQuality = Write(dir.File("q.gif"), s, quality, given).size();
                const size_t atHundred =
                    Write(dir.File("held.gif"), atHundredSwitches, 100, heldSteps).size();
                // Each image is coded no longer than without stand-ins; with shown transparency,
                // a still pixel also loses its choice of the colour it shows (which may not be
                // what the canvas holds), and a file of a few images may grow by a few bytes.
                if (!s.shown) {
                    EXPECT_LE(atQuality, atHundred) << what;
                }
                const DecodedGif expected = DecodeGif(dir.File("held.gif"));
                const DecodedGif actual = DecodeGif(dir.File("q.gif"));
                ASSERT_TRUE(expected.ok && actual.ok) << what;
                ASSERT_EQ(expected.frames.size(), actual.frames.size()) << what;
                int farthest = 0;
                for (size_t f = 0; f < expected.frames.size(); ++f) {
                    EXPECT_EQ(expected.frames[f].delay, actual.frames[f].delay) << what << ", frame " << f;
                    farthest =
                        std::max(farthest, FarthestApart(expected.frames[f].canvas, actual.frames[f].canvas));
                }
                EXPECT_LE(farthest, levels + (s.shown && s.delta ? levels / 2 : 0)) << what;
            }
        }
    }
}

// High fidelity's diffusion acts only at qualities that hold pixels 4 levels at most (78 and
// above): there a frame of many colours is the one diffused at 100 (exactly where nothing is
// held); from 77 down it is the one mapped without diffusion, but for the coder's colours within
// the levels.
TEST(Quality, HighFidelityDiffusesOnlyWherePixelsAreHeldFourLevelsAtMost) {
    const HostFrame noise = Noise(48, 32, 77);
    const Steps given{&noise};
    const auto written = [&](int quality, bool dither) {
        TempDir dir;
        Write(dir.File("q.gif"), Switches{true, true, dither, true, true, true, 3}, quality, given);
        const DecodedGif gif = DecodeGif(dir.File("q.gif"));
        EXPECT_TRUE(gif.ok && gif.frames.size() == 1) << quality;
        return gif.ok && !gif.frames.empty() ? gif.frames[0].canvas : std::vector<RGB>();
    };
    const std::vector<RGB> diffused = written(100, true);
    const std::vector<RGB> plain = written(100, false);
    ASSERT_EQ(diffused.size(), noise.bytes.size() / 3);
    ASSERT_GT(FarthestApart(diffused, plain), 8);
    struct Case {
        int quality;
        bool diffuses;
    };
    for (const Case c : {Case{99, true}, Case{98, true}, Case{90, true}, Case{78, true}, Case{77, false},
                         Case{70, false}, Case{50, false}}) {
        const std::vector<RGB> atQuality = written(c.quality, true);
        ASSERT_EQ(atQuality.size(), diffused.size()) << c.quality;
        const int levels = Kestrove::PixelHold::LevelsAt(c.quality);
        if (c.diffuses && levels == 0) {
            EXPECT_TRUE(atQuality == diffused) << c.quality;
        } else {
            EXPECT_LE(FarthestApart(atQuality, c.diffuses ? diffused : plain), levels) << c.quality;
            EXPECT_GT(FarthestApart(atQuality, c.diffuses ? plain : diffused), levels) << c.quality;
        }
    }
}

TEST(Quality, TheCoderMakesTheFileSmallerWherePixelsAreShownAnew) {
    const std::vector<HostFrame> sky = PanningSky(96, 64, 3, 6);
    const Steps given = StepsOf(sky);
    for (const bool shown : {false, true}) {
        const Switches s{true, true, false, true, true, shown, 3};
        TempDir dir;
        const std::vector<HostFrame> held = HeldSteps(given, 50);
        const Steps heldSteps = StepsOf(held);
        const size_t atQuality = Write(dir.File("q.gif"), s, 50, given).size();
        const size_t atHundred = Write(dir.File("held.gif"), s, 100, heldSteps).size();
        EXPECT_LT(atQuality, atHundred * 9 / 10)
            << Describe(s, 50) << ": " << atHundred << " -> " << atQuality;
    }
}

TEST(Quality, StillPixelsNeverChangeAndEveryPixelStaysNearItsSource) {
    // A few colours, a block moving over a still background, and noise of a level or two on
    // part of it. High fidelity writes the frames in exactly their colours at every quality, as
    // a screen's; the library's default mapping finds them exactly too, each alone in its cell,
    // but may give them up as any colours. Either way what is shown lies within the hold's
    // levels (one more in some rows), the coder's and half as many more (what is shown kept) of
    // the source. A pixel whose source does not change keeps the colour it shows, but that where
    // the coder wrote a close colour in its place it may once take the colour it was mapped to.
    const RGB palette[] = {{40, 80, 160}, {42, 81, 158}, {44, 83, 161}, {200, 60, 20}, {10, 10, 10}};
    std::vector<HostFrame> frames;
    for (int f = 0; f < 6; ++f) {
        HostFrame frame(30, 20, 3);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 30; ++x) {
                const bool block = x >= 3 * f && x < 3 * f + 5 && y >= 6 && y < 12;
                const bool flickering = y >= 14 && (x + y + f) % 3 == 0;
                frame.Set(x, y, block ? palette[3] : palette[(x + y) % 3 == 0 || flickering ? 1 + f % 2 : 0]);
            }
        frames.push_back(frame);
    }
    for (const int quality : {90, 50, 1}) {
        const int levels = Kestrove::PixelHold::LevelsAt(quality);
        for (const bool shown : {false, true}) {
            for (const int mode : {0, 1, 2}) {  // high fidelity with or without dither, the default
                const bool dither = mode == 1, fidelity = mode < 2;
                const Switches s{true, true, dither, true, fidelity, shown, 3};
                std::vector<int> stillChanges(30 * 20, 0);
                const std::string what = Describe(s, quality);
                const Steps given = StepsOf(frames);
                TempDir dir;
                Write(dir.File("q.gif"), s, quality, given);
                const DecodedGif gif = DecodeGif(dir.File("q.gif"));
                ASSERT_TRUE(gif.ok) << what;
                ASSERT_EQ(gif.frames.size(), frames.size()) << what;
                for (size_t f = 0; f < frames.size(); ++f) {
                    for (int y = 0; y < 20; ++y)
                        for (int x = 0; x < 30; ++x) {
                            const size_t p = static_cast<size_t>(y) * 30 + x;
                            EXPECT_LE(ChannelDistance(gif.frames[f].canvas[p], frames[f].At(x, y)),
                                      (levels + 1) + levels + levels / 2)
                                << what << ", frame " << f << " at " << x << "," << y;
                            if (f == 0 || !(frames[f].At(x, y) == frames[f - 1].At(x, y))) {
                                stillChanges[p] = 0;
                            } else if (!(gif.frames[f].canvas[p] == gif.frames[f - 1].canvas[p])) {
                                EXPECT_LE(
                                    ChannelDistance(gif.frames[f].canvas[p], gif.frames[f - 1].canvas[p]),
                                    levels)
                                    << what << ", still pixel " << x << "," << y << " in frame " << f;
                                EXPECT_LE(++stillChanges[p], 1) << what << ", still pixel " << x << "," << y
                                                                << " changed again in frame " << f;
                            }
                        }
                }
            }
        }
    }
}

double Psnr(const DecodedGif& gif, const std::vector<HostFrame>& source) {
    double squared = 0;
    size_t samples = 0;
    for (size_t f = 0; f < source.size(); ++f)
        for (int y = 0; y < source[f].height; ++y)
            for (int x = 0; x < source[f].width; ++x) {
                const RGB a = gif.frames[f].canvas[static_cast<size_t>(y) * source[f].width + x];
                const RGB b = source[f].At(x, y);
                for (const int d : {a.r - b.r, a.g - b.g, a.b - b.b}) squared += d * d;
                samples += 3;
            }
    return squared == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * samples / squared);
}

TEST(Quality, FadesAreHeldWholeOrNotAtAll) {
    // Fades drift one way: no pixel is held alone, so that none sticks and then jumps. A frame
    // whose every pixel lies within the levels (10 at 50) of what is shown is held whole; any
    // other is taken as it is, byte for byte. A fade of 15 levels a frame is taken throughout; a
    // fifth of the way down over 15 frames moves the brightest channel (231) 3.08 levels a frame,
    // so frames 4, 8 and 12 lie 12 or 13 levels past the one shown and the rest within 10.
    const auto scene = [](int x, int y) {
        return RGB{uint8_t(30 + 5 * x + 2 * y), uint8_t(200 - 3 * x), uint8_t(90 + 4 * y + (x * y) % 17)};
    };
    const auto other = [](int x, int y) {
        return RGB{uint8_t(220 - 4 * y), uint8_t(40 + 6 * x), uint8_t(120)};
    };
    const std::vector<int> everyFrame{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const struct {
        const char* name;
        std::function<RGB(int, int, double)> at;  // the pixel at (x, y) at time t from 0 to 1
        std::vector<int> takenAtFifty;            // the frames taken as they are, the rest held whole
    } fades[] = {
        {"to black",
         [&](int x, int y, double t) {
             const RGB c = scene(x, y);
             return RGB{uint8_t(c.r * (1 - t)), uint8_t(c.g * (1 - t)), uint8_t(c.b * (1 - t))};
         },
         everyFrame},
        {"to white",
         [&](int x, int y, double t) {
             const RGB c = scene(x, y);
             return RGB{uint8_t(c.r + (255 - c.r) * t), uint8_t(c.g + (255 - c.g) * t),
                        uint8_t(c.b + (255 - c.b) * t)};
         },
         everyFrame},
        {"down a fifth, slowly",
         [&](int x, int y, double t) {
             const RGB c = scene(x, y);
             const double k = 1 - 0.2 * t;
             return RGB{uint8_t(c.r * k), uint8_t(c.g * k), uint8_t(c.b * k)};
         },
         {0, 4, 8, 12}},
        {"a crossfade",
         [&](int x, int y, double t) {
             const RGB a = scene(x, y), b = other(x, y);
             return RGB{uint8_t(a.r + (b.r - a.r) * t), uint8_t(a.g + (b.g - a.g) * t),
                        uint8_t(a.b + (b.b - a.b) * t)};
         },
         everyFrame},
    };
    for (const auto& fade : fades) {
        std::vector<HostFrame> frames;
        for (int f = 0; f < 16; ++f) {
            HostFrame frame(32, 24, 3);
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 32; ++x) frame.Set(x, y, fade.at(x, y, f / 15.0));
            frames.push_back(frame);
        }
        const Steps given = StepsOf(frames);
        const std::vector<HostFrame> held = HeldSteps(given, 50);
        size_t shown = 0;
        for (size_t f = 0; f < frames.size(); ++f) {
            const bool taken = std::find(fade.takenAtFifty.begin(), fade.takenAtFifty.end(),
                                         static_cast<int>(f)) != fade.takenAtFifty.end();
            if (taken) shown = f;
            EXPECT_TRUE(held[f].bytes == frames[shown].bytes) << fade.name << ": frame " << f << " held";
            int farthest = 0;
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 32; ++x)
                    farthest = std::max(farthest, ChannelDistance(held[f].At(x, y), frames[f].At(x, y)));
            EXPECT_LE(farthest, 10) << fade.name << ": frame " << f;
        }
        // And the whole writer at 50: its PSNR against the source within the hold's and the
        // coder's levels of 100's, and the file no larger.
        const Switches s{true, true, true, true, true, true, 3};
        TempDir dir;
        const size_t atHundred = Write(dir.File("100.gif"), s, 100, given).size();
        const size_t atFifty = Write(dir.File("50.gif"), s, 50, given).size();
        EXPECT_LE(atFifty, atHundred) << fade.name;
        const double psnrHundred = Psnr(DecodeGif(dir.File("100.gif")), frames);
        const double psnrFifty = Psnr(DecodeGif(dir.File("50.gif")), frames);
        // 10 levels of error on every pixel would be 28.1 dB.
        EXPECT_GT(psnrFifty, 28.1) << fade.name << ": " << psnrHundred << " dB at 100";
        // At 30 (14 levels) the coder's close colours reach 10 levels in a frame that fades, every
        // pixel written anew: each frame that the hold at 30 takes, past the first, which fades
        // from nothing, lies within 10 of what 100 shows of the frames held at 30, the same
        // palettes and pixels but for the coder's choice. A frame held whole shows what the
        // frame before showed.
        const std::vector<HostFrame> heldAtThirty = HeldSteps(given, 30);
        const Steps heldSteps = StepsOf(heldAtThirty);
        Write(dir.File("30.gif"), s, 30, given);
        Write(dir.File("held.gif"), s, 100, heldSteps);
        const DecodedGif thirty = DecodeGif(dir.File("30.gif")), hundred = DecodeGif(dir.File("held.gif"));
        ASSERT_EQ(thirty.frames.size(), frames.size()) << fade.name;
        int farthest = 0, heldWhole = 0;
        for (size_t f = 1; f < frames.size(); ++f) {
            if (heldAtThirty[f].bytes == heldAtThirty[f - 1].bytes) {
                ++heldWhole;
                EXPECT_TRUE(thirty.frames[f].canvas == thirty.frames[f - 1].canvas)
                    << fade.name << ": frame " << f;
                continue;
            }
            farthest = std::max(farthest, FarthestApart(thirty.frames[f].canvas, hundred.frames[f].canvas));
        }
        EXPECT_LE(farthest, 10) << fade.name;
        // Held whole at 50, so much the more at 30.
        EXPECT_GE(heldWhole, static_cast<int>(frames.size() - fade.takenAtFifty.size())) << fade.name;
    }
}

}  // namespace

// A slow zoom over a photograph keeps its palettes below 100 with high fidelity and shown
// transparency: each frame whose palette the hold keeps is written with the colour table of the
// last frame that built one of its own from more than 255 colours (a frame of fewer, a few pixels
// changed, shows them exactly and keeps nothing), which at 100, or without shown transparency,
// each frame builds for itself. Its still and nearly still pixels then keep the colours they are
// shown in, so the file is smaller than at 100, and the picture stays within 0.4 dB of the same
// quality without shown transparency, which keeps no palette.
TEST(Quality, ASlowZoomKeepsItsPalettes) {
    for (const int bpp : {3, 4}) {
        for (const bool dither : {true, false}) {
            const std::vector<HostFrame> zoom = SlowZoom(160, 120, bpp, 6);
            const Steps steps = StepsOf(zoom);
            std::string kept;  // per frame: k where the hold keeps a palette, o where it does not
            Kestrove::PixelHold hold(160, 120, bpp, 90);
            for (const HostFrame& frame : zoom) {
                HostFrame held = frame;
                Kestrove::HeldPalette palette;
                ASSERT_TRUE(hold.Apply(held.bytes.data(), held.stride, palette));
                kept += palette.Kept() ? 'k' : 'o';
            }
            // Per frame: k where its table is that of the last frame before it with a full table.
            const auto tablesKept = [](const DecodedGif& gif) {
                std::string same = "o";
                size_t lastBuilt = 0;
                for (size_t f = 1; f < gif.frames.size(); ++f) {
                    const bool asBuilt = gif.frames[f].colors == gif.frames[lastBuilt].colors;
                    same += asBuilt ? 'k' : 'o';
                    if (!asBuilt && gif.frames[f].colors.size() == 256) lastBuilt = f;
                }
                return same;
            };
            TempDir dir;
            const Switches shown{true, true, dither, true, true, true, bpp};
            const Switches notShown{true, true, dither, true, true, false, bpp};
            const size_t keptSize = Write(dir.File("kept.gif"), shown, 90, steps).size();
            const size_t freshSize = Write(dir.File("fresh.gif"), shown, 100, steps).size();
            Write(dir.File("plain.gif"), notShown, 90, steps);
            const DecodedGif keptGif = DecodeGif(dir.File("kept.gif")),
                             freshGif = DecodeGif(dir.File("fresh.gif")),
                             plainGif = DecodeGif(dir.File("plain.gif"));
            ASSERT_TRUE(keptGif.ok && freshGif.ok && plainGif.ok);
            ASSERT_EQ(keptGif.frames.size(), zoom.size());
            SCOPED_TRACE(Describe(shown, 90));
            EXPECT_GE(std::count(kept.begin(), kept.end(), 'k'), 3) << kept;
            EXPECT_EQ(tablesKept(keptGif), kept);
            EXPECT_EQ(tablesKept(freshGif), std::string(zoom.size(), 'o'));
            EXPECT_EQ(tablesKept(plainGif), std::string(zoom.size(), 'o'));
            EXPECT_LT(keptSize, freshSize);
            EXPECT_GT(Psnr(keptGif, zoom), Psnr(plainGif, zoom) - 0.4);
        }
    }
}

// A screen's frames, whose changes hold 255 colours or fewer, are written in exactly their
// colours at every quality: a list of rows 9 levels apart scrolling over a window 19 levels
// darker, with text, gives the bytes of quality 100 (with the coder's close colours, and those
// shown kept, a UI clip came out larger at 1 than at 14, at 31 dB). A frame of exact colours
// that drifts (the dark end of a fade) may still be written in close colours, as any fade.
TEST(Quality, AScreensFramesAreWrittenInTheirOwnColoursUnlessTheyFade) {
    std::vector<HostFrame> list;
    for (int f = 0; f < 6; ++f) {
        HostFrame frame(48, 32, 3);
        frame.Fill(RGB{236, 236, 238});
        for (int y = 4; y < 32; ++y)
            for (int x = 4; x < 40; ++x) {
                const bool odd = (y + f) / 5 % 2 == 1,
                           text = (y + f) % 5 == 2 && (x * 7 + (y + f) / 5) % 4 != 0;
                const uint8_t shade = odd ? 255 : 246;
                frame.Set(x, y, text ? RGB{40, 40, 48} : RGB{shade, shade, shade});
            }
        list.push_back(frame);
    }
    // 120 colours, a little darker each frame.
    std::vector<HostFrame> fade;
    for (int f = 0; f < 6; ++f) {
        HostFrame frame(48, 32, 3);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 48; ++x) {
                const int c = (x / 4 + 12 * (y / 4)) % 120;
                const double k = 1.0 - 0.03 * f;
                frame.Set(x, y,
                          RGB{uint8_t((60 + c) * k), uint8_t((40 + c / 2) * k), uint8_t((90 + c / 3) * k)});
            }
        fade.push_back(frame);
    }
    for (const bool shown : {false, true}) {
        TempDir dir;
        const Switches s{true, true, true, true, true, shown, 3};
        const Steps listSteps = StepsOf(list), fadeSteps = StepsOf(fade);
        const std::vector<uint8_t> listAt100 = Write(dir.File("list100.gif"), s, 100, listSteps);
        for (const int quality : {99, 90, 50, 30, 14, 1}) {
            EXPECT_TRUE(Write(dir.File("list.gif"), s, quality, listSteps) == listAt100)
                << Describe(s, quality);
        }
        if (shown) {
            EXPECT_FALSE(Write(dir.File("fade.gif"), s, 30, fadeSteps) ==
                         Write(dir.File("fade100.gif"), s, 100, fadeSteps));
        }
    }
}

// Below 30, where the smallest file is asked for, the median cut gives a frame at most 127
// colours, so that its table with the transparent index has 128 entries and each pixel codes in
// a bit less; a frame whose changes hold 255 colours or fewer is still shown in exactly its own,
// with a table of 256.
TEST(Quality, BelowThirtyAFrameOfManyColoursHas127AtMost) {
    // Colours at random, anew in every frame: thousands of changes, neither held nor drifting.
    std::vector<HostFrame> noise;
    for (uint32_t f = 0; f < 6; ++f) noise.push_back(Noise(64, 48, 11 + f));
    // 200 colours at least 50 levels apart, a pixel each, moving a pixel a frame.
    std::vector<HostFrame> fewColours;
    for (int f = 0; f < 3; ++f) {
        HostFrame frame(20, 10, 3);
        for (int i = 0; i < 200; ++i) {
            const int c = (i + f) % 200;
            frame.Set(i % 20, i / 20,
                      RGB{uint8_t(50 * (c % 6)), uint8_t(50 * (c / 6 % 6)), uint8_t(50 * (c / 36))});
        }
        fewColours.push_back(frame);
    }
    const struct {
        const char* name;
        const std::vector<HostFrame>* frames;
        int quality, from, lowered;  // the quality, and the one from frame `from` on
        const char* tables;          // per frame: F for a table of 256 entries, s for 128
    } cases[] = {
        {"colours at random at 30", &noise, 30, 0, 30, "FFFFFF"},
        {"colours at random at 29", &noise, 29, 0, 29, "ssssss"},
        {"colours at random at 1", &noise, 1, 0, 1, "ssssss"},
        {"colours at random at 90, then 20", &noise, 90, 3, 20, "FFFsss"},
        {"200 colours at 1", &fewColours, 1, 0, 1, "FFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<HostFrame>& frames = *c.frames;
        TempDir dir;
        {
            Kestrove::Writer writer(dir.File("out.gif").c_str(), frames[0].width, frames[0].height, 3, 25.0,
                                    true, 0);
            writer.SetUseHighFidelity(true);
            writer.SetUseShownTransparency(true);
            for (size_t f = 0; f < frames.size(); ++f) {
                writer.SetQuality(static_cast<int>(f) < c.from ? c.quality : c.lowered);
                EXPECT_TRUE(writer.WriteFrame(frames[f].Data(), frames[f].stride));
            }
            writer.Finalize();
        }
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.frames.size(), frames.size());
        std::string tables;
        for (const DecodedFrame& frame : gif.frames) {
            tables += frame.colors.size() == 256 ? 'F' : frame.colors.size() == 128 ? 's' : '?';
        }
        EXPECT_EQ(tables, c.tables);
        if (c.frames == &fewColours) {
            for (size_t f = 0; f < frames.size(); ++f)
                for (int y = 0; y < frames[f].height; ++y)
                    for (int x = 0; x < frames[f].width; ++x)
                        ASSERT_EQ(gif.frames[f].canvas[y * frames[f].width + x], frames[f].At(x, y))
                            << "frame " << f << " at " << x << "," << y;
        }
    }
}
