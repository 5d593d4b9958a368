// Frames prepared by FrameEncoders apart from the writer, as a host on several threads would,
// against the same frames given to Writer::WriteFrame: the files must be the same bytes.

#include <Kestrove/FrameEncoder.h>
#include <Kestrove/PixelHold.h>
#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

struct Settings {
    bool delta, skipSimilar, dither, dynamicPalette, highFidelity;
    double factor;
    bool shown = false;
    int quality = 100;
};

std::string Describe(const Settings& s, int bpp) {
    const auto flag = [](const char* name, bool on) {
        return std::string(" ") + name + (on ? "=on" : "=off");
    };
    return flag("delta", s.delta) + flag("skip", s.skipSimilar) + flag("dither", s.dither) +
           flag("dynamic", s.dynamicPalette) + flag("fidelity", s.highFidelity) + flag("shown", s.shown) +
           " factor=" + std::to_string(s.factor) + " quality=" + std::to_string(s.quality) +
           " bpp=" + std::to_string(bpp);
}

template <class Target>
void Apply(Target& target, const Settings& s) {
    target.SetUseDeltaFrames(s.delta);
    target.SetUseDithering(s.dither);
    target.SetDitheringFactor(s.factor);
    target.SetUseDynamicPalette(s.dynamicPalette);
    target.SetUseHighFidelity(s.highFidelity);
    target.SetUseShownTransparency(s.shown);
    target.SetQuality(s.quality);
}

// The animation's frames with a full blank frame before the one at blankBefore (so the frame
// after it is prepared against none) and a noisy frame, which the palette cannot hold exactly.
struct Animation {
    std::vector<HostFrame> frames;
    size_t blankBefore;
};

Animation MakeFrames(int width, int height, int bpp) {
    Animation a{MakeAnimation(width, height, bpp, 3), 0};
    HostFrame noisy = a.frames.back();
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            noisy.Set(x, y, RGB{uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8)});
        }
    a.frames.insert(a.frames.begin() + 2, noisy);
    a.blankBefore = 4;
    return a;
}

constexpr int kWidth = 37, kHeight = 23;

std::vector<uint8_t> WrittenFrameByFrame(const TempDir& dir, const Settings& s, const Animation& a, int bpp) {
    const std::string path = dir.File("whole.gif");
    {
        Kestrove::Writer writer(path.c_str(), a.frames[0].width, a.frames[0].height, bpp, 30.0, s.skipSimilar,
                                0);
        Apply(writer, s);
        for (size_t i = 0; i < a.frames.size(); ++i) {
            if (i == a.blankBefore) {
                EXPECT_TRUE(writer.WriteFullBlankFrame());
            }
            EXPECT_TRUE(writer.WriteFrame(a.frames[i].Data(), a.frames[i].stride));
        }
        writer.Finalize();
        EXPECT_FALSE(writer.WasError());
    }
    return ReadFileBytes(path);
}

// Holds the frame as the writer would, choosing its palette where the writer keeps palettes:
// with high fidelity and shown transparency on palettes built frame by frame.
bool Hold(Kestrove::PixelHold& hold, HostFrame& frame, const Settings& s, Kestrove::HeldPalette& palette) {
    const bool keepsPalettes = s.highFidelity && s.shown && s.delta && s.dynamicPalette;
    return keepsPalettes ? hold.Apply(frame.bytes.data(), frame.stride, palette)
                         : hold.Apply(frame.bytes.data(), frame.stride);
}

// Three encoders take the frames in turn, as three threads would; each first learns the fixed
// palette from the first frame when the dynamic palette is off.
// Below quality 100 the host holds the frames first, in order, as the writer would.
std::vector<uint8_t> WrittenFromPreparedFrames(const TempDir& dir, const Settings& s, const Animation& given,
                                               int bpp) {
    Animation a = given;
    Kestrove::PixelHold hold(a.frames[0].width, a.frames[0].height, bpp, s.quality);
    std::vector<Kestrove::HeldPalette> palettes(a.frames.size());
    for (size_t i = 0; i < a.frames.size(); ++i) {
        if (i == a.blankBefore) hold.Forget();
        EXPECT_TRUE(Hold(hold, a.frames[i], s, palettes[i]));
    }
    constexpr int kEncoders = 3;
    std::vector<std::unique_ptr<Kestrove::FrameEncoder>> encoders;
    for (int e = 0; e < kEncoders; ++e) {
        encoders.push_back(std::make_unique<Kestrove::FrameEncoder>(a.frames[0].width, a.frames[0].height,
                                                                    bpp, 30.0, s.skipSimilar));
        Apply(*encoders.back(), s);
        if (!s.dynamicPalette) {
            EXPECT_TRUE(encoders.back()->LearnPalette(a.frames[0].Data(), a.frames[0].stride));
        }
    }
    std::vector<Kestrove::PreparedFrame> prepared(a.frames.size());
    int64_t number = 0;
    for (size_t i = 0; i < a.frames.size(); ++i) {
        if (i == a.blankBefore) ++number;  // the full blank frame takes a number of its own
        const HostFrame* previous = i == 0 || i == a.blankBefore ? nullptr : &a.frames[i - 1];
        EXPECT_TRUE(encoders[i % kEncoders]->Prepare(
            a.frames[i].Data(), a.frames[i].stride, previous != nullptr ? previous->Data() : nullptr,
            previous != nullptr ? previous->stride : 0, number++, palettes[i], prepared[i]));
    }
    const std::string path = dir.File("prepared.gif");
    {
        Kestrove::Writer writer(path.c_str(), a.frames[0].width, a.frames[0].height, bpp, 30.0, s.skipSimilar,
                                0);
        Apply(writer, s);
        for (size_t i = 0; i < prepared.size(); ++i) {
            if (i == a.blankBefore) {
                EXPECT_TRUE(writer.WriteFullBlankFrame());
            }
            EXPECT_TRUE(writer.WritePreparedFrame(prepared[i]));
        }
        writer.Finalize();
        EXPECT_FALSE(writer.WasError());
    }
    return ReadFileBytes(path);
}

