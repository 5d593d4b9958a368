// Shown transparency: a pixel whose colour is already on screen is left transparent. The files
// are judged by the independent decoder: every frame must show exactly what it shows without
// the setting, with the same delays, and the frames must hold only what they show anew.

#include <Kestrove/FrameEncoder.h>
#include <Kestrove/Writer.h>

#include "support/CodedImage.h"
#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

struct Switches {
    bool delta, skipSimilar, dither, dynamicPalette, highFidelity;
    int bpp;
};

std::string Describe(const Switches& s) {
    const auto flag = [](const char* name, bool on) { return std::string(" ") + name + (on ? "=on" : "=off"); };
    return flag("delta", s.delta) + flag("skip", s.skipSimilar) + flag("dither", s.dither) +
           flag("dynamic", s.dynamicPalette) + flag("fidelity", s.highFidelity) + " bpp=" + std::to_string(s.bpp);
}

// What a host does to the writer, in order: a frame, a full blank frame, or a hold.
struct Step {
    enum Kind { kFrame, kFullBlank, kHold } kind;
    const HostFrame* frame;
};

// Writes the steps; shownAt(i) says whether shown transparency is on for step i.
std::vector<uint8_t> Write(const std::string& path, const Switches& s, const std::vector<Step>& steps,
                           const std::function<bool(size_t)>& shownAt) {
    {
        Kestrove::Writer writer(path.c_str(), steps[0].frame->width, steps[0].frame->height, s.bpp, 25.0,
                                s.skipSimilar, 0);
        writer.SetUseDeltaFrames(s.delta);
        writer.SetUseDithering(s.dither);
        writer.SetUseDynamicPalette(s.dynamicPalette);
        writer.SetUseHighFidelity(s.highFidelity);
        for (size_t i = 0; i < steps.size(); ++i) {
            writer.SetUseShownTransparency(shownAt(i));
            switch (steps[i].kind) {
                case Step::kFrame:
                    EXPECT_TRUE(writer.WriteFrame(steps[i].frame->Data(), steps[i].frame->stride));
                    break;
                case Step::kFullBlank:
                    EXPECT_TRUE(writer.WriteFullBlankFrame());
                    break;
                case Step::kHold:
                    EXPECT_TRUE(writer.HoldLastFrame(3));
                    break;
            }
        }
        writer.Finalize();
        EXPECT_FALSE(writer.WasError());
    }
    return ReadFileBytes(path);
}

// The frames shown, with their delays, as a viewer composites them.
void ExpectSamePictures(const DecodedGif& expected, const DecodedGif& actual, const std::string& what) {
    ASSERT_TRUE(expected.ok) << what << ": " << expected.error;
    ASSERT_TRUE(actual.ok) << what << ": " << actual.error;
    ASSERT_EQ(expected.frames.size(), actual.frames.size()) << what;
    for (size_t i = 0; i < expected.frames.size(); ++i) {
        EXPECT_EQ(expected.frames[i].delay, actual.frames[i].delay) << what << ", frame " << i;
        EXPECT_TRUE(expected.frames[i].canvas == actual.frames[i].canvas) << what << ", frame " << i;
    }
}

// The test animation with a noisy frame, a full blank frame and a hold among its frames.
struct Animation {
    std::vector<HostFrame> frames;
    std::vector<Step> steps;
};

Animation MakeSteps(int width, int height, int bpp) {
    Animation a{MakeAnimation(width, height, bpp, 2), {}};
    HostFrame noisy = a.frames[1];
    uint32_t seed = 99;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x) {
            seed = seed * 1103515245u + 12345u;
            noisy.Set(x, y, RGB{uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8)});
        }
    a.frames.insert(a.frames.begin() + 2, noisy);
    for (size_t i = 0; i < a.frames.size(); ++i) {
        if (i == 4) a.steps.push_back({Step::kFullBlank, nullptr});
        if (i == 6) a.steps.push_back({Step::kHold, nullptr});
        a.steps.push_back({Step::kFrame, &a.frames[i]});
    }
    a.steps.front().frame = &a.frames[0];
    return a;
}

}  // namespace

