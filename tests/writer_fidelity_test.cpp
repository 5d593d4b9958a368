// The high-fidelity mode, judged by what a viewer shows: giflib decodes each file and the
// test decoder composites it. Exact colours wherever a frame's changes hold at most 255, tables
// only as large as needed, and no diffusion noise on colours the palette holds.

#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

struct Options {
    bool dither = true;
    bool delta = true;
    bool dynamicPalette = true;
    bool skipSimilar = true;
};

DecodedGif WriteFaithfully(const std::vector<HostFrame>& frames, const Options& o) {
    TempDir dir;
    const std::string path = dir.File("f.gif");
    {
        const HostFrame& first = frames.front();
        Kestrove::Writer writer(path.c_str(), first.width, first.height, first.bpp, 25.0, o.skipSimilar, 0);
        writer.SetUseHighFidelity(true);
        writer.SetUseDithering(o.dither);
        writer.SetUseDeltaFrames(o.delta);
        writer.SetUseDynamicPalette(o.dynamicPalette);
        for (const HostFrame& f : frames) EXPECT_TRUE(writer.WriteFrame(f.Data(), f.stride));
        writer.Finalize();
        EXPECT_FALSE(writer.WasError());
    }
    return DecodeGif(path);
}

// The largest channel difference between a shown picture and the host frame.
int WorstError(const DecodedFrame& shown, const HostFrame& host) {
    int worst = 0;
    for (int y = 0; y < host.height; ++y)
        for (int x = 0; x < host.width; ++x)
            worst = std::max(
                worst, ChannelDistance(shown.canvas[static_cast<size_t>(y) * host.width + x], host.At(x, y)));
    return worst;
}

double MeanSquaredError(const DecodedFrame& shown, const HostFrame& host) {
    double sum = 0;
    for (int y = 0; y < host.height; ++y)
        for (int x = 0; x < host.width; ++x) {
            const RGB a = shown.canvas[static_cast<size_t>(y) * host.width + x], b = host.At(x, y);
            sum += (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
        }
    return sum / (3.0 * host.width * host.height);
}

// n distinct colours spread over the frame, one per pixel in turn; colours chosen off the
// 6-6-5 grid and close together, so that no cell centre and no box of the default cut
// gives them back.
HostFrame ColorsFrame(int width, int height, int n, int bpp = 4) {
    HostFrame f(width, height, bpp);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int i = (y * width + x) % n;
            f.Set(x, y,
                  RGB{static_cast<uint8_t>(101 + i % 16), static_cast<uint8_t>(77 + i / 16),
                      static_cast<uint8_t>(229 - i % 7)});
        }
    return f;
}

}  // namespace

// However few colours change, the table holds them all and one transparent entry: 2^k >= n + 1
// entries, transparent index n, and the picture shown is the host's exactly.
TEST(WriterFidelity, ExactPaletteInTheSmallestTable) {
    struct Case {
        int colors;
        int tableEntries;
    };
    const Case cases[] = {{1, 2}, {2, 4}, {3, 4}, {4, 8}, {128, 256}, {255, 256}};
    for (const Case& c : cases) {
        for (const bool dither : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.colors << " colours" << (dither ? ", dithered" : ""));
            std::vector<HostFrame> frames{ColorsFrame(20, 16, c.colors)};
            // Then a frame in which a few pixels change to other colours of the same set.
            HostFrame next = frames.back();
            next.Set(3, 4, next.At(0, 0));
            next.Set(7, 9, next.At(c.colors > 1 ? 1 : 0, 0));
            frames.push_back(next);
            Options o;
            o.dither = dither;
            const DecodedGif gif = WriteFaithfully(frames, o);
            ASSERT_TRUE(gif.ok) << gif.error;
            ASSERT_EQ(gif.frames.size(), 2u);
            const DecodedFrame& first = gif.frames[0];
            EXPECT_EQ(first.colorCount, c.tableEntries);
            EXPECT_EQ(first.transparentIndex, c.colors);
            EXPECT_EQ(WorstError(first, frames[0]), 0);
            // The second frame's table fits only its own changed colours.
            std::vector<RGB> changed;
            for (int y = 0; y < next.height; ++y)
                for (int x = 0; x < next.width; ++x)
                    if (!(next.At(x, y) == frames[0].At(x, y)) &&
                        std::find(changed.begin(), changed.end(), next.At(x, y)) == changed.end())
                        changed.push_back(next.At(x, y));
            const DecodedFrame& second = gif.frames[1];
            if (!changed.empty()) {
                EXPECT_EQ(second.colorCount, changed.size() == 1 ? 2 : 4);
                EXPECT_EQ(second.transparentIndex, static_cast<int>(changed.size()));
            }
            EXPECT_EQ(WorstError(second, frames[1]), 0);
        }
    }
}