class PreparedFrames : public ::testing::TestWithParam<int> {};

TEST_P(PreparedFrames, SameBytesAsWriteFrameUnderEverySwitch) {
    const int bits = GetParam();
    for (const int bpp : {3, 4}) {
        for (const double factor : {1.0, 0.5}) {
            const Settings s{(bits & 1) != 0,  (bits & 2) != 0, (bits & 4) != 0,  (bits & 8) != 0,
                             (bits & 16) != 0, factor,          (bits & 32) != 0, (bits & 64) != 0 ? 30 : 100};
            if (!s.dither && factor != 1.0) continue;  // the factor only matters with diffusion
            TempDir dir;
            const Animation a = MakeFrames(kWidth, kHeight, bpp);
            const std::vector<uint8_t> expected = WrittenFrameByFrame(dir, s, a, bpp);
            ASSERT_TRUE(DecodeGif(dir.File("whole.gif")).ok) << Describe(s, bpp);
            EXPECT_TRUE(WrittenFromPreparedFrames(dir, s, a, bpp) == expected) << Describe(s, bpp);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllSwitches, PreparedFrames, ::testing::Range(0, 128));

// A camera panning over a smooth picture with fresh grain in every frame: thousands of colours
// a frame in few cells, which high fidelity refines colour by colour and trades for length.
Animation GrainyPan(int width, int height, int frames) {
    Animation a{{}, static_cast<size_t>(frames)};  // no full blank frame
    uint32_t seed = 2024;
    for (int f = 0; f < frames; ++f) {
        HostFrame frame(width, height, 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                seed = seed * 1103515245u + 12345u;
                const int grain = static_cast<int>((seed >> 16) % 13) - 6;
                const int u = x + 3 * f, v = y + f;
                frame.Set(x, y,
                          RGB{uint8_t(60 + u / 2 + grain), uint8_t(80 + v / 2 + grain),
                              uint8_t(100 + (u + v) / 8 + grain)});
            }
        a.frames.push_back(frame);
    }
    return a;
}

size_t DistinctColours(const HostFrame& frame) {
    std::set<uint32_t> colours;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            const RGB c = frame.At(x, y);
            colours.insert(static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b);
        }
    return colours.size();
}

TEST(PreparedFrame, PhotographicFramesInHighFidelityGiveTheSameBytes) {
    const Animation a = GrainyPan(128, 96, 4);
    ASSERT_GE(DistinctColours(a.frames[0]), 8192u) << "the frame must count as photographic";
    for (const bool dither : {true, false}) {
        for (const bool dynamicPalette : {true, false}) {
            const Settings s{true, true, dither, dynamicPalette, true, 1.0, dither, dynamicPalette ? 50 : 100};
            TempDir dir;
            const std::vector<uint8_t> expected = WrittenFrameByFrame(dir, s, a, 3);
            ASSERT_TRUE(DecodeGif(dir.File("whole.gif")).ok) << Describe(s, 3);
            EXPECT_TRUE(WrittenFromPreparedFrames(dir, s, a, 3) == expected) << Describe(s, 3);
        }
    }
}

// A slow zoom over a photograph keeps its palettes below 100 with high fidelity and shown
// transparency: the palettes PixelHold chose, given to the encoders with the frames, give the
// bytes the writer writes alone, a full blank frame (after which the choice starts afresh)
// included. Without them the encoders would build every palette anew.
TEST(PreparedFrame, AZoomThatKeepsItsPalettesGivesTheSameBytes) {
    // At 70 the hold takes the slow zoom's small changes whole: the zoom there is faster.
    const struct {
        int quality;
        double zoomPerFrame;
    } cases[] = {{95, 0.02}, {90, 0.02}, {70, 0.03}};
    for (const int bpp : {3, 4}) {
        for (const auto& c : cases) {
            const int quality = c.quality;
            const Animation a{SlowZoom(160, 120, bpp, 8, c.zoomPerFrame), 5};
            for (const bool dither : {true, false}) {
                const Settings s{true, true, dither, true, true, 1.0, true, quality};
                int kept = 0;
                Kestrove::PixelHold hold(160, 120, bpp, quality);
                for (size_t i = 0; i < a.frames.size(); ++i) {
                    if (i == a.blankBefore) hold.Forget();
                    HostFrame held = a.frames[i];
                    Kestrove::HeldPalette palette;
                    ASSERT_TRUE(hold.Apply(held.bytes.data(), held.stride, palette));
                    kept += palette.Kept() ? 1 : 0;
                }
                EXPECT_GE(kept, 3) << Describe(s, bpp) << ": the zoom must keep palettes";
                TempDir dir;
                const std::vector<uint8_t> expected = WrittenFrameByFrame(dir, s, a, bpp);
                ASSERT_TRUE(DecodeGif(dir.File("whole.gif")).ok) << Describe(s, bpp);
                EXPECT_TRUE(WrittenFromPreparedFrames(dir, s, a, bpp) == expected) << Describe(s, bpp);
            }
        }
    }
}

// The held frames prepared by two encoders in turn, each with the frame's palette, and written by
// a writer, every step with the frame's own settings: the file's bytes.
std::vector<uint8_t> PreparedInTurns(const TempDir& dir, const std::vector<HostFrame>& held,
                                     const std::vector<Kestrove::HeldPalette>& palettes,
                                     const std::function<Settings(size_t)>& settingsOf) {
    const int width = held[0].width, height = held[0].height, bpp = held[0].bpp;
    std::vector<std::unique_ptr<Kestrove::FrameEncoder>> encoders;
    for (int e = 0; e < 2; ++e)
        encoders.push_back(std::make_unique<Kestrove::FrameEncoder>(width, height, bpp, 30.0, true));
    std::vector<Kestrove::PreparedFrame> prepared(held.size());
    for (size_t i = 0; i < held.size(); ++i) {
        Kestrove::FrameEncoder& encoder = *encoders[i % 2];
        Apply(encoder, settingsOf(i));
        const HostFrame* previous = i == 0 ? nullptr : &held[i - 1];
        EXPECT_TRUE(encoder.Prepare(
            held[i].Data(), held[i].stride, previous != nullptr ? previous->Data() : nullptr,
            previous != nullptr ? previous->stride : 0, static_cast<int64_t>(i), palettes[i], prepared[i]))
            << "frame " << i;
    }
    const std::string path = dir.File("prepared.gif");
    {
        Kestrove::Writer writer(path.c_str(), width, height, bpp, 30.0, true, 0);
        for (size_t i = 0; i < prepared.size(); ++i) {
            Apply(writer, settingsOf(i));
            EXPECT_TRUE(writer.WritePreparedFrame(prepared[i])) << "frame " << i;
        }
        writer.Finalize();
    }
    return ReadFileBytes(path);
}

// High fidelity switched off for two frames of the zoom and on again: those frames keep no
// palette, and the choice starts afresh after them, on the writer alone as for the host that
// holds those frames without choosing a palette.
TEST(PreparedFrame, FramesThatKeepNoPaletteStartTheChoiceAfresh) {
    const std::vector<HostFrame> zoom = SlowZoom(160, 120, 3, 8, 0.02);
    const auto settingsOf = [](size_t frame) {
        return Settings{true, true, true, true, frame != 3 && frame != 4, 1.0, true, 90};
    };
    TempDir dir;
    {
        Kestrove::Writer writer(dir.File("whole.gif").c_str(), 160, 120, 3, 30.0, true, 0);
        for (size_t i = 0; i < zoom.size(); ++i) {
            Apply(writer, settingsOf(i));
            EXPECT_TRUE(writer.WriteFrame(zoom[i].Data(), zoom[i].stride));
        }
        writer.Finalize();
    }
    std::vector<HostFrame> held = zoom;
    Kestrove::PixelHold hold(160, 120, 3, 90);
    std::vector<Kestrove::HeldPalette> palettes(held.size());
    std::string kept;
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(Hold(hold, held[i], settingsOf(i), palettes[i]));
        kept += palettes[i].Kept() ? 'k' : 'o';
    }
    EXPECT_EQ(kept.substr(3, 2), "oo");
    EXPECT_NE(kept.find('k', 5), std::string::npos)
        << kept << ": frames after the switch keep palettes again";
    EXPECT_TRUE(PreparedInTurns(dir, held, palettes, settingsOf) == ReadFileBytes(dir.File("whole.gif")));
}

