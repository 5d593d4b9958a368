// Guards the exact bytes written for a fixed set of frames and settings, so that work on
// speed cannot change the output unnoticed. The hashes were recorded once the decoder and
// byte-exact tests had shown these outputs right; a deliberate change of output updates them.

#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <string>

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