TEST(ShownTransparency, EveryFrameShowsWhatItShowsWithoutIt) {
    for (int bits = 0; bits < 32; ++bits) {
        for (const int bpp : {3, 4}) {
            const Switches s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0,
                             bpp};
            const Animation a = MakeSteps(29, 17, bpp);
            TempDir dir;
            const std::vector<uint8_t> plain = Write(dir.File("plain.gif"), s, a.steps, [](size_t) { return false; });
            const std::vector<uint8_t> shown = Write(dir.File("shown.gif"), s, a.steps, [](size_t) { return true; });
            ExpectSamePictures(DecodeGif(dir.File("plain.gif")), DecodeGif(dir.File("shown.gif")), Describe(s));
            // Without delta frames every frame is whole: the setting has nothing to act on.
            if (!s.delta) {
                EXPECT_TRUE(plain == shown) << Describe(s);
            }
        }
    }
}

TEST(ShownTransparency, SwitchedPartWayTheFramesStillShowTheSame) {
    const struct {
        const char* name;
        std::function<bool(size_t)> shownAt;
    } schedules[] = {
        {"on from the third step", [](size_t i) { return i >= 2; }},
        {"off for two steps in the middle", [](size_t i) { return i < 3 || i > 4; }},
        {"on every other step", [](size_t i) { return i % 2 == 0; }},
    };
    for (const bool highFidelity : {false, true}) {
        const Switches s{true, true, false, true, highFidelity, 3};
        const Animation a = MakeSteps(29, 17, 3);
        for (const auto& schedule : schedules) {
            TempDir dir;
            Write(dir.File("plain.gif"), s, a.steps, [](size_t) { return false; });
            Write(dir.File("switched.gif"), s, a.steps, schedule.shownAt);
            ExpectSamePictures(DecodeGif(dir.File("plain.gif")), DecodeGif(dir.File("switched.gif")),
                               std::string(schedule.name) + Describe(s));
        }
    }
}

// A flat red picture whose source moves within the red's palette cell, and one pixel that turns
// blue: only the blue pixel is new on screen. Then the red moves again and nothing is new.
TEST(ShownTransparency, OnlyWhatIsNewOnScreenIsWritten) {
    const int width = 8, height = 4;
    HostFrame first(width, height, 3), second(width, height, 3), third(width, height, 3);
    first.Fill(RGB{200, 40, 40});
    second = first;
    for (int y = 0; y < height; ++y)
        for (int x = 2; x < 5; ++x) second.Set(x, y, RGB{201, 41, 42});
    second.Set(7, 3, RGB{0, 0, 255});
    third = second;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 5; ++x) third.Set(x, y, RGB{202, 42, 44});
    const std::vector<Step> steps{{Step::kFrame, &first}, {Step::kFrame, &second}, {Step::kFrame, &third}};
    const Switches s{true, true, false, true, false, 3};

    TempDir dir;
    Write(dir.File("plain.gif"), s, steps, [](size_t) { return false; });
    Write(dir.File("shown.gif"), s, steps, [](size_t) { return true; });
    const DecodedGif plain = DecodeGif(dir.File("plain.gif"));
    const DecodedGif shown = DecodeGif(dir.File("shown.gif"));
    ExpectSamePictures(plain, shown, "flat red");
    ASSERT_EQ(shown.frames.size(), 3u);
    // The red shows as one colour throughout, or the fixture shows nothing.
    ASSERT_TRUE(plain.frames[1].canvas[2] == plain.frames[0].canvas[2]);
    ASSERT_TRUE(plain.frames[2].canvas[0] == plain.frames[0].canvas[0]);
    // Without the setting the second frame covers every changed source pixel.
    EXPECT_EQ(plain.frames[1].left, 2);
    EXPECT_EQ(plain.frames[1].width, 6);
    EXPECT_EQ(plain.frames[1].height, 4);
    // With it, the blue pixel alone; and the third frame is a transparent placeholder.
    const DecodedFrame& blue = shown.frames[1];
    EXPECT_EQ(blue.left, 7);
    EXPECT_EQ(blue.top, 3);
    EXPECT_EQ(blue.width, 1);
    EXPECT_EQ(blue.height, 1);
    EXPECT_EQ(blue.disposal, 1);
    const DecodedFrame& nothing = shown.frames[2];
    EXPECT_EQ(nothing.width * nothing.height, 1);
    ASSERT_EQ(nothing.indices.size(), 1u);
    EXPECT_EQ(nothing.indices[0], nothing.transparentIndex);
}

