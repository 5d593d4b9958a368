// Transparency kept from the frames' fourth byte. The files are judged by the independent
// decoder as a viewer shows them: at every moment of the animation the picture is the source
// frame of that moment with its fourth byte thresholded, transparent where it is below the
// threshold and opaque in the frame's colour elsewhere.

#include <Kestrove/FrameEncoder.h>
#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

constexpr int kWidth = 24;
constexpr int kHeight = 16;
constexpr int kThreshold = 128;
constexpr int kHundredthsPerFrame = 4;  // 25 frames a second
constexpr int kHoldFrames = 3;
// Median cut's rounding to its cells, and with diffusion the error carried; the colours are
// much farther apart than either.
constexpr int kMedianCutRounding = 8;
constexpr int kMedianCutDiffused = 24;

const RGB kColors[] = {{200, 30, 30}, {30, 200, 30},   {30, 30, 200},
                       {0, 0, 0},     {250, 250, 250}, {120, 90, 10}};
constexpr int kColorCount = 6;

// A frame of the fourth byte's choosing: every pixel transparent until painted.
HostFrame Clear(int bpp = 4) {
    HostFrame frame(kWidth, kHeight, bpp, 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) frame.Set(x, y, RGB{70, 80, 90}, 0);
    return frame;
}

void Paint(HostFrame& frame, int left, int top, int width, int height, int color, uint8_t alpha = 255) {
    for (int y = top; y < top + height && y < kHeight; ++y)
        for (int x = left; x < left + width && x < kWidth; ++x)
            frame.Set(x, y, kColors[(color + x / 3 + y / 4) % kColorCount], alpha);
}

// Every colour opaque in the first pixels, so that a fixed palette holds them all.
void Swatch(HostFrame& frame) {
    for (int c = 0; c < kColorCount; ++c) frame.Set(c, kHeight - 1, kColors[c], 255);
}

struct Step {
    enum Kind { kFrame, kFullBlank, kHold } kind;
    HostFrame frame;
};

Step FrameStep(HostFrame frame) { return Step{Step::kFrame, std::move(frame)}; }
Step Hold() { return Step{Step::kHold, HostFrame(1, 1, 4)}; }
Step FullBlank() { return Step{Step::kFullBlank, HostFrame(1, 1, 4)}; }

struct Scene {
    const char* name;
    std::vector<Step> steps;
    bool firstFrameHasEveryColor;
};