// Prepared frames with durations of their own, numbered one after the other, give the bytes
// that WriteFrame with the same durations gives: a delay longer than one block holds, and a
// frame the writer finishes against what is shown, included.
TEST(PreparedFrame, FramesWithDurationsGiveTheSameBytes) {
    const Animation a = MakeFrames(kWidth, kHeight, 3);
    const std::vector<long long> durations = {40, 1000, 0, 700000, 33, 250, 5, 1001, 40, 40, 40, 40};
    ASSERT_LE(a.frames.size(), durations.size());
    for (const bool shown : {false, true}) {
        for (const bool highFidelity : {false, true}) {
            const Settings s{true, true, true, true, highFidelity, 1.0, shown};
            TempDir dir;
            {
                Kestrove::Writer writer(dir.File("whole.gif").c_str(), kWidth, kHeight, 3, 30.0, true, 0);
                Apply(writer, s);
                for (size_t i = 0; i < a.frames.size(); ++i) {
                    EXPECT_TRUE(writer.WriteFrame(a.frames[i].Data(), a.frames[i].stride, durations[i]));
                }
                writer.Finalize();
            }
            std::vector<Kestrove::PreparedFrame> prepared(a.frames.size());
            std::vector<std::unique_ptr<Kestrove::FrameEncoder>> encoders;
            for (int e = 0; e < 2; ++e) {
                encoders.push_back(std::make_unique<Kestrove::FrameEncoder>(kWidth, kHeight, 3, 30.0, true));
                Apply(*encoders.back(), s);
            }
            for (size_t i = 0; i < a.frames.size(); ++i) {
                const HostFrame* previous = i == 0 ? nullptr : &a.frames[i - 1];
                ASSERT_TRUE(encoders[i % 2]->Prepare(a.frames[i].Data(), a.frames[i].stride,
                                                      previous != nullptr ? previous->Data() : nullptr,
                                                      previous != nullptr ? previous->stride : 0,
                                                      static_cast<int64_t>(i), prepared[i]));
            }
            {
                Kestrove::Writer writer(dir.File("prepared.gif").c_str(), kWidth, kHeight, 3, 30.0, true, 0);
                Apply(writer, s);
                EXPECT_FALSE(writer.WritePreparedFrame(prepared[1], durations[1])) << "out of order";
                for (size_t i = 0; i < prepared.size(); ++i) {
                    EXPECT_TRUE(writer.WritePreparedFrame(prepared[i], durations[i]));
                }
                EXPECT_FALSE(writer.WritePreparedFrame(prepared[0])) << "a tick among durations";
                writer.Finalize();
                EXPECT_FALSE(writer.WasError());
            }
            const std::string label = Describe(s, 3);
            ASSERT_TRUE(DecodeGif(dir.File("whole.gif")).ok) << label;
            EXPECT_TRUE(ReadFileBytes(dir.File("prepared.gif")) == ReadFileBytes(dir.File("whole.gif"))) << label;
            int total = 0;
            for (const DecodedFrame& f : DecodeGif(dir.File("prepared.gif")).frames) total += f.delay;
            long long asked = 0;
            for (size_t i = 0; i < a.frames.size(); ++i) asked += durations[i];
            EXPECT_EQ(total, (asked + 5) / 10) << label << ": the delays add up to the durations";
        }
    }
}