// A slow pan over a smooth sky: most pixels' sources change by a level or so, and many of
// those keep the colour they show. The file must get smaller for the same pictures.
TEST(ShownTransparency, ASlowPanOverASkyIsSmaller) {
    const int width = 192, height = 128, frameCount = 6;
    std::vector<HostFrame> frames;
    for (int f = 0; f < frameCount; ++f) {
        HostFrame frame(width, height, 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const double u = x + 0.3 * f;
                frame.Set(x, y, RGB{uint8_t(40 + u * 1.1 + y * 0.4), uint8_t(90 + u * 0.5 + y * 1.2),
                                    uint8_t(150 + u * 0.3 + y * 0.6)});
            }
        frames.push_back(frame);
    }
    std::vector<Step> steps;
    for (const HostFrame& frame : frames) steps.push_back({Step::kFrame, &frame});
    for (const bool highFidelity : {false, true}) {
      for (const bool dither : {false, true}) {
        const Switches s{true, true, dither, true, highFidelity, 3};
        TempDir dir;
        const size_t plain = Write(dir.File("plain.gif"), s, steps, [](size_t) { return false; }).size();
        const size_t shown = Write(dir.File("shown.gif"), s, steps, [](size_t) { return true; }).size();
        ExpectSamePictures(DecodeGif(dir.File("plain.gif")), DecodeGif(dir.File("shown.gif")), Describe(s));
        EXPECT_LT(shown, plain) << Describe(s) << ": " << plain << " -> " << shown << " bytes";
        // The median cut maps a level's difference to the same cell's colour; high fidelity's
        // palettes hold exact or refined colours, which move with the frame's own.
        if (!highFidelity) {
            EXPECT_LT(shown, plain * 19 / 20) << Describe(s) << ": " << plain << " -> " << shown << " bytes";
        }
      }
    }
}

namespace {

// A terminal whose text scrolls up a line a frame: words of a few glyph shapes, each a few
// strokes in one colour on a dark background. Scrolled text changes most of its pixels, but
// where two lines' strokes meet the pixel stays, leaving holes in the changed text.
std::vector<HostFrame> ScrollingText(int columns, int lines, int frames) {
    const RGB background{28, 30, 40}, ink{210, 225, 200};
    const int width = columns * 6, height = lines * 9;
    uint32_t seed = 5;
    const auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // 5 x 7 pixels a glyph, one bit each, with a vertical stroke down the right in every one.
    uint64_t shapes[8];
    for (uint64_t& shape : shapes) shape = ((uint64_t{next()} << 24 ^ next()) & 0x7FFFFFFFFull) | 0x421084210ull;
    std::vector<std::vector<int>> text;  // per line, per column: a shape, or -1 for a space
    for (int line = 0; line < lines + frames; ++line) {
        std::vector<int> row(static_cast<size_t>(columns), -1);
        for (int column = 0; column < columns; ++column) row[column] = next() % 5 == 0 ? -1 : static_cast<int>(next() % 8);
        text.push_back(row);
    }
    std::vector<HostFrame> out;
    for (int f = 0; f < frames; ++f) {
        HostFrame frame(width, height, 3);
        frame.Fill(background);
        for (int line = 0; line < lines; ++line)
            for (int column = 0; column < columns; ++column) {
                const int shape = text[static_cast<size_t>(f + line)][column];
                if (shape < 0) continue;
                for (int y = 0; y < 7; ++y)
                    for (int x = 0; x < 5; ++x)
                        if (shapes[shape] >> (y * 5 + x) & 1) frame.Set(column * 6 + 1 + x, line * 9 + 1 + y, ink);
            }
        out.push_back(frame);
    }
    return out;
}

}  // namespace