// A frame that is one colour off the 6-6-5 grid, or two flat colours with dithering on: the
// default writes a shifted colour (and, dithered, a checker); the mode writes the colours.
TEST(WriterFidelity, FlatColoursAreExactEvenWithDithering) {
    const RGB offGrid{229, 233, 240};
    const RGB dark{2, 3, 5};
    for (const int bpp : {3, 4}) {
        HostFrame one(24, 10, bpp);
        one.Fill(offGrid);
        HostFrame two(24, 10, bpp);
        for (int y = 0; y < two.height; ++y)
            for (int x = 0; x < two.width; ++x) two.Set(x, y, x < 11 ? offGrid : dark);
        for (const HostFrame* frame : {&one, &two}) {
            const DecodedGif gif = WriteFaithfully({*frame}, Options{});
            ASSERT_TRUE(gif.ok) << gif.error;
            EXPECT_EQ(WorstError(gif.frames[0], *frame), 0) << "bpp " << bpp;
        }
    }
}

// 256 colours no longer fit: the cut takes over, with a full table and 255 transparent. A
// flat colour alone in its box comes out exact (its box's mean), and the rest stay close.
TEST(WriterFidelity, MoreThan255ColoursFallBackToTheCut) {
    HostFrame frame(64, 48, 3);
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            if (x < 32) {
                frame.Set(x, y, RGB{229, 233, 240});
            } else {
                const int i = (y * 32 + (x - 32)) % 255;
                frame.Set(x, y, RGB{static_cast<uint8_t>(i % 16 * 4), static_cast<uint8_t>(i / 16 * 4), 40});
            }
        }
    for (const bool dither : {false, true}) {
        Options o;
        o.dither = dither;
        const DecodedGif gif = WriteFaithfully({frame}, o);
        ASSERT_TRUE(gif.ok) << gif.error;
        const DecodedFrame& shown = gif.frames[0];
        EXPECT_EQ(shown.colorCount, 256);
        EXPECT_EQ(shown.transparentIndex, 255);
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < 32; ++x)
                ASSERT_EQ(shown.canvas[static_cast<size_t>(y) * frame.width + x], frame.At(x, y))
                    << x << "," << y;
        EXPECT_LE(WorstError(shown, frame), 4) << (dither ? "dithered" : "plain");
    }
}

// Delta frames, cropping, skipped frames, a kept palette: with the few colours of the test
// animation, every picture shown, whatever the switches, is the host frame exactly, including
// a pixel that changes and changes back.
TEST(WriterFidelity, EveryHostFrameShownExactlyUnderEverySwitch) {
    for (int bits = 0; bits < 16; ++bits) {
        Options o;
        o.dither = bits & 1;
        o.delta = bits & 2;
        o.dynamicPalette = bits & 4;
        o.skipSimilar = bits & 8;
        for (const int bpp : {3, 4}) {
            SCOPED_TRACE(testing::Message() << "switches " << bits << " bpp " << bpp);
            std::vector<HostFrame> frames = MakeAnimation(33, 17, bpp, 5);
            HostFrame back = frames.front();  // the flipped pixel goes back
            frames.push_back(back);
            const DecodedGif gif = WriteFaithfully(frames, o);
            ASSERT_TRUE(gif.ok) << gif.error;
            ASSERT_EQ(gif.frames.size(), frames.size());
            for (size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(WorstError(gif.frames[i], frames[i]), 0) << "frame " << i;
                const DecodedFrame& f = gif.frames[i];
                if (!o.delta || i == 0 || f.width * f.height == 1) continue;
                // Inside the rectangle, exactly the pixels equal to the last host frame's are
                // left transparent.
                for (int y = 0; y < f.height; ++y)
                    for (int x = 0; x < f.width; ++x) {
                        const bool same =
                            frames[i].At(f.left + x, f.top + y) == frames[i - 1].At(f.left + x, f.top + y);
                        ASSERT_EQ(f.indices[static_cast<size_t>(y) * f.width + x] == f.transparentIndex, same)
                            << "frame " << i << " pixel " << f.left + x << "," << f.top + y;
                    }
            }
        }
    }
}