// A picture of many colours fading to black, by step of the light a frame: below 100 every frame
// drifts, and the coder's close colours reach less far (the decided frames carry that to the
// encoders that code them). A step of 0.1 moves pixels up to 23 levels a frame, past any
// quality's levels; 0.02 up to 5, so that at 30 (14 levels) frames are held whole.
std::vector<HostFrame> FadeToBlack(int width, int height, int bpp, int count, double step) {
    std::vector<HostFrame> frames;
    for (int f = 0; f < count; ++f) {
        HostFrame frame(width, height, bpp);
        const double light = 1.0 - step * f;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                frame.Set(x, y,
                          RGB{uint8_t((40 + 5 * x) * light), uint8_t((230 - 8 * y) * light),
                              uint8_t((60 + (x * y) % 150) * light)});
            }
        frames.push_back(frame);
    }
    return frames;
}

// With shown transparency the writer may decide frames ahead of writing them, and encoders code
// them on their threads: the file is the one WriteFrame writes, on the clock and with durations.
TEST(PreparedFrame, FramesDecidedAheadAndCodedElsewhereGiveTheSameBytes) {
    constexpr size_t kAhead = 3;
    for (const int bpp : {3, 4}) {
        for (const double fadeStep : {0.0, 0.1, 0.02}) {
            const bool fade = fadeStep > 0;
            Animation a = fade ? Animation{FadeToBlack(kWidth, kHeight, bpp, 8, fadeStep), 0}
                               : MakeFrames(kWidth, kHeight, bpp);
            a.blankBefore = a.frames.size();  // a full blank frame waits for the frames decided ahead
            for (const bool highFidelity : {false, true}) {
                for (const bool dither : {false, true}) {
                    for (const bool durations : {false, true}) {
                        // Coded elsewhere at a quality below 100 too, the frames held first.
                        const int quality = durations ? 30 : 100;
                        const Settings s{true, true, dither, true, highFidelity, 1.0, true, quality};
                        const std::string label = Describe(s, bpp) + (durations ? " durations" : " clock") +
                                                  (fade ? " fade " + std::to_string(fadeStep) : "");
                        TempDir dir;
                        {
                            Kestrove::Writer writer(dir.File("whole.gif").c_str(), kWidth, kHeight, bpp, 30.0,
                                                    true, 0);
                            Apply(writer, s);
                            for (size_t i = 0; i < a.frames.size(); ++i) {
                                EXPECT_TRUE(durations
                                                ? writer.WriteFrame(a.frames[i].Data(), a.frames[i].stride,
                                                                    40 + 7 * i)
                                                : writer.WriteFrame(a.frames[i].Data(), a.frames[i].stride));
                            }
                            writer.Finalize();
                        }
                        std::vector<std::unique_ptr<Kestrove::FrameEncoder>> encoders;
                        for (int e = 0; e < 3; ++e) {
                            encoders.push_back(
                                std::make_unique<Kestrove::FrameEncoder>(kWidth, kHeight, bpp, 30.0, true));
                            Apply(*encoders.back(), s);
                        }
                        std::vector<HostFrame> held = a.frames;
                        Kestrove::PixelHold hold(kWidth, kHeight, bpp, s.quality);
                        std::vector<Kestrove::HeldPalette> palettes(held.size());
                        int heldWhole = 0;
                        for (size_t i = 0; i < held.size(); ++i) {
                            ASSERT_TRUE(Hold(hold, held[i], s, palettes[i]));
                            heldWhole += i > 0 && held[i].bytes == held[i - 1].bytes ? 1 : 0;
                        }
                        // Of the fades, the slow one at 30 has frames held whole.
                        if (fade) {
                            EXPECT_EQ(heldWhole > 0, fadeStep < 0.1 && s.quality < 100) << label;
                        }
                        std::vector<Kestrove::PreparedFrame> prepared(a.frames.size());
                        for (size_t i = 0; i < a.frames.size(); ++i) {
                            const HostFrame* previous = i == 0 ? nullptr : &held[i - 1];
                            ASSERT_TRUE(
                                encoders[i % 3]->Prepare(held[i].Data(), held[i].stride,
                                                         previous != nullptr ? previous->Data() : nullptr,
                                                         previous != nullptr ? previous->stride : 0,
                                                         static_cast<int64_t>(i), palettes[i], prepared[i]));
                        }
                        {
                            Kestrove::Writer writer(dir.File("decided.gif").c_str(), kWidth, kHeight, bpp,
                                                    30.0, true, 0);
                            Apply(writer, s);
                            size_t decided = 0;
                            for (size_t i = 0; i < prepared.size(); ++i) {
                                for (; decided < prepared.size() && decided <= i + kAhead; ++decided) {
                                    ASSERT_TRUE(writer.DecideShown(prepared[decided]))
                                        << label << " frame " << decided;
                                    ASSERT_TRUE(encoders[(decided + 1) % 3]->Code(prepared[decided]))
                                        << label;
                                }
                                if (i == 1) {
                                    EXPECT_FALSE(writer.DecideShown(prepared[decided - 1]))
                                        << "decided twice";
                                    EXPECT_FALSE(writer.WriteFrame(a.frames[i].Data(), a.frames[i].stride))
                                        << "a frame given as pixels while frames decided wait";
                                    EXPECT_FALSE(writer.WriteFullBlankFrame());
                                }
                                EXPECT_TRUE(durations ? writer.WritePreparedFrame(prepared[i], 40 + 7 * i)
                                                      : writer.WritePreparedFrame(prepared[i]))
                                    << label << " frame " << i;
                            }
                            writer.Finalize();
                            EXPECT_FALSE(writer.WasError()) << label;
                        }
                        ASSERT_TRUE(DecodeGif(dir.File("whole.gif")).ok) << label;
                        EXPECT_TRUE(ReadFileBytes(dir.File("decided.gif")) ==
                                    ReadFileBytes(dir.File("whole.gif")))
                            << label;
                    }
                }
            }
        }
    }
    // Frames prepared without shown transparency cannot be decided.
    const Animation a = MakeFrames(kWidth, kHeight, 3);
    Kestrove::FrameEncoder encoder(kWidth, kHeight, 3, 30.0, true);
    Kestrove::PreparedFrame coded;
    ASSERT_TRUE(encoder.Prepare(a.frames[0].Data(), a.frames[0].stride, nullptr, 0, 0, coded));
    TempDir dir;
    Kestrove::Writer writer(dir.File("x.gif").c_str(), kWidth, kHeight, 3, 30.0, true, 0);
    EXPECT_FALSE(writer.DecideShown(coded));
    EXPECT_TRUE(writer.WritePreparedFrame(coded));
}

