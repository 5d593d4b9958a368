// The kestrove tool end to end, through the built binary.

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <spng.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

struct Result {
    int status;
    std::string err;
};

std::string Slurp(const std::string& path) {
    const std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

// Runs the tool with the arguments (already shell-quoted where needed), stdin from a file.
Result RunTool(const TempDir& dir, const std::string& args, const std::string& stdinPath = "/dev/null") {
    const std::string err = dir.File("stderr.txt");
    const std::string command = std::string(KESTROVE_TOOL_PATH) + " " + args + " < " + stdinPath +
                                " > /dev/null 2> " + err;
    const int raw = std::system(command.c_str());
    return Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(err)};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

const RGB kColors[] = {{200, 30, 40}, {20, 40, 220}, {240, 240, 240}, {10, 10, 10}};

RGB ColorAt(int x, int y, int k) { return kColors[(x / 2 + y + k) % 4]; }

// A PNG of the test picture in the given colour type and bit depth.
std::vector<uint8_t> MakePng(int width, int height, int k, int colorType, int bitDepth) {
    std::vector<uint8_t> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const RGB c = ColorAt(x, y, k);
            const uint8_t grey = c.g;
            auto put = [&](uint8_t v) {
                pixels.push_back(v);
                if (bitDepth == 16) pixels.push_back(v);
            };
            switch (colorType) {
                case SPNG_COLOR_TYPE_GRAYSCALE: put(grey); break;
                case SPNG_COLOR_TYPE_INDEXED: pixels.push_back(uint8_t((x / 2 + y + k) % 4)); break;
                case SPNG_COLOR_TYPE_TRUECOLOR: put(c.r), put(c.g), put(c.b); break;
                default: put(c.r), put(c.g), put(c.b), put(255); break;
            }
        }
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = static_cast<uint8_t>(bitDepth);
    ihdr.color_type = static_cast<uint8_t>(colorType);
    spng_set_ihdr(ctx, &ihdr);
    if (colorType == SPNG_COLOR_TYPE_INDEXED) {
        spng_plte plte{};
        plte.n_entries = 4;
        for (int i = 0; i < 4; ++i) plte.entries[i] = spng_plte_entry{kColors[i].r, kColors[i].g, kColors[i].b, 0};
        spng_set_plte(ctx, &plte);
    }
    EXPECT_EQ(spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    size_t size = 0;
    int error = 0;
    uint8_t* png = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
    std::vector<uint8_t> result(png, png + size);
    std::free(png);
    spng_ctx_free(ctx);
    return result;
}

RGB Expected(int x, int y, int k, int colorType) {
    const RGB c = ColorAt(x, y, k);
    return colorType == SPNG_COLOR_TYPE_GRAYSCALE ? RGB{c.g, c.g, c.g} : c;
}

void ExpectFramesMatch(const DecodedGif& gif, int width, int height, int frames,
                       RGB (*expected)(int, int, int, int), int colorType) {
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), static_cast<size_t>(frames));
    for (int k = 0; k < frames; ++k)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                ASSERT_LE(ChannelDistance(gif.frames[k].canvas[y * width + x], expected(x, y, k, colorType)), 4)
                    << "frame " << k << " pixel " << x << "," << y;
}

} // namespace

