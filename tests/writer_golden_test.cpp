// Guards the exact bytes written for a fixed set of frames and settings, so that work on
// speed cannot change the output unnoticed. The hashes were recorded once the decoder and
// byte-exact tests had shown these outputs right; a deliberate change of output updates them.

#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

HostFrame Gradient(int width, int height, int bpp, int k) {
    HostFrame f(width, height, bpp, 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            f.Set(x, y,
                  RGB{uint8_t(x * 255 / width), uint8_t((y * 255 / height + k * 16) & 255),
                      uint8_t((x * y + k * 40) & 255)});
    for (int y = k; y < k + 6 && y < height; ++y)
        for (int x = 2 * k; x < 2 * k + 9 && x < width; ++x) f.Set(x, y, RGB{250, 250, 10});
    return f;
}

// A still picture in which only a small block changes from frame to frame, so that the
// changed rectangle is a small part of the frame.
HostFrame Typing(int width, int height, int bpp, int k) {
    HostFrame f = Gradient(width, height, bpp, 0);
    for (int x = 5; x < 5 + 3 * k && x < width; ++x)
        for (int y = 20; y < 24; ++y) f.Set(x, y, RGB{20, 20, uint8_t(30 + 20 * k)});
    return f;
}

}  // namespace

TEST(WriterGolden, LocalChangesDoNotChangeTheBytes) {
    struct Case {
        const char* name;
        bool dither;
        uint64_t hash;
    };
    const Case cases[] = {{"typing dithered", true, 15163108863960516926ull},
                          {"typing plain", false, 15638240873425114974ull}};
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("t.gif");
        {
            Kestrove::Writer writer(path.c_str(), 61, 37, 4, 24.0, true, 0);
            writer.SetUseDithering(c.dither);
            for (int k = 0; k < 6; ++k) {
                const HostFrame f = Typing(61, 37, 4, k);
                ASSERT_TRUE(writer.WriteFrame(f.Data(), f.stride));
            }
        }
        EXPECT_EQ(Fnv1a(ReadFileBytes(path)), c.hash) << c.name;
    }
}

TEST(WriterGolden, OutputBytesDoNotChange) {
    struct Case {
        const char* name;
        int bpp;
        bool delta, dither, dynamicPalette, skip;
        double factor;
        uint64_t hash;
    };
    const Case cases[] = {
        {"defaults 4 bytes", 4, true, true, true, true, 1.0, 0xbd5baae794cbe92aull},
        {"defaults 3 bytes", 3, true, true, true, true, 1.0, 0xbd5baae794cbe92aull},
        {"plain", 4, true, false, true, true, 1.0, 0xc6917abaaf5c5124ull},
        {"global palette", 3, true, true, false, true, 1.0, 0x59c30b477693672full},
        {"no delta", 4, false, true, true, true, 1.0, 0x4efcb2822be981ffull},
        {"no skip", 4, true, true, true, false, 1.0, 0x766c48533e154150ull},
        {"strong dither", 3, true, true, true, true, 3.5, 0x6b9da25032c4ca9bull},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("g.gif");
        {
            Kestrove::Writer writer(path.c_str(), 61, 37, c.bpp, 24.0, c.skip, 0);
            writer.SetUseDeltaFrames(c.delta);
            writer.SetUseDithering(c.dither);
            writer.SetUseDynamicPalette(c.dynamicPalette);
            writer.SetDitheringFactor(c.factor);
            for (int k = 0; k < 6; ++k) {
                const HostFrame f = Gradient(61, 37, c.bpp, k == 3 ? 2 : k);
                ASSERT_TRUE(writer.WriteFrame(f.Data(), f.stride));
            }
        }
        const uint64_t hash = Fnv1a(ReadFileBytes(path));
        EXPECT_EQ(hash, c.hash) << c.name;
    }
}

namespace {

// 8192 colours packed into a hundred or so cells, each covering 32 pixels: a photograph refined
// colour by colour, where the palette trades a little distortion for a shorter file.
HostFrame Packed(int shift) {
    HostFrame f(512, 512, 3);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const int nth = (y * 512 + x + shift) % 8192;
            f.Set(x, y, RGB{uint8_t(64 + nth % 32), uint8_t(96 + nth / 32 % 32), uint8_t(100 + nth / 1024)});
        }
    return f;
}

// The largest channel error of any shown pixel, and whether every frame shows its source exactly.
struct Fidelity {
    int worst = 0;
    double mean = 0;
};