// Pixels already shown in their colour may be written transparent or in that colour: in text
// that scrolls, the colour of a pixel that stayed continues the coder's strings of glyphs.
// Each image is coded by giflib once more with every such pixel transparent: ours must never be
// larger, and the scrolled frames together clearly smaller.
TEST(ShownTransparency, PixelsAlreadyShownAreWrittenAsTheCoderCodesThemShortest) {
    const std::vector<HostFrame> frames = ScrollingText(32, 8, 8);
    std::vector<Step> steps;
    for (const HostFrame& frame : frames) steps.push_back({Step::kFrame, &frame});
    for (const bool highFidelity : {false, true}) {
        const Switches s{true, true, false, true, highFidelity, 3};
        TempDir dir;
        Write(dir.File("plain.gif"), s, steps, [](size_t) { return false; });
        Write(dir.File("shown.gif"), s, steps, [](size_t) { return true; });
        const DecodedGif shown = DecodeGif(dir.File("shown.gif"));
        ExpectSamePictures(DecodeGif(dir.File("plain.gif")), shown, Describe(s));
        size_t ours = 0, allTransparent = 0, keptInColour = 0;
        for (size_t i = 1; i < shown.frames.size(); ++i) {
            const DecodedFrame& f = shown.frames[i];
            const std::vector<RGB>& before = shown.frames[i - 1].canvas;
            std::vector<uint8_t> transparent = f.indices;
            for (int y = 0; y < f.height; ++y)
                for (int x = 0; x < f.width; ++x) {
                    const size_t at = static_cast<size_t>(y) * f.width + x;
                    const size_t onCanvas = static_cast<size_t>(f.top + y) * shown.width + f.left + x;
                    if (f.indices[at] != f.transparentIndex && f.colors[f.indices[at]] == before[onCanvas]) {
                        transparent[at] = static_cast<uint8_t>(f.transparentIndex);
                        ++keptInColour;
                    }
                }
            const size_t coded = CodeWithGiflib(f.indices, f.width, f.height, f.colorCount).fileBytes;
            const size_t codedTransparent = CodeWithGiflib(transparent, f.width, f.height, f.colorCount).fileBytes;
            EXPECT_LE(coded, codedTransparent) << Describe(s) << " frame " << i;
            ours += coded;
            allTransparent += codedTransparent;
        }
        EXPECT_GT(keptInColour, 0u) << Describe(s);
        EXPECT_LT(ours, allTransparent * 19 / 20) << Describe(s) << ": " << allTransparent << " -> " << ours;
    }
}

// A frame prepared already coded (its encoder without the setting) is one the writer cannot
// read: what it shows is forgotten, so the frame after it shows whole.
TEST(ShownTransparency, AFrameCodedElsewhereIsForgotten) {
    const int width = 12, height = 6;
    HostFrame red(width, height, 3), green(width, height, 3);
    red.Fill(RGB{220, 30, 30});
    green.Fill(RGB{30, 200, 30});
    TempDir dir;
    const std::string path = dir.File("mixed.gif");
    {
        Kestrove::Writer writer(path.c_str(), width, height, 3, 25.0, true, 0);
        writer.SetUseShownTransparency(true);
        Kestrove::FrameEncoder encoder(width, height, 3, 25.0, true);
        Kestrove::PreparedFrame prepared;
        ASSERT_TRUE(writer.WriteFrame(red.Data(), red.stride));
        ASSERT_TRUE(encoder.Prepare(green.Data(), green.stride, red.Data(), red.stride, 1, prepared));
        ASSERT_TRUE(writer.WritePreparedFrame(prepared));
        ASSERT_TRUE(writer.WriteFrame(red.Data(), red.stride));
        writer.Finalize();
        ASSERT_FALSE(writer.WasError());
    }
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_TRUE(gif.frames[2].canvas == gif.frames[0].canvas);
    EXPECT_FALSE(gif.frames[1].canvas == gif.frames[0].canvas);
}