std::vector<Scene> Scenes() {
    std::vector<Scene> scenes;
    {  // a sticker that moves over nothing: the pixels it leaves turn transparent
        Scene s{"a sticker moving", {}, true};
        for (int i = 0; i < 6; ++i) {
            HostFrame f = Clear();
            Swatch(f);
            Paint(f, 2 + 3 * i, 1 + i, 7, 6, i);
            s.steps.push_back(FrameStep(std::move(f)));
        }
        scenes.push_back(std::move(s));
    }
    {  // pixels turn transparent far from what the image before changed
        Scene s{"a corner cleared after a change elsewhere", {}, true};
        HostFrame f = Clear();
        Swatch(f);
        Paint(f, 0, 0, 5, 4, 0);
        Paint(f, 17, 9, 7, 6, 2);
        s.steps.push_back(FrameStep(f));
        Paint(f, 1, 1, 2, 2, 4);
        s.steps.push_back(FrameStep(f));
        Paint(f, 17, 9, 7, 6, 0, 0);
        s.steps.push_back(FrameStep(f));
        s.steps.push_back(Hold());
        Paint(f, 0, 0, 5, 4, 1, 0);
        s.steps.push_back(FrameStep(f));
        scenes.push_back(std::move(s));
    }
    {  // all transparent first, then something, then nothing again, twice
        Scene s{"frames all transparent", {}, false};
        s.steps.push_back(FrameStep(Clear()));
        HostFrame f = Clear();
        Paint(f, 4, 3, 10, 8, 3);
        s.steps.push_back(FrameStep(f));
        s.steps.push_back(FrameStep(Clear()));
        s.steps.push_back(FrameStep(Clear()));
        s.steps.push_back(FrameStep(f));
        scenes.push_back(std::move(s));
    }
    {  // one pixel that flips between opaque and transparent, on a still picture
        Scene s{"a blinking pixel", {}, true};
        HostFrame f = Clear();
        Swatch(f);
        Paint(f, 0, 0, kWidth, kHeight - 1, 1);
        for (int i = 0; i < 6; ++i) {
            f.Set(11, 7, kColors[i % kColorCount], i % 2 == 0 ? 0 : 255);
            s.steps.push_back(FrameStep(f));
        }
        scenes.push_back(std::move(s));
    }
    {  // a fourth byte that ramps across the frame, thresholded, and a black that was transparent
        Scene s{"half transparency thresholded", {}, true};
        for (int i = 0; i < 5; ++i) {
            HostFrame f = Clear();
            for (int y = 0; y < kHeight - 1; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    const int alpha = ((x + 2 * i) * 255 / (kWidth - 1)) % 256;
                    f.Set(x, y, kColors[(x + y + i) % 4 == 0 ? 3 : (y % kColorCount)],
                          static_cast<uint8_t>(alpha));
                }
            Swatch(f);
            s.steps.push_back(FrameStep(std::move(f)));
        }
        scenes.push_back(std::move(s));
    }
    {  // a full blank frame is opaque everywhere; holds keep what is shown
        Scene s{"a full blank frame and holds", {}, true};
        HostFrame f = Clear();
        Swatch(f);
        Paint(f, 3, 2, 9, 9, 2);
        s.steps.push_back(FrameStep(f));
        s.steps.push_back(Hold());
        s.steps.push_back(FullBlank());
        s.steps.push_back(FrameStep(f));
        s.steps.push_back(FrameStep(f));
        s.steps.push_back(Hold());
        s.steps.push_back(FrameStep(Clear()));
        scenes.push_back(std::move(s));
    }
    return scenes;
}

struct Switches {
    bool delta, skipSimilar, dither, dynamicPalette, highFidelity;
};

std::string Describe(const Switches& s) {
    const auto flag = [](const char* name, bool on) {
        return std::string(" ") + name + (on ? "=on" : "=off");
    };
    return flag("delta", s.delta) + flag("skip", s.skipSimilar) + flag("dither", s.dither) +
           flag("dynamic", s.dynamicPalette) + flag("fidelity", s.highFidelity);
}

bool WriteScene(const std::string& path, const Switches& s, const Scene& scene, int bpp) {
    Kestrove::Writer writer(path.c_str(), kWidth, kHeight, bpp, 25.0, s.skipSimilar, 0);
    writer.SetUseDeltaFrames(s.delta);
    writer.SetUseDithering(s.dither);
    writer.SetUseDynamicPalette(s.dynamicPalette);
    writer.SetUseHighFidelity(s.highFidelity);
    writer.SetUseShownTransparency(true);  // has no say in this mode
    if (!writer.SetAlphaThreshold(kThreshold)) return false;
    for (const Step& step : scene.steps) {
        bool ok = true;
        if (step.kind == Step::kFrame) {
            HostFrame frame = step.frame;
            if (bpp != 4) {  // the same pixels with one more byte each
                HostFrame wider(kWidth, kHeight, bpp, 1);
                for (int y = 0; y < kHeight; ++y)
                    for (int x = 0; x < kWidth; ++x)
                        wider.Set(x, y, frame.At(x, y), frame.bytes[y * frame.stride + x * 4 + 3]);
                frame = wider;
            }
            ok = writer.WriteFrame(frame.Data(), frame.stride);
        } else if (step.kind == Step::kHold) {
            ok = writer.HoldLastFrame(kHoldFrames);
        } else {
            ok = writer.WriteFullBlankFrame();
        }
        if (!ok) return false;
    }
    writer.Finalize();
    return !writer.WasError();
}

// What the viewer must show for each step, and for how many hundredths.
struct Expected {
    std::vector<uint8_t> opaque;
    std::vector<RGB> colors;
    int hundredths;
};