TEST(Cli, DemoWritesAnAnimation) {
    TempDir dir;
    const Result r = RunTool(dir, "demo -q -o " + dir.File("demo.gif"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "quiet";
    const DecodedGif gif = DecodeGif(dir.File("demo.gif"));
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.frames.size(), 60u);
    EXPECT_EQ(gif.loopCount, 0);
    for (const DecodedFrame& f : gif.frames) EXPECT_EQ(f.delay, 5) << "20 frames per second";
}

TEST(Cli, PngSequencesInEveryColourType) {
    struct Case {
        const char* name;
        int colorType, bitDepth;
    };
    const Case cases[] = {{"rgb", SPNG_COLOR_TYPE_TRUECOLOR, 8},      {"rgba", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8},
                          {"grey", SPNG_COLOR_TYPE_GRAYSCALE, 8},      {"palette", SPNG_COLOR_TYPE_INDEXED, 8},
                          {"rgb16", SPNG_COLOR_TYPE_TRUECOLOR, 16},    {"rgba16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16}};
    for (const Case& c : cases) {
        TempDir dir;
        std::string args = "encode -q --no-dither --fps 25 -o " + dir.File("out.gif");
        for (int k = 0; k < 3; ++k) {
            const std::string png = dir.File("f" + std::to_string(k) + ".png");
            WriteFile(png, MakePng(9, 6, k, c.colorType, c.bitDepth));
            args += " " + png;
        }
        const Result r = RunTool(dir, args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ExpectFramesMatch(gif, 9, 6, 3, Expected, c.colorType);
        EXPECT_EQ(gif.frames[0].delay, 4) << c.name;
    }
}

TEST(Cli, RawFramesOnStandardInputInEveryPixelOrder) {
    struct Case {
        const char* format;
        int bpp;
        bool rgbOrder;
    };
    const Case cases[] = {{"bgra", 4, false}, {"bgr24", 3, false}, {"rgba", 4, true}, {"rgb24", 3, true}};
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<uint8_t> stream;
        for (int k = 0; k < 3; ++k)
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 9; ++x) {
                    const RGB p = ColorAt(x, y, k);
                    const uint8_t first = c.rgbOrder ? p.r : p.b, last = c.rgbOrder ? p.b : p.r;
                    stream.insert(stream.end(), {first, p.g, last});
                    if (c.bpp == 4) stream.push_back(0x77);
                }
        WriteFile(dir.File("in.raw"), stream);
        const Result r = RunTool(dir, std::string("encode -q --no-dither --raw 9x6 --pix-fmt ") + c.format +
                                          " -o " + dir.File("out.gif") + " -",
                                 dir.File("in.raw"));
        ASSERT_EQ(r.status, 0) << c.format << ": " << r.err;
        ExpectFramesMatch(DecodeGif(dir.File("out.gif")), 9, 6, 3, Expected, SPNG_COLOR_TYPE_TRUECOLOR);
    }
}

// --high-fidelity reaches the writer: a frame of a few colours off the quantizer's grid comes
// back exactly, in a table of 4 entries, where the default shifts the colours.
TEST(Cli, HighFidelityWritesExactColours) {
    TempDir dir;
    std::vector<uint8_t> stream;
    const RGB colours[] = {{229, 233, 240}, {13, 17, 21}, {201, 99, 47}};
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) {
            const RGB p = colours[(x + y) % 3];
            stream.insert(stream.end(), {p.b, p.g, p.r});
        }
    WriteFile(dir.File("in.raw"), stream);
    for (const bool faithful : {false, true}) {
        const Result r = RunTool(dir, std::string("encode -q --raw 9x6 --pix-fmt bgr24 ") +
                                          (faithful ? "--high-fidelity " : "") + "-o " + dir.File("out.gif") +
                                          " " + dir.File("in.raw"));
        ASSERT_EQ(r.status, 0) << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok);
        int worst = 0;
        for (int i = 0; i < 54; ++i) worst = std::max(worst, ChannelDistance(gif.frames[0].canvas[i], colours[(i % 9 + i / 9) % 3]));
        if (faithful) {
            EXPECT_EQ(worst, 0);
            EXPECT_EQ(gif.frames[0].colorCount, 4);
        } else {
            EXPECT_GT(worst, 0);
        }
    }
}

TEST(Cli, ScalingHalvesByAreaAveraging) {
    TempDir dir;
    std::vector<uint8_t> stream;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) {
            const uint8_t v = ((x + y) % 2) ? 200 : 100;  // a checkerboard averages to 150
            stream.insert(stream.end(), {v, v, v});
        }
    WriteFile(dir.File("in.raw"), stream);
    const Result r = RunTool(dir, "encode -q --no-dither --raw 12x8 --pix-fmt bgr24 --width 6 -o " +
                                      dir.File("out.gif") + " " + dir.File("in.raw"));
    ASSERT_EQ(r.status, 0) << r.err;
    const DecodedGif gif = DecodeGif(dir.File("out.gif"));
    ASSERT_TRUE(gif.ok);
    EXPECT_EQ(gif.width, 6);
    EXPECT_EQ(gif.height, 4) << "the height follows the aspect ratio";
    for (const RGB& c : gif.frames[0].canvas) EXPECT_LE(ChannelDistance(c, RGB{150, 150, 150}), 4);
}