// Frames whose colours drift, with a patch of grain the palette cannot hold exactly, so that
// each frame's own palette differs from the one before.
std::vector<HostFrame> DriftingFrames(int width, int height, int bpp, int count) {
    std::vector<HostFrame> frames;
    uint32_t seed = 77;
    for (int f = 0; f < count; ++f) {
        HostFrame frame(width, height, bpp);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                seed = seed * 1103515245u + 12345u;
                const bool grain = x > width / 2 && y > height / 2 && f % 3 != 2;
                const int noise = grain ? static_cast<int>((seed >> 16) % 40) : 0;
                frame.Set(x, y,
                          RGB{uint8_t(20 * f + 5 * x + noise), uint8_t(200 - 9 * y + 13 * f),
                              uint8_t((x * y + 31 * f + noise) & 0xFF)});
            }
        frames.push_back(frame);
    }
    return frames;
}

// The dynamic palette switched off part way, on the writer and on every encoder alike: the
// palette in force then is kept, the colours of the last table built, however the encoders
// shared the frames out. Each later frame's table holds those colours, and the file is the one
// WriteFrame writes, with four encoders as with one, whether frames are decided ahead or not.
TEST(PreparedFrame, TheDynamicPaletteSwitchedOffPartWayKeepsThePaletteInForce) {
    constexpr int kFrames = 11, kEncoders = 4;
    const std::vector<HostFrame> frames = DriftingFrames(kWidth, kHeight, 4, kFrames);
    for (const bool highFidelity : {false, true}) {
        for (const bool dither : {false, true}) {
            for (const bool shown : {false, true}) {
                for (const int switchAt : {1, 6, 9}) {
                    const Settings s{true, true, dither, true, highFidelity, 1.0, shown};
                    const std::string label = Describe(s, 4) + " off from frame " + std::to_string(switchAt);
                    const auto dynamicFor = [&](size_t n) { return static_cast<int>(n) < switchAt; };
                    TempDir dir;
                    {
                        Kestrove::Writer writer(dir.File("whole.gif").c_str(), kWidth, kHeight, 4, 30.0, true, 0);
                        Apply(writer, s);
                        for (size_t i = 0; i < frames.size(); ++i) {
                            writer.SetUseDynamicPalette(dynamicFor(i));
                            EXPECT_TRUE(writer.WriteFrame(frames[i].Data(), frames[i].stride)) << label;
                        }
                        writer.Finalize();
                    }
                    const DecodedGif whole = DecodeGif(dir.File("whole.gif"));
                    ASSERT_TRUE(whole.ok) << label;
                    ASSERT_EQ(whole.frames.size(), frames.size()) << label;
                    // The table in force when the switch goes off: the last frame's before it.
                    const DecodedFrame& last = whole.frames[switchAt - 1];
                    const std::vector<RGB> inForce(last.colors.begin(),
                                                   last.colors.begin() + std::min<int>(last.colorCount, last.transparentIndex));
                    for (size_t i = switchAt; i < whole.frames.size(); ++i) {
                        const DecodedFrame& frame = whole.frames[i];
                        if (frame.width == 1 && frame.height == 1) continue;  // nothing shown anew
                        ASSERT_GE(frame.colors.size(), inForce.size()) << label;
                        EXPECT_TRUE(std::equal(inForce.begin(), inForce.end(), frame.colors.begin()))
                            << label << " frame " << i;
                    }

                    for (const bool decideAhead : {false, true}) {
                        if (decideAhead && !shown) continue;
                        for (const int encoderCount : {1, kEncoders}) {
                            std::vector<std::unique_ptr<Kestrove::FrameEncoder>> encoders;
                            for (int e = 0; e < encoderCount; ++e) {
                                encoders.push_back(
                                    std::make_unique<Kestrove::FrameEncoder>(kWidth, kHeight, 4, 30.0, true));
                                Apply(*encoders.back(), s);
                            }
                            std::vector<Kestrove::PreparedFrame> prepared(frames.size());
                            for (size_t i = 0; i < frames.size(); ++i) {
                                Kestrove::FrameEncoder& encoder = *encoders[i % encoderCount];
                                encoder.SetUseDynamicPalette(dynamicFor(i));
                                ASSERT_TRUE(encoder.Prepare(frames[i].Data(), frames[i].stride,
                                                            i == 0 ? nullptr : frames[i - 1].Data(),
                                                            frames[i].stride, static_cast<int64_t>(i), prepared[i]))
                                    << label;
                            }
                            const std::string path = dir.File("prepared.gif");
                            {
                                Kestrove::Writer writer(path.c_str(), kWidth, kHeight, 4, 30.0, true, 0);
                                Apply(writer, s);
                                for (size_t i = 0; i < prepared.size(); ++i) {
                                    writer.SetUseDynamicPalette(dynamicFor(i));
                                    if (decideAhead) {
                                        ASSERT_TRUE(writer.DecideShown(prepared[i])) << label << " frame " << i;
                                        ASSERT_TRUE(encoders[0]->Code(prepared[i])) << label;
                                    }
                                    EXPECT_TRUE(writer.WritePreparedFrame(prepared[i])) << label << " frame " << i;
                                }
                                writer.Finalize();
                                EXPECT_FALSE(writer.WasError()) << label;
                            }
                            EXPECT_TRUE(ReadFileBytes(path) == ReadFileBytes(dir.File("whole.gif")))
                                << label << " encoders " << encoderCount << (decideAhead ? " decided ahead" : "");
                        }
                    }
                }
            }
        }
    }
}