std::vector<Expected> ExpectedPictures(const Scene& scene) {
    std::vector<Expected> pictures;
    for (const Step& step : scene.steps) {
        if (step.kind == Step::kHold) {
            Expected held = pictures.back();
            held.hundredths = kHoldFrames * kHundredthsPerFrame;
            pictures.push_back(held);
            continue;
        }
        Expected e{std::vector<uint8_t>(kWidth * kHeight, 1),
                   std::vector<RGB>(kWidth * kHeight, RGB{1, 1, 1}), kHundredthsPerFrame};
        if (step.kind == Step::kFrame) {
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    const size_t i = static_cast<size_t>(y) * kWidth + x;
                    e.opaque[i] = step.frame.bytes[y * step.frame.stride + x * 4 + 3] >= kThreshold ? 1 : 0;
                    e.colors[i] = e.opaque[i] ? step.frame.At(x, y) : RGB{0, 0, 0};
                }
        }
        pictures.push_back(e);
    }
    return pictures;
}

// Walks the decoded images through time: each one shown for a while must show the picture of
// the step it falls in, and the whole file lasts as long as the steps.
void ExpectShownAsThresholded(const DecodedGif& gif, const Scene& scene, int colorTolerance,
                              const std::string& what) {
    ASSERT_TRUE(gif.ok) << what << ": " << gif.error;
    const std::vector<Expected> pictures = ExpectedPictures(scene);
    std::vector<int> starts{0};
    for (const Expected& e : pictures) starts.push_back(starts.back() + e.hundredths);
    int at = 0;
    for (size_t f = 0; f < gif.frames.size(); ++f) {
        const DecodedFrame& frame = gif.frames[f];
        if (frame.delay == 0) continue;
        size_t step = 0;
        while (step + 1 < starts.size() && starts[step + 1] <= at) ++step;
        ASSERT_LT(step, pictures.size()) << what << ", image " << f;
        ASSERT_LE(at + frame.delay, starts[step + 1]) << what << ", image " << f << " spans two steps";
        const Expected& e = pictures[step];
        for (size_t i = 0; i < e.opaque.size(); ++i) {
            ASSERT_EQ(e.opaque[i], frame.opaque[i])
                << what << ", step " << step << ", pixel (" << i % kWidth << ", " << i / kWidth << ")";
            if (e.opaque[i] && colorTolerance >= 0) {
                ASSERT_LE(ChannelDistance(e.colors[i], frame.canvas[i]), colorTolerance)
                    << what << ", step " << step << ", pixel (" << i % kWidth << ", " << i / kWidth << ")";
            }
        }
        at += frame.delay;
    }
    EXPECT_EQ(starts.back(), at) << what;
}

}  // namespace

TEST(AlphaMode, EveryMomentShowsTheThresholdedSource) {
    for (const Scene& scene : Scenes()) {
        for (int bits = 0; bits < 32; ++bits) {
            const Switches s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
                             (bits & 16) != 0};
            for (const int bpp : {4, 5}) {
                const std::string what =
                    std::string(scene.name) + Describe(s) + " bpp=" + std::to_string(bpp);
                TempDir dir;
                const std::string path = dir.File("alpha.gif");
                ASSERT_TRUE(WriteScene(path, s, scene, bpp)) << what;
                // A fixed palette maps later colours to the first frame's; high fidelity keeps
                // these few colours exact, median cut within its cells' rounding.
                const bool known = s.dynamicPalette || scene.firstFrameHasEveryColor;
                const int tolerance = !known           ? -1
                                      : s.highFidelity ? 0
                                      : s.dither       ? kMedianCutDiffused
                                                       : kMedianCutRounding;
                ExpectShownAsThresholded(DecodeGif(path), scene, tolerance, what);
            }
        }
    }
}

// Clearing only where it must: a sticker that stays where it is is written once.
TEST(AlphaMode, AStillStickerIsWrittenOnceAndClearsNothing) {
    Scene scene{"still", {}, true};
    HostFrame f = Clear();
    Paint(f, 5, 4, 8, 6, 0);
    for (int i = 0; i < 4; ++i) scene.steps.push_back(FrameStep(f));
    TempDir dir;
    const std::string path = dir.File("still.gif");
    ASSERT_TRUE(WriteScene(path, Switches{true, true, false, true, false}, scene, 4));
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(4u, gif.frames.size());
    EXPECT_EQ(5, gif.frames[0].left);
    EXPECT_EQ(8, gif.frames[0].width);
    for (size_t i = 0; i < gif.frames.size(); ++i) {
        EXPECT_NE(2, gif.frames[i].disposal) << "image " << i;
        if (i > 0) {
            EXPECT_EQ(1, gif.frames[i].width * gif.frames[i].height) << "image " << i;
        }
    }
}