TEST(Cli, BadInputGivesOneClearErrorAndNoOutput) {
    TempDir dir;
    WriteFile(dir.File("a.png"), MakePng(9, 6, 0, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    WriteFile(dir.File("b.png"), MakePng(8, 6, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    WriteFile(dir.File("text.png"), std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
    WriteFile(dir.File("short.raw"), std::vector<uint8_t>(9 * 6 * 3 + 5, 1));
    const std::string out = dir.File("out.gif");
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"encode -o " + out + " " + dir.File("missing.png"), 1, "missing.png: cannot open"},
        {"encode -o " + out + " " + dir.File("text.png"), 1, "text.png: not a readable PNG"},
        {"encode -o " + out + " " + dir.File("a.png") + " " + dir.File("b.png"), 1,
         "b.png: the frame is 8x6 but the first frame is 9x6"},
        {"encode --raw 9x6 --pix-fmt bgr24 -o " + out + " " + dir.File("short.raw"), 1,
         "frame 2 is cut short: 5 of 162 bytes arrived"},
        {"encode --raw 0x6 -o " + out + " -", 2, "--raw takes a size"},
        {"encode --raw 9x6x -o " + out + " -", 2, "--raw takes a size"},
        {"encode --raw 70000x6 -o " + out + " -", 2, "--raw takes a size"},
        {"encode --fps 0 -o " + out + " " + dir.File("a.png"), 2, "--fps"},
        {"encode --loop -1 -o " + out + " " + dir.File("a.png"), 2, "--loop"},
        {"encode --pix-fmt yuv -o " + out + " -", 2, "--pix-fmt"},
        {"encode -o " + out, 2, "no input frames"},
        {"encode " + dir.File("a.png"), 2, "--output"},
        {"encode -o " + dir.File("nodir/out.gif") + " " + dir.File("a.png"), 1, "nodir/out.gif: cannot write"},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            EXPECT_EQ(entry.path().string().find(".partial-"), std::string::npos) << "left behind";
        }
    }
}

TEST(Cli, ExistingOutputSurvivesAFailedRun) {
    TempDir dir;
    const std::string out = dir.File("keep.gif");
    WriteFile(out, std::vector<uint8_t>{'o', 'l', 'd'});
    WriteFile(dir.File("a.png"), MakePng(9, 6, 0, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    WriteFile(dir.File("bad.png"), std::vector<uint8_t>(40, 0));
    const Result r = RunTool(dir, "encode -o " + out + " " + dir.File("a.png") + " " + dir.File("bad.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Slurp(out), "old");
    ASSERT_EQ(RunTool(dir, "encode -q -o " + out + " " + dir.File("a.png")).status, 0);
    EXPECT_TRUE(DecodeGif(out).ok) << "a successful run replaces it";
}

TEST(Cli, WarnsAboveFiftyFramesPerSecond) {
    TempDir dir;
    WriteFile(dir.File("a.png"), MakePng(9, 6, 0, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    const Result r = RunTool(dir, "encode --fps 60 -o " + dir.File("o.gif") + " " + dir.File("a.png"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
    const Result quiet = RunTool(dir, "encode -q --fps 60 -o " + dir.File("o.gif") + " " + dir.File("a.png"));
    EXPECT_EQ(quiet.err, "");
}

TEST(Cli, DamagedPngsAndRawStreamsCutAtEveryByte) {
    TempDir dir;
    const std::vector<uint8_t> good = MakePng(9, 6, 0, SPNG_COLOR_TYPE_TRUECOLOR, 8);
    std::vector<std::vector<uint8_t>> damaged;
    damaged.emplace_back(good.begin(), good.begin() + good.size() / 2);  // truncated
    std::vector<uint8_t> badCrc = good;
    badCrc[29] ^= 0xFF;  // the IHDR chunk's CRC
    damaged.push_back(badCrc);
    std::vector<uint8_t> huge = good;
    huge[16] = 0x7F;  // width 2^31 - ish in the header
    damaged.push_back(huge);
    for (size_t i = 0; i < damaged.size(); ++i) {
        const std::string png = dir.File("d" + std::to_string(i) + ".png");
        WriteFile(png, damaged[i]);
        const Result r = RunTool(dir, "encode -o " + dir.File("o.gif") + " " + png);
        EXPECT_EQ(r.status, 1) << i << ": " << r.err;
        EXPECT_NE(r.err.find("not a readable PNG"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("o.gif")));
    }
    const int frameBytes = 4 * 3 * 3;
    std::vector<uint8_t> stream(2 * frameBytes, 9);
    for (int cut = 1; cut < frameBytes; ++cut) {
        WriteFile(dir.File("cut.raw"), std::vector<uint8_t>(stream.begin(), stream.begin() + frameBytes + cut));
        const Result r = RunTool(dir, "encode --raw 4x3 --pix-fmt bgr24 -o " + dir.File("o.gif") + " -",
                                 dir.File("cut.raw"));
        EXPECT_EQ(r.status, 1) << cut;
        EXPECT_NE(r.err.find("frame 2 is cut short: " + std::to_string(cut) + " of 36 bytes"), std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("o.gif")));
    }
}

TEST(Cli, ProgressAndSummaryOnlyWhenAskedOffATerminal) {
    TempDir dir;
    const Result silent = RunTool(dir, "demo -o " + dir.File("a.gif"));
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.err, "") << "standard error is a file here, not a terminal";
    const Result shown = RunTool(dir, "demo --progress -o " + dir.File("b.gif"));
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.err.find("60/60 frames"), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("b.gif: 60 frames, "), std::string::npos) << shown.err;
    EXPECT_EQ(shown.err.find('\033'), std::string::npos) << "no terminal escapes in a log";
}
