// Every written file is decoded by giflib and composited as a viewer does; the picture shown
// for each host frame must be that frame up to the palette's error.

#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace KestroveTest;

namespace {

struct Switches {
    bool delta, dither, dynamicPalette, skipSimilar;
};

std::string Describe(const Switches& s, int width, int height, int bpp, int padding) {
    return std::string("delta=") + (s.delta ? "on" : "off") + " dither=" + (s.dither ? "on" : "off") +
           " dynamic=" + (s.dynamicPalette ? "on" : "off") + " skip=" + (s.skipSimilar ? "on" : "off") + " " +
           std::to_string(width) + "x" + std::to_string(height) + " bpp=" + std::to_string(bpp) +
           " padding=" + std::to_string(padding);
}

bool SameColours(const HostFrame& a, const HostFrame& b) {
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (!(a.At(x, y) == b.At(x, y))) return false;
    return true;
}

}  // namespace

class WriterRoundTrip : public ::testing::TestWithParam<std::tuple<int, int, int, int>> {};

TEST_P(WriterRoundTrip, DisplayedPicturesMatchHostFrames) {
    const auto [switchBits, size, bpp, padding] = GetParam();
    const Switches s{(switchBits & 1) != 0, (switchBits & 2) != 0, (switchBits & 4) != 0,
                     (switchBits & 8) != 0};
    const int sizes[][2] = {{1, 1}, {7, 5}, {33, 17}};
    const int width = sizes[size][0], height = sizes[size][1];
    const std::string what = Describe(s, width, height, bpp, padding);
    const std::vector<HostFrame> frames = MakeAnimation(width, height, bpp, padding);

    TempDir dir;
    const std::string path = dir.File("r.gif");
    {
        Kestrove::Writer writer(path.c_str(), width, height, bpp, 30.0, s.skipSimilar, 0);
        writer.SetUseDeltaFrames(s.delta);
        writer.SetUseDithering(s.dither);
        writer.SetUseDynamicPalette(s.dynamicPalette);
        for (const HostFrame& f : frames) ASSERT_TRUE(writer.WriteFrame(f.Data(), f.stride)) << what;
        writer.Finalize();
        ASSERT_FALSE(writer.WasError()) << what;
    }
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << what << ": " << gif.error;
    EXPECT_EQ(gif.version, "GIF89a");
    EXPECT_EQ(gif.width, width);
    EXPECT_EQ(gif.height, height);
    EXPECT_EQ(gif.loopCount, 0);
    ASSERT_EQ(gif.frames.size(), frames.size()) << what;

    // Plain mapping lands in the colour's own cell of the 6-6-5 space (each of the few colours
    // gets a box to itself), so red and green are off by at most 2 and blue by at most 4.
    // Diffusion may move a pixel to a neighbouring box; a pixel left stale by wrong
    // transparency or disposal is off by far more (the colours lie over 100 apart).
    // Diffusion spreads each pixel's error over its neighbours, so its mean error is larger.
    const int tolerance = s.dither ? 40 : 4;
    const int meanTolerance = s.dither ? 8 : 4;
    int delayTotal = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const DecodedFrame& f = gif.frames[i];
        delayTotal += f.delay;
        EXPECT_EQ(delayTotal, static_cast<int>(100 * (i + 1) / 30)) << what << " frame " << i;
        EXPECT_EQ(f.disposal, s.delta ? 1 : 0) << what;
        const bool unchanged = i > 0 && SameColours(frames[i], frames[i - 1]);
        if (s.skipSimilar && unchanged) {
            EXPECT_EQ(f.width * f.height, 1) << what << " frame " << i << " is a blank pixel";
            EXPECT_EQ(f.indices[0], f.transparentIndex);
        } else if (!s.delta || i == 0) {
            EXPECT_EQ(f.width, width);
            EXPECT_EQ(f.height, height);
        }
        int total = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const int d =
                    ChannelDistance(f.canvas[static_cast<size_t>(y) * width + x], frames[i].At(x, y));
                total += d;
                ASSERT_LE(d, tolerance) << what << " frame " << i << " pixel " << x << "," << y;
            }
        EXPECT_LE(total, meanTolerance * width * height) << what << " frame " << i << ": mean error";
    }
}

INSTANTIATE_TEST_SUITE_P(AllSwitches, WriterRoundTrip,
                         ::testing::Combine(::testing::Range(0, 16), ::testing::Range(0, 3),
                                            ::testing::Values(3, 4), ::testing::Values(0, 5)));