TEST(AlphaMode, TheThresholdIsRefusedWhereItCannotApply) {
    TempDir dir;
    const HostFrame frame = Clear();
    {
        Kestrove::Writer three(dir.File("three.gif").c_str(), kWidth, kHeight, 3, 25.0, true, 0);
        EXPECT_FALSE(three.SetAlphaThreshold(kThreshold));
        EXPECT_TRUE(three.SetAlphaThreshold(0));
    }
    Kestrove::Writer writer(dir.File("four.gif").c_str(), kWidth, kHeight, 4, 25.0, true, 0);
    for (const int bad : {-1, 256, 1000}) EXPECT_FALSE(writer.SetAlphaThreshold(bad)) << bad;
    EXPECT_TRUE(writer.SetAlphaThreshold(kThreshold));
    ASSERT_TRUE(writer.WriteFrame(frame.Data(), frame.stride));
    EXPECT_FALSE(writer.SetAlphaThreshold(0));
    EXPECT_FALSE(writer.SetAlphaThreshold(200));

    // A frame prepared elsewhere knows nothing of the fourth byte.
    Kestrove::FrameEncoder encoder(kWidth, kHeight, 4, 25.0, true);
    Kestrove::PreparedFrame prepared;
    ASSERT_TRUE(encoder.Prepare(frame.Data(), frame.stride, frame.Data(), frame.stride, 1, prepared));
    EXPECT_FALSE(writer.DecideShown(prepared));
    EXPECT_FALSE(writer.WritePreparedFrame(prepared));
    writer.Finalize();
    EXPECT_FALSE(writer.WasError());
    EXPECT_TRUE(DecodeGif(dir.File("four.gif")).ok);
}

// Durations of their own: a long one is held on in placeholders, and the pixels that turn
// transparent after it are cleared by the last of them.
TEST(AlphaMode, DurationsHeldInPlaceholdersClearWhatTurnsTransparent) {
    HostFrame first = Clear();
    Paint(first, 2, 2, 10, 8, 0);
    HostFrame second = Clear();
    Paint(second, 14, 6, 6, 6, 1);
    const long long durations[] = {40, 700000, 30};  // milliseconds; 700 s passes 655.35 s
    TempDir dir;
    const std::string path = dir.File("durations.gif");
    {
        Kestrove::Writer writer(path.c_str(), kWidth, kHeight, 4, 25.0, true, 0);
        ASSERT_TRUE(writer.SetAlphaThreshold(kThreshold));
        ASSERT_TRUE(writer.WriteFrame(first.Data(), first.stride, durations[0]));
        ASSERT_TRUE(writer.WriteFrame(first.Data(), first.stride, durations[1]));
        ASSERT_TRUE(writer.WriteFrame(second.Data(), second.stride, durations[2]));
        writer.Finalize();
        ASSERT_FALSE(writer.WasError());
    }
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    int total = 0;
    for (const DecodedFrame& frame : gif.frames) total += frame.delay;
    EXPECT_EQ(4 + 70000 + 3, total);
    ASSERT_GE(gif.frames.size(), 4u);  // the second frame's placeholders among them
    const DecodedFrame& last = gif.frames.back();
    EXPECT_EQ(3, last.delay);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool shown = second.bytes[y * second.stride + x * 4 + 3] >= kThreshold;
            ASSERT_EQ(shown ? 1 : 0, last.opaque[static_cast<size_t>(y) * kWidth + x]) << x << "," << y;
            const bool before = first.bytes[y * first.stride + x * 4 + 3] >= kThreshold;
            ASSERT_EQ(before ? 1 : 0,
                      gif.frames[gif.frames.size() - 2].opaque[static_cast<size_t>(y) * kWidth + x]);
        }
}