// A writer given a frame of its own after prepared frames, the dynamic palette now off, keeps
// the table in force as well: the last prepared frame's.
TEST(PreparedFrame, AFrameOfTheWritersOwnAfterTheSwitchKeepsThePreparedTable) {
    const std::vector<HostFrame> frames = DriftingFrames(kWidth, kHeight, 4, 4);
    for (const bool highFidelity : {false, true}) {
        const Settings s{true, true, false, true, highFidelity, 1.0, false};
        TempDir dir;
        Kestrove::FrameEncoder encoder(kWidth, kHeight, 4, 30.0, true);
        Apply(encoder, s);
        {
            Kestrove::Writer writer(dir.File("mixed.gif").c_str(), kWidth, kHeight, 4, 30.0, true, 0);
            Apply(writer, s);
            for (size_t i = 0; i < 3; ++i) {
                Kestrove::PreparedFrame prepared;
                ASSERT_TRUE(encoder.Prepare(frames[i].Data(), frames[i].stride, i == 0 ? nullptr : frames[i - 1].Data(),
                                            frames[i].stride, static_cast<int64_t>(i), prepared));
                ASSERT_TRUE(writer.WritePreparedFrame(prepared));
            }
            writer.SetUseDynamicPalette(false);
            ASSERT_TRUE(writer.WriteFrame(frames[3].Data(), frames[3].stride));
            writer.Finalize();
        }
        const DecodedGif gif = DecodeGif(dir.File("mixed.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.frames.size(), 4u);
        const DecodedFrame& last = gif.frames[2];
        const size_t kept = static_cast<size_t>(std::min(last.colorCount, last.transparentIndex));
        ASSERT_GE(gif.frames[3].colors.size(), kept);
        EXPECT_TRUE(std::equal(last.colors.begin(), last.colors.begin() + kept, gif.frames[3].colors.begin()))
            << (highFidelity ? "high fidelity" : "median cut");
    }
}

TEST(PreparedFrame, FramesOutOfOrderOrOfAnotherSizeAreRefused) {
    TempDir dir;
    const std::vector<HostFrame> frames = MakeAnimation(kWidth, kHeight, 4, 0);
    Kestrove::FrameEncoder encoder(kWidth, kHeight, 4, 30.0, true);
    Kestrove::FrameEncoder other(kWidth + 1, kHeight, 4, 30.0, true);
    Kestrove::PreparedFrame first, second, wrongSize;
    ASSERT_TRUE(encoder.Prepare(frames[0].Data(), frames[0].stride, nullptr, 0, 0, first));
    ASSERT_TRUE(
        encoder.Prepare(frames[1].Data(), frames[1].stride, frames[0].Data(), frames[0].stride, 1, second));
    const std::vector<uint8_t> wider((kWidth + 1) * kHeight * 4, 0x40);
    ASSERT_TRUE(other.Prepare(wider.data(), (kWidth + 1) * 4, nullptr, 0, 0, wrongSize));
    EXPECT_FALSE(encoder.Prepare(frames[0].Data(), 4, nullptr, 0, 0, first)) << "a short stride";
    EXPECT_FALSE(encoder.Prepare(nullptr, frames[0].stride, nullptr, 0, 0, first));
    EXPECT_FALSE(encoder.Prepare(frames[0].Data(), frames[0].stride, nullptr, 0, -1, first));
    EXPECT_EQ(first.Number(), 0);

    const std::string path = dir.File("order.gif");
    Kestrove::Writer writer(path.c_str(), kWidth, kHeight, 4, 30.0, true, 0);
    EXPECT_FALSE(writer.WritePreparedFrame(second)) << "frame 1 before frame 0";
    EXPECT_FALSE(writer.WritePreparedFrame(wrongSize));
    EXPECT_FALSE(writer.WritePreparedFrame(Kestrove::PreparedFrame()));
    EXPECT_FALSE(writer.WasError());
    EXPECT_TRUE(writer.WritePreparedFrame(first));
    EXPECT_FALSE(writer.WritePreparedFrame(first)) << "frame 0 twice";
    EXPECT_TRUE(writer.WritePreparedFrame(second));
    writer.Finalize();
    EXPECT_FALSE(writer.WasError());
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.frames.size(), 2u);
}

// Refused arguments, among them sizes whose row bytes overflow an int: Prepare refuses every
// frame without working anything out from them (the sanitizer build stops on an overflow).
// A hold counts its frames of the clock: the frame prepared next takes the number after it, and
// its delay continues the running totals.
TEST(PreparedFrame, AFrameAfterAHoldIsNumberedAfterIt) {
    TempDir dir;
    const std::vector<HostFrame> frames = MakeAnimation(kWidth, kHeight, 4, 0);
    Kestrove::FrameEncoder encoder(kWidth, kHeight, 4, 30.0, true);
    Kestrove::PreparedFrame first, after;
    ASSERT_TRUE(encoder.Prepare(frames[0].Data(), frames[0].stride, nullptr, 0, 0, first));
    ASSERT_TRUE(encoder.Prepare(frames[1].Data(), frames[1].stride, frames[0].Data(), frames[0].stride, 11, after));
    const std::string path = dir.File("held.gif");
    {
        Kestrove::Writer writer(path.c_str(), kWidth, kHeight, 4, 30.0, true, 0);
        ASSERT_TRUE(writer.WritePreparedFrame(first));
        ASSERT_TRUE(writer.HoldLastFrame(10));
        ASSERT_TRUE(writer.WritePreparedFrame(after));
        writer.Finalize();
        EXPECT_FALSE(writer.WasError());
    }
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_EQ(gif.frames[0].delay, 3);
    EXPECT_EQ(gif.frames[1].delay, 33) << "frames 1 to 10 held: 36 - 3";
    EXPECT_EQ(gif.frames[2].delay, 4) << "frame 11: 40 - 36";
    EXPECT_TRUE(gif.frames[1].canvas == gif.frames[0].canvas);
}

TEST(PreparedFrame, ArgumentsTheWriterRefusesLeaveTheEncoderUnusable) {
    struct Case {
        int width, height, bytesPerPixel;
    };
    const Case cases[] = {{0, 10, 4}, {65535, 1, 65536}, {2, 1, INT_MAX}, {65536, 1, 4}, {10, 10, 2}};
    const std::vector<uint8_t> pixels(64, 0);
    for (const Case& c : cases) {
        Kestrove::FrameEncoder encoder(c.width, c.height, c.bytesPerPixel, 30.0, true);
        EXPECT_TRUE(encoder.WasError()) << c.width << "x" << c.height << "x" << c.bytesPerPixel;
        Kestrove::PreparedFrame out;
        EXPECT_FALSE(encoder.Prepare(pixels.data(), 0, nullptr, 0, 0, out));
        EXPECT_FALSE(encoder.Prepare(pixels.data(), INT_MAX, pixels.data(), INT_MAX, 1, out));
        EXPECT_FALSE(encoder.LearnPalette(pixels.data(), INT_MAX));
        EXPECT_EQ(out.Number(), -1);
    }
}

// A failed write of a prepared frame fails it, and everything after it, as for WriteFrame.
TEST(PreparedFrame, AFailedWriteFailsTheFrameAndTheWriter) {
    constexpr int kSide = 1024;  // each noisy frame's blocks exceed the output buffer
    HostFrame noisy(kSide, kSide, 4);
    uint32_t seed = 7;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            seed = seed * 1103515245u + 12345u;
            noisy.Set(x, y, RGB{uint8_t(seed >> 24), uint8_t(seed >> 16), uint8_t(seed >> 8)});
        }
    Kestrove::FrameEncoder encoder(kSide, kSide, 4, 30.0, true);
    Kestrove::PreparedFrame frame;
    ASSERT_TRUE(encoder.Prepare(noisy.Data(), noisy.stride, nullptr, 0, 0, frame));
    ASSERT_GT(frame.Size(), size_t{1} << 20);
    Kestrove::Writer writer("/dev/full", kSide, kSide, 4, 30.0, true, 0);
    if (writer.WasError()) GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE(writer.WritePreparedFrame(frame));
    EXPECT_TRUE(writer.WasError());
    writer.Finalize();
    EXPECT_TRUE(writer.WasError());
}

}  // namespace