// Many colours, smoothly varying with grain, as in photographs and gradients: the sparse path
// (colours refined one by one), the dense one (over cells) and a photograph of few pixels per
// colour in few cells (over its cells too) must each beat the default by a clear margin,
// dithered or not. Red and green rise across the frame over their spans, blue waves.
TEST(WriterFidelity, ManyColoursCloserThanTheDefault) {
    struct Case {
        const char* name;
        int width, height;
        double redFrom, greenFrom, span, blueWave;
    };
    const Case cases[] = {{"sparse: 4800 colours", 80, 60, 0, 0, 255, 100},
                          {"dense: over 65536 colours", 320, 240, 0, 0, 255, 100},
                          {"photographic: 11179 colours in 1218 cells", 128, 96, 64, 96, 48, 24}};
    for (const Case& c : cases) {
        HostFrame frame(c.width, c.height, 3);
        uint32_t seed = 12345;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                seed = seed * 1103515245u + 12345u;
                const int grain = static_cast<int>((seed >> 16) % 9) - 4;
                const auto level = [&](double v) {
                    return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v + grain)));
                };
                frame.Set(
                    x, y,
                    RGB{level(c.redFrom + c.span * x / c.width), level(c.greenFrom + c.span * y / c.height),
                        level(128 + c.blueWave * std::sin((x + y) / 9.0))});
            }
        for (const bool dither : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (dither ? ", dithered" : ""));
            Options o;
            o.dither = dither;
            const DecodedGif faithful = WriteFaithfully({frame}, o);
            ASSERT_TRUE(faithful.ok) << faithful.error;
            TempDir dir;
            const std::string path = dir.File("d.gif");
            {
                Kestrove::Writer writer(path.c_str(), c.width, c.height, 3, 25.0, true, 0);
                writer.SetUseDithering(dither);
                ASSERT_TRUE(writer.WriteFrame(frame.Data(), frame.stride));
            }
            const DecodedGif byDefault = DecodeGif(path);
            ASSERT_TRUE(byDefault.ok) << byDefault.error;
            const double ours = MeanSquaredError(faithful.frames[0], frame);
            const double theirs = MeanSquaredError(byDefault.frames[0], frame);
            EXPECT_LT(ours, 0.8 * theirs) << "mean squared error " << ours << " against " << theirs;
            EXPECT_EQ(faithful.frames[0].colorCount, 256);
        }
    }
}

// The mode can be switched between frames; each frame is written in the mode set for it.
TEST(WriterFidelity, SwitchedBetweenFrames) {
    TempDir dir;
    const std::string path = dir.File("s.gif");
    HostFrame a(16, 8, 4), b(16, 8, 4), c(16, 8, 4);
    a.Fill(RGB{229, 233, 240});
    b.Fill(RGB{11, 12, 13});
    c.Fill(RGB{229, 233, 240});
    {
        Kestrove::Writer writer(path.c_str(), 16, 8, 4, 25.0, true, 0);
        writer.SetUseHighFidelity(true);
        ASSERT_TRUE(writer.WriteFrame(a.Data(), a.stride));
        writer.SetUseHighFidelity(false);
        ASSERT_TRUE(writer.WriteFrame(b.Data(), b.stride));
        writer.SetUseHighFidelity(true);
        ASSERT_TRUE(writer.WriteFrame(c.Data(), c.stride));
    }
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_EQ(gif.frames[0].colorCount, 2);
    EXPECT_EQ(WorstError(gif.frames[0], a), 0);
    EXPECT_EQ(gif.frames[1].colorCount, 256);  // the default's full table, its shifted colour
    EXPECT_GT(WorstError(gif.frames[1], b), 0);
    EXPECT_EQ(gif.frames[2].colorCount, 2);
    EXPECT_EQ(WorstError(gif.frames[2], c), 0);
}