Fidelity Judge(const DecodedGif& gif, const std::vector<HostFrame>& frames) {
    Fidelity f;
    uint64_t total = 0, count = 0;
    for (size_t k = 0; k < frames.size(); ++k)
        for (int y = 0; y < frames[k].height; ++y)
            for (int x = 0; x < frames[k].width; ++x) {
                const int d = ChannelDistance(gif.frames[k].canvas[static_cast<size_t>(y) * gif.width + x],
                                              frames[k].At(x, y));
                f.worst = std::max(f.worst, d);
                total += static_cast<uint64_t>(d);
                ++count;
            }
    f.mean = count > 0 ? static_cast<double>(total) / count : 0;
    return f;
}

// The frames written with the settings, decoded by the independent decoder; the file's bytes in
// bytes.
DecodedGif WriteAndDecode(const std::vector<HostFrame>& frames, bool highFidelity, bool dither,
                          std::vector<uint8_t>& bytes) {
    TempDir dir;
    const std::string path = dir.File("h.gif");
    {
        Kestrove::Writer writer(path.c_str(), frames[0].width, frames[0].height, 3, 24.0, true, 0);
        writer.SetUseHighFidelity(highFidelity);
        writer.SetUseDithering(dither);
        for (const HostFrame& f : frames) EXPECT_TRUE(writer.WriteFrame(f.Data(), f.stride));
    }
    bytes = ReadFileBytes(path);
    return DecodeGif(path);
}

}  // namespace

// High fidelity, each of its ways to a palette, dithered and plain: a frame of at most 255
// colours written exactly; a gradient's cut refined over its colours; noise of distinct colours
// refined over its cells; 8192 colours of 32 pixels each with the rate trade. Each output is first
// judged by the independent decoder (the typed frames exact; every picture closer to its source
// than the default mapping's, within a bound on any pixel), then its bytes are held to what was
// recorded.
TEST(WriterGolden, HighFidelityBytesDoNotChange) {
    struct Case {
        const char* name;
        bool dither;
        int worst;  // the largest channel error the decoder may see
        uint64_t hash;
    };
    const Case cases[] = {
        {"exact and refined over colours, dithered", true, 40, 0xdbad618125a3eb0dull},
        {"exact and refined over colours, plain", false, 40, 0xa582447ed93b8508ull},
        {"refined over cells, dithered", true, 48, 0x8ff96ea098b7a9eeull},
        {"refined over cells, plain", false, 48, 0x7901675ba4d1b05full},
        {"rate trade, dithered", true, 4, 0x1fd6585b0c88f376ull},
        {"rate trade, plain", false, 4, 0x1fd6585b0c88f376ull},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::vector<HostFrame> frames;
        for (int k = 0; k < 4; ++k) {
            if (i < 2) {
                frames.push_back(Typing(61, 37, 3, k));
            } else if (i < 4) {
                frames.push_back(Noise(128, 96, 7 + static_cast<uint32_t>(k)));
            } else {
                frames.push_back(Packed(k * 97));
            }
        }
        std::vector<uint8_t> bytes, defaultBytes;
        const DecodedGif gif = WriteAndDecode(frames, true, c.dither, bytes);
        const DecodedGif byDefault = WriteAndDecode(frames, false, c.dither, defaultBytes);
        ASSERT_TRUE(gif.ok && byDefault.ok) << c.name << ": " << gif.error << byDefault.error;
        ASSERT_EQ(gif.frames.size(), frames.size()) << c.name;
        const Fidelity seen = Judge(gif, frames);
        EXPECT_LE(seen.worst, c.worst) << c.name;
        EXPECT_LT(seen.mean, Judge(byDefault, frames).mean) << c.name << ": no closer than the default";
        if (i < 2) {
            // After the gradient, only the typed block changes: few colours, written exactly.
            for (size_t k = 1; k < frames.size(); ++k) {
                EXPECT_LE(gif.frames[k].colorCount, 8) << c.name << " frame " << k;
                const DecodedGif& g = gif;
                for (int y = 20; y < 24; ++y)
                    for (int x = 5; x < 5 + 3 * static_cast<int>(k); ++x)
                        EXPECT_EQ(g.frames[k].canvas[static_cast<size_t>(y) * g.width + x], frames[k].At(x, y))
                            << c.name << " frame " << k;
            }
        }
        EXPECT_EQ(Fnv1a(bytes), c.hash) << c.name;
    }
}