// The frame after a change held back in part is held in turn on the writer alone as on the
// host's PixelHold, with a sprite besides or in a fade, with and without shown transparency.
TEST(PreparedFrame, TheFrameAfterAHeldChangeGivesTheSameBytes) {
    for (const bool fade : {false, true}) {
        for (const bool shown : {false, true}) {
            const Animation a{HeldChangeThen(fade, 3), 3};  // no full blank frame
            const Settings s{true, true, true, true, true, 1.0, shown, 50};
            TempDir dir;
            const std::vector<uint8_t> expected = WrittenFrameByFrame(dir, s, a, 3);
            ASSERT_TRUE(DecodeGif(dir.File("whole.gif")).ok) << Describe(s, 3);
            EXPECT_TRUE(WrittenFromPreparedFrames(dir, s, a, 3) == expected)
                << Describe(s, 3) << " fade " << fade;
        }
    }
}

// The quality changed between frames (as the tool's --max-size does between two qualities): a
// host that sets it on its PixelHold, its encoders and its writer for each frame gets the bytes
// the writer writes alone. Frames at 100 in between keep the hold's frame before up to date.
TEST(PreparedFrame, AQualityChangedBetweenFramesGivesTheSameBytes) {
    const std::vector<HostFrame> zoom = SlowZoom(160, 120, 3, 8, 0.02);
    const struct {
        const char* name;
        int qualities[8];
    } cases[] = {
        {"97, then 98", {97, 97, 97, 97, 98, 98, 98, 98}},
        {"50, then 90", {50, 50, 50, 90, 90, 90, 90, 90}},
        {"90, then 30", {90, 90, 30, 30, 30, 30, 30, 30}},
        {"50, then 20: palettes of fewer colours", {50, 50, 50, 20, 20, 20, 20, 20}},
        {"90, 100 for two frames, 90 again", {90, 90, 90, 100, 100, 90, 90, 90}},
    };
    for (const auto& c : cases) {
        const auto settingsOf = [&c](size_t frame) {
            return Settings{true, true, true, true, true, 1.0, true, c.qualities[frame]};
        };
        TempDir dir;
        const auto writeAlone = [&](const std::string& name, bool changing) {
            Kestrove::Writer writer(dir.File(name).c_str(), 160, 120, 3, 30.0, true, 0);
            for (size_t i = 0; i < zoom.size(); ++i) {
                Apply(writer, settingsOf(changing ? i : 0));
                EXPECT_TRUE(writer.WriteFrame(zoom[i].Data(), zoom[i].stride));
            }
            writer.Finalize();
        };
        writeAlone("whole.gif", true);
        writeAlone("unchanged.gif", false);
        ASSERT_TRUE(DecodeGif(dir.File("whole.gif")).ok) << c.name;
        EXPECT_FALSE(ReadFileBytes(dir.File("whole.gif")) == ReadFileBytes(dir.File("unchanged.gif")))
            << c.name << ": the change must show in the file";
        std::vector<HostFrame> held = zoom;
        Kestrove::PixelHold hold(160, 120, 3, c.qualities[0]);
        std::vector<Kestrove::HeldPalette> palettes(held.size());
        for (size_t i = 0; i < held.size(); ++i) {
            hold.SetQuality(c.qualities[i]);
            ASSERT_TRUE(Hold(hold, held[i], settingsOf(i), palettes[i]));
        }
        EXPECT_TRUE(PreparedInTurns(dir, held, palettes, settingsOf) == ReadFileBytes(dir.File("whole.gif")))
            << c.name;
    }
}
