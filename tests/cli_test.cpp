// The kestrove tool end to end, through the built binary.

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"
#include "support/ToolRun.h"

#include <gtest/gtest.h>

#include <spng.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace KestroveTest;

namespace {

// Runs the tool with the arguments (already shell-quoted where needed), stdin from a file.
Result RunTool(const TempDir& dir, const std::string& args, const std::string& stdinPath = "/dev/null") {
    const std::string err = dir.File("stderr.txt");
    const std::string command =
        std::string(KESTROVE_TOOL_PATH) + " " + args + " < " + stdinPath + " > /dev/null 2> " + err;
    const int raw = std::system(command.c_str());
    return Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(err)};
}

const RGB kColors[] = {{200, 30, 40}, {20, 40, 220}, {240, 240, 240}, {10, 10, 10}};

RGB ColorAt(int x, int y, int k) { return kColors[(x / 2 + y + k) % 4]; }

// The pixels (rows packed, in the colour type's channel order) encoded as a PNG; indexed
// images get the test colours as their palette.
std::vector<uint8_t> EncodePng(int width, int height, int colorType, int bitDepth,
                               std::vector<uint8_t> pixels) {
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
        for (int i = 0; i < 4; ++i)
            plte.entries[i] = spng_plte_entry{kColors[i].r, kColors[i].g, kColors[i].b, 0};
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
    return EncodePng(width, height, colorType, bitDepth, pixels);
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
                ASSERT_LE(ChannelDistance(gif.frames[k].canvas[y * width + x], expected(x, y, k, colorType)),
                          4)
                    << "frame " << k << " pixel " << x << "," << y;
}

}  // namespace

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

// The tool writes no closing comment unless one is given (the looping block's blank comment
// aside), as other GIF tools write none.
TEST(Cli, AClosingCommentOnlyWhenAsked) {
    TempDir dir;
    const std::string blank(29, ' ');
    const struct {
        const char* options;
        std::vector<std::string> comments;
    } cases[] = {{"", {blank}},
                 {"--comment 'made here'", {blank, "made here"}},
                 {"--no-comment", {blank}},
                 {"--comment x --no-comment", {blank}}};
    for (const auto& c : cases) {
        const Result r = RunShell(dir, std::string("$K demo -q ") + c.options + " -o d.gif");
        ASSERT_EQ(r.status, 0) << c.options << "\n" << r.err;
        const DecodedGif gif = DecodeGif(dir.File("d.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.comments, c.comments) << c.options;
    }
}

TEST(Cli, PngSequencesInEveryColourType) {
    struct Case {
        const char* name;
        int colorType, bitDepth;
    };
    const Case cases[] = {
        {"rgb", SPNG_COLOR_TYPE_TRUECOLOR, 8},    {"rgba", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8},
        {"grey", SPNG_COLOR_TYPE_GRAYSCALE, 8},   {"palette", SPNG_COLOR_TYPE_INDEXED, 8},
        {"rgb16", SPNG_COLOR_TYPE_TRUECOLOR, 16}, {"rgba16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16}};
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
        const Result r = RunTool(dir,
                                 std::string("encode -q --no-dither --raw 9x6 --pix-fmt ") + c.format +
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
    // High fidelity is the tool's default; --fast takes the library's default mapping.
    for (const char* mode : {"--fast", "", "--high-fidelity"}) {
        const bool faithful = std::string(mode) != "--fast";
        const Result r = RunTool(dir, std::string("encode -q --raw 9x6 --pix-fmt bgr24 ") + mode + " -o " +
                                          dir.File("out.gif") + " " + dir.File("in.raw"));
        ASSERT_EQ(r.status, 0) << mode << "\n" << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok);
        int worst = 0;
        for (int i = 0; i < 54; ++i)
            worst = std::max(worst, ChannelDistance(gif.frames[0].canvas[i], colours[(i % 9 + i / 9) % 3]));
        if (faithful) {
            EXPECT_EQ(worst, 0) << mode;
            EXPECT_EQ(gif.frames[0].colorCount, 4) << mode;
        } else {
            EXPECT_GT(worst, 0) << mode;
        }
    }
    const Result both = RunTool(
        dir, "encode --fast --high-fidelity --raw 9x6 -o " + dir.File("both.gif") + " " + dir.File("in.raw"));
    EXPECT_EQ(both.status, 2) << both.err;
    EXPECT_NE(both.err.find("--fast"), std::string::npos) << both.err;
}

// --crop takes a part of every frame, before any scaling, written as ImageMagick or ffmpeg write
// it (W:H alone centred); a part that reaches outside the frame, or no geometry, is refused.
TEST(Cli, CropTakesAPartOfEveryFrame) {
    TempDir dir;
    for (int k = 0; k < 2; ++k)
        WriteFile(dir.File("f" + std::to_string(k) + ".png"), MakePng(9, 6, k, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    const struct {
        const char* crop;
        int width, height, x, y;
    } parts[] = {{"4x3+2+1", 4, 3, 2, 1}, {"4:3:5:3", 4, 3, 5, 3}, {"5:2", 5, 2, 2, 2},
                 {"9x6", 9, 6, 0, 0},     {"1x1+8+5", 1, 1, 8, 5}};
    for (const auto& p : parts) {
        const Result r = RunShell(dir, std::string("$K encode -q --high-fidelity --crop ") + p.crop +
                                           " -o out.gif f0.png f1.png");
        ASSERT_EQ(r.status, 0) << p.crop << "\n" << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.width, p.width) << p.crop;
        ASSERT_EQ(gif.height, p.height) << p.crop;
        ASSERT_EQ(gif.frames.size(), 2u);
        for (int k = 0; k < 2; ++k)
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x)
                    ASSERT_EQ(gif.frames[k].canvas[static_cast<size_t>(y) * p.width + x], ColorAt(x + p.x, y + p.y, k))
                        << p.crop << " frame " << k << " pixel " << x << "," << y;
    }
    const Result scaled = RunShell(dir, "$K encode -q --crop 8x6+1+0 --width 4 -o out.gif f0.png");
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    const DecodedGif gif = DecodeGif(dir.File("out.gif"));
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, 4) << "the crop, then the scale";
    EXPECT_EQ(gif.height, 3);
    const struct {
        const char* line;
        const char* message;
    } refused[] = {
        {"$K encode --crop 4x3+6+0 -o out.gif f0.png", "--crop 4x3+6+0 reaches outside the 9x6 frame"},
        {"$K encode --crop 10:6 -o out.gif f0.png", "reaches outside the 9x6 frame"},
        {"$K encode --raw 9x6 --crop 2x2+8+0 -o out.gif - < /dev/null", "--crop 2x2+8+0 reaches outside the 9x6 frame"},
        {"$K encode --crop 0x3+0+0 -o out.gif f0.png", "--crop takes WxH+X+Y"},
        {"$K encode --crop 4x3+1 -o out.gif f0.png", "--crop takes WxH+X+Y"},
        {"$K encode --crop big -o out.gif f0.png", "--crop takes WxH+X+Y"},
    };
    for (const auto& c : refused) {
        std::filesystem::remove(dir.File("out.gif"));
        const Result r = RunShell(dir, c.line);
        EXPECT_EQ(r.status, 2) << c.line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.gif"))) << c.line;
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
        {"encode -o " + out + " " + dir.File("text.png"), 1, "text.png: neither a PNG nor a video"},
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
        {"encode -o " + dir.File("nodir/out.gif") + " " + dir.File("a.png"), 1,
         "nodir/out.gif: cannot write"},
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
        WriteFile(dir.File("cut.raw"),
                  std::vector<uint8_t>(stream.begin(), stream.begin() + frameBytes + cut));
        const Result r = RunTool(dir, "encode --raw 4x3 --pix-fmt bgr24 -o " + dir.File("o.gif") + " -",
                                 dir.File("cut.raw"));
        EXPECT_EQ(r.status, 1) << cut;
        EXPECT_NE(r.err.find("frame 2 is cut short: " + std::to_string(cut) + " of 36 bytes"),
                  std::string::npos)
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

// ---- Hostile input and unlucky runs -------------------------------------------------------

namespace {

// Runs a shell command line in dir (the tool is $K); gives the exit status and standard error.
// An address-space limit that a run which allocates for what the input claims cannot stay
// under. The sanitizers reserve address space of their own, so their builds run without it.
std::string MemoryLimit() {
#if KESTROVE_TOOL_SANITIZED
    return "";
#else
    return "ulimit -v 200000; ";
#endif
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    PutBigEndian(png, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    PutBigEndian(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// count bytes of value, deflated, without holding them.
std::vector<uint8_t> Deflated(uint64_t count, uint8_t value) {
    z_stream z{};
    deflateInit(&z, 9);
    std::vector<uint8_t> in(1 << 20, value), out;
    uint8_t buffer[1 << 16];
    for (uint64_t left = count;;) {
        const uInt step = static_cast<uInt>(std::min<uint64_t>(left, in.size()));
        z.next_in = in.data();
        z.avail_in = step;
        left -= step;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            status = deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// A PNG header claiming width x height RGBA pixels, then the chunks given.
std::vector<uint8_t> PngClaiming(uint32_t width, uint32_t height,
                                 const std::vector<std::pair<const char*, std::vector<uint8_t>>>& chunks) {
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    PutBigEndian(ihdr, width);
    PutBigEndian(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    PutChunk(png, "IHDR", ihdr);
    for (const auto& [type, data] : chunks) PutChunk(png, type, data);
    return png;
}

}  // namespace

// Sizes that overflow or that no memory holds are usage errors before anything is made; so
// are numbers that are not plain finite decimals in range.
TEST(CliHostile, SizesAndNumbersRefusedBeforeAllocating) {
    TempDir dir;
    WriteFile(dir.File("one.png"), MakePng(1, 1, 0, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    WriteFile(dir.File("wide.png"), MakePng(65535, 1, 0, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    WriteFile(dir.File("tall.png"), MakePng(2, 65535, 0, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    WriteFile(dir.File("px.raw"), std::vector<uint8_t>(4 * 65535, 7));
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--width 65535 one.png", "frames of 65535x65535 take 16383 MiB"},
        {"--height 240 wide.png", "gives 15728400x240"},
        {"--width 320 tall.png", "gives 320x10485600"},
        {"--raw 1x65535 --width 65535 px.raw", "gives 65535x4294836225"},
        {"--raw 1x1 --width 23171 --height 23171 px.raw", "frames of 23171x23171 take 2048 MiB"},
        {"--raw 65535x16384 -", "frames of 65535x16384 take 4095 MiB"},
        {"--raw 4294967936x360 px.raw", "--raw takes a size"},
        {"--raw ' 5x5' px.raw", "--raw takes a size"},
        {"--raw +5x+5 px.raw", "--raw takes a size"},
        {"--raw '5x5 ' px.raw", "--raw takes a size"},
        {"--raw 0x0x5 px.raw", "--raw takes a size"},
        {"--fps nan one.png", "--fps takes"},
        {"--fps inf one.png", "--fps takes"},
        {"--fps 0 one.png",
         "--fps takes frames per second from 0.001 to 1000 (30, 29.97 or 30000/1001), not '0'"},
        {"--fps 1e400 one.png", "--fps takes"},
        {"--dither-strength nan one.png", "--dither-strength takes"},
        {"--dither-strength -1 one.png", "--dither-strength takes"},
        {"--loop 65537 one.png", "--loop takes"},
        {"--loop 0x10 one.png", "--loop takes"},
        {"--width 0 one.png", "--width takes"},
        {"--height 99999999999999999999 one.png", "--height takes"},
        {"--quality 0 one.png", "--quality takes a number from 1 to 100, not '0'"},
        {"--quality 101 one.png", "--quality takes"},
        {"--quality 9.5 one.png", "--quality takes"},
        {"--max-size 0 one.png", "--max-size takes a size in bytes"},
        {"--max-size 10Q one.png", "--max-size takes"},
        {"--max-size -5M one.png", "--max-size takes"},
        {"--max-size 1e30 one.png", "--max-size takes"},
        {"--max-size M one.png", "--max-size takes"},
        {"--max-size 10M --raw 4x4 -", "--max-size reads the input once for each quality it tries: give a file"},
    };
    for (const auto& c : cases) {
        const Result r = RunShell(dir, MemoryLimit() + "printf x | $K encode -o out.gif " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2)
            << "one line and the pointer to --help: " << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.gif"))) << c.args;
    }
}

// PNGs that claim far more than they hold, or carry a text chunk that inflates to 256 MiB: read
// with little memory, refused with the reason or decoded without the text.
TEST(CliHostile, PngBombsTakeLittleMemory) {
    TempDir dir;
    std::vector<uint8_t> pixels;
    for (int y = 0; y < 4; ++y) {
        pixels.push_back(0);  // no filter
        for (int x = 0; x < 4; ++x) pixels.insert(pixels.end(), {200, 30, 40, 255});
    }
    std::vector<uint8_t> idat(compressBound(static_cast<uLong>(pixels.size())));
    uLongf idatSize = idat.size();
    ASSERT_EQ(compress(idat.data(), &idatSize, pixels.data(), static_cast<uLong>(pixels.size())), Z_OK);
    idat.resize(idatSize);
    std::vector<uint8_t> text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    const std::vector<uint8_t> bomb = Deflated(uint64_t{1} << 28, 'a');  // 256 MiB of text
    text.insert(text.end(), bomb.begin(), bomb.end());
    WriteFile(dir.File("claims.png"), PngClaiming(65535, 65535, {{"IDAT", Deflated(10, 0)}, {"IEND", {}}}));
    WriteFile(dir.File("nodata.png"), PngClaiming(20000, 20000, {}));
    WriteFile(dir.File("text.png"), PngClaiming(4, 4, {{"zTXt", text}, {"IDAT", idat}, {"IEND", {}}}));
    const struct {
        const char* png;
        int status;
        const char* message;
    } cases[] = {
        {"claims.png", 1, "claims.png: not a readable PNG: it claims 65535x65535 pixels"},
        {"nodata.png", 1, "nodata.png: not a readable PNG: it claims 20000x20000 pixels"},
        {"text.png", 0, ""},
    };
    for (const auto& c : cases) {
        const Result r = RunShell(dir, MemoryLimit() + "$K encode -q -o out.gif " + c.png);
        EXPECT_EQ(r.status, c.status) << c.png << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.png << "\n" << r.err;
        EXPECT_EQ(std::filesystem::exists(dir.File("out.gif")), c.status == 0) << c.png;
        std::filesystem::remove(dir.File("out.gif"));
    }
}

// Inputs that are not frames say what they are.
TEST(CliHostile, InputsThatAreNotFrames) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("folder"));
    const struct {
        const char* args;
        int status;
        const char* message;
    } cases[] = {
        {"folder", 2, "no PNG files in folder"},
        {"--raw 4x4 folder", 1, "folder: is a directory"},
        {"-", 1, "standard input: neither a PNG nor a video"},
        {"frame-%04d.png", 1, "frame-%04d.png: no files match"},
    };
    for (const auto& c : cases) {
        const Result r = RunShell(dir, "$K encode -o out.gif " + std::string(c.args) + " < /dev/null");
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
}

// A character device for the tool to write to. As root the test makes its own node, since a
// tool that replaced its output would replace the system's /dev/null; empty when that fails.
std::string CharacterDevice(const TempDir& dir, const char* name, int minor, const char* system) {
    if (geteuid() != 0) return system;
    const std::string path = dir.File(name);
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0 ? path : "";
}

// Outputs that are not new regular files: written in place, kept as they were, or refused;
// never replaced by a regular file, and an input is never overwritten.
TEST(CliHostile, OutputTargets) {
    TempDir dir;
    WriteFile(dir.File("a.png"), MakePng(9, 6, 0, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    const std::vector<uint8_t> input = ReadFileBytes(dir.File("a.png"));
    std::filesystem::create_directory(dir.File("folder"));
    WriteFile(dir.File("private.gif"), std::vector<uint8_t>{'o', 'l', 'd'});
    chmod(dir.File("private.gif").c_str(), 0600);
    // As root, someone else's file stays theirs.
    const std::string owner = geteuid() == 0 && chown(dir.File("private.gif").c_str(), 65534, 65534) == 0
                                  ? "65534"
                                  : std::to_string(geteuid());
    WriteFile(dir.File("target.gif"), std::vector<uint8_t>{'o', 'l', 'd'});
    std::filesystem::create_symlink("target.gif", dir.File("link.gif"));
    std::filesystem::create_symlink("/proc/self/fd/1", dir.File("stdout"));
    const std::string null = CharacterDevice(dir, "null", 3, "/dev/null");
    const std::string full = CharacterDevice(dir, "full", 7, "/dev/full");
    const struct {
        std::string line;
        int status;
        std::string check;  // a shell test run afterwards, in the same directory
    } cases[] = {
        {"$K encode -q -o '" + null + "' a.png", 0, "test -c '" + null + "'"},
        {"$K encode -q -o '" + full + "' a.png", 1, "test -c '" + full + "'"},
        {"$K encode -q -o stdout a.png > piped.gif", 0,
         "test -L stdout && head -c 6 piped.gif | grep -q GIF89a"},
        {"$K encode -q -o - a.png | cat > dash.gif", 0, "head -c 6 dash.gif | grep -q GIF89a"},
        {"mkfifo fifo && { timeout 10 cat fifo > fromfifo.gif & } && $K encode -q -o fifo a.png && wait", 0,
         "test -p fifo && head -c 6 fromfifo.gif | grep -q GIF89a"},
        {"$K encode -q -o link.gif a.png", 0, "test -L link.gif && head -c 6 target.gif | grep -q GIF89a"},
        {"$K encode -q -o private.gif a.png", 0,
         "test \"$(stat -c %a:%u private.gif)\" = 600:" + owner +
             " && head -c 6 private.gif | grep -q GIF89a"},
        {"$K encode -q -o a.png a.png", 2, "true"},
        {"$K encode -q -o folder a.png", 1, "test -d folder"},
        {"$K encode -q --progress -o closed.gif a.png 2>&-", 0, "head -c 6 closed.gif | grep -q GIF89a"},
    };
    for (const auto& c : cases) {
        if (c.line.find("''") != std::string::npos) continue;  // no device node could be made
        const Result r = RunShell(dir, c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
        EXPECT_EQ(RunShell(dir, c.check).status, 0) << c.line << ": " << c.check;
        EXPECT_FALSE(LeftPartialFiles(dir)) << c.line;
    }
    EXPECT_EQ(ReadFileBytes(dir.File("a.png")), input) << "the input was overwritten";
    EXPECT_TRUE(DecodeGif(dir.File("closed.gif")).ok) << "progress text went into the GIF";
}

namespace {

// Starts the tool in dir with the arguments; its standard input is the returned pipe's
// writing end (or /dev/null when feed is false) and its standard error errFd; ignoredSignal,
// when given, is ignored as the tool starts, as nohup does.
pid_t StartTool(const TempDir& dir, const std::vector<std::string>& args, int errFd, int* feed,
                int ignoredSignal = 0) {
    int in[2] = {-1, -1};
    if (feed != nullptr && pipe(in) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.Path().c_str()) != 0) _exit(120);
        if (ignoredSignal != 0) std::signal(ignoredSignal, SIG_IGN);
        const int input = feed != nullptr ? in[0] : open("/dev/null", O_RDONLY);
        dup2(input, STDIN_FILENO);
        dup2(errFd, STDERR_FILENO);
        if (feed != nullptr) close(in[1]);
        std::vector<char*> argv{const_cast<char*>(KESTROVE_TOOL_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KESTROVE_TOOL_PATH, argv.data());
        _exit(121);
    }
    if (feed != nullptr) {
        close(in[0]);
        *feed = in[1];
    }
    return child;
}

int ExitStatus(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::vector<uint8_t> NoisyFrames(int frames, int width, int height) {
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * width * height * 4);
    uint32_t seed = 99;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    return bytes;
}

}  // namespace

// Waits until the tool has read everything written into the pipe (its writing end), so that
// a signal comes while the tool waits for more.
bool WaitUntilRead(int feed) {
    for (int tries = 0; tries < 1000; ++tries) {
        int unread = 0;
        if (ioctl(feed, FIONREAD, &unread) != 0) return false;
        if (unread == 0) {
            usleep(20000);  // from the read to the wait for the next frame
            return true;
        }
        usleep(10000);
    }
    return false;
}

// Interrupted in the middle of an encode, with frames still to come on a pipe: no temporary
// file is left, and the tool dies by the signal, as a shell expects (it then reports 128 + N,
// and a loop of runs stops at the first Ctrl-C). A signal the tool inherits as ignored
// (nohup) does not stop it.
TEST(CliHostile, SignalsLeaveNothingBehind) {
    const std::vector<uint8_t> frame = NoisyFrames(1, 64, 64);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU}) {
        TempDir dir;
        int feed = -1;
        const pid_t tool =
            StartTool(dir, {"encode", "-q", "--raw", "64x64", "-o", "s.gif", "-"}, STDERR_FILENO, &feed);
        ASSERT_GT(tool, 0);
        ASSERT_EQ(write(feed, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        ASSERT_TRUE(WaitUntilRead(feed));
        kill(tool, signal);
        EXPECT_EQ(ExitStatus(tool), 200 + signal) << strsignal(signal) << ": not a death by the signal";
        close(feed);
        EXPECT_FALSE(std::filesystem::exists(dir.File("s.gif"))) << strsignal(signal);
        EXPECT_FALSE(LeftPartialFiles(dir)) << strsignal(signal);
    }
    {
        TempDir dir;
        // Endless identical frames; the shell reports the death by SIGTERM as 128 + 15.
        const Result shell = RunShell(
            dir, "$K encode -q --raw 64x64 -o s.gif - < /dev/zero & sleep 0.3; kill -TERM $!; wait $!; echo \"status $?\" >&2");
        EXPECT_NE(shell.err.find("status 143"), std::string::npos) << shell.err;
        EXPECT_FALSE(LeftPartialFiles(dir));
    }
    {
        TempDir dir;
        int feed = -1;
        const pid_t tool =
            StartTool(dir, {"encode", "-q", "--raw", "64x64", "-o", "s.gif", "-"}, STDERR_FILENO, &feed,
                      SIGHUP);
        ASSERT_EQ(write(feed, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        ASSERT_TRUE(WaitUntilRead(feed));
        kill(tool, SIGHUP);
        ASSERT_EQ(write(feed, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        close(feed);
        EXPECT_EQ(ExitStatus(tool), 0) << "SIGHUP was ignored when the tool started (nohup)";
        const DecodedGif gif = DecodeGif(dir.File("s.gif"));
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.frames.size(), 2u);
    }
#ifdef __linux__
    // The new file has no name until it is complete, so not even SIGKILL leaves one.
    TempDir dir;
    int feed = -1;
    const pid_t tool =
        StartTool(dir, {"encode", "-q", "--raw", "64x64", "-o", "s.gif", "-"}, STDERR_FILENO, &feed);
    ASSERT_EQ(write(feed, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(WaitUntilRead(feed));
    kill(tool, SIGKILL);
    ExitStatus(tool);
    close(feed);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "SIGKILL left a file behind";
#endif
}

// With --partial-ok the first interrupt finishes the GIF with the frames read so far, says so
// and exits 0, also while the input waits for more; whether a reading thread (one thread) or
// the main thread (several) waits on the pipe.
TEST(CliHostile, AnInterruptWithPartialOkKeepsTheFramesSoFar) {
    const std::vector<uint8_t> frames = NoisyFrames(3, 64, 64);
    for (const char* threads : {"1", "3"}) {
        TempDir dir;
        const int err = open(dir.File("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(err, 0);
        int feed = -1;
        const pid_t tool = StartTool(
            dir, {"encode", "--partial-ok", "--threads", threads, "--raw", "64x64", "-o", "s.gif", "-"}, err, &feed);
        ASSERT_GT(tool, 0);
        close(err);
        ASSERT_EQ(write(feed, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
        ASSERT_TRUE(WaitUntilRead(feed));
        kill(tool, SIGINT);
        EXPECT_EQ(ExitStatus(tool), 0) << threads << " threads";
        close(feed);
        const DecodedGif gif = DecodeGif(dir.File("s.gif"));
        ASSERT_TRUE(gif.ok) << threads << " threads: " << gif.error;
        EXPECT_EQ(gif.frames.size(), 3u) << threads << " threads";
        std::ifstream said(dir.File("err.txt"));
        const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("interrupted; finishing the GIF with the 3 frames read"), std::string::npos) << text;
        EXPECT_FALSE(LeftPartialFiles(dir));
    }
}

// Threads the system cannot start: the encode goes on with the workers that did start (the
// file is the one a single thread writes); when none starts, one line and status 1, no file.
TEST(CliHostile, ThreadsThatCannotStart) {
    TempDir dir;
    WriteFile(dir.File("frames.raw"), NoisyFrames(6, 32, 16));
    const std::string preload = std::string("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") +
                                KESTROVE_FAIL_THREADS_SHIM + " KESTROVE_TEST_FAIL_THREADS_FROM=";
    const Result one = RunShell(dir, "$K encode -q --threads 1 --raw 32x16 -o one.gif frames.raw");
    ASSERT_EQ(one.status, 0) << one.err;
    const Result fewer = RunShell(dir, preload + "2 $K encode -q --threads 4 --raw 32x16 -o fewer.gif frames.raw");
    EXPECT_EQ(fewer.status, 0) << fewer.err;
    EXPECT_TRUE(ReadFileBytes(dir.File("fewer.gif")) == ReadFileBytes(dir.File("one.gif")));
    const Result none = RunShell(dir, preload + "1 $K encode -q --threads 4 --raw 32x16 -o none.gif frames.raw");
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;
    EXPECT_NE(none.err.find("cannot start a thread"), std::string::npos) << none.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("none.gif")));
    EXPECT_FALSE(LeftPartialFiles(dir));
}

// A file-size limit and a standard error nobody reads are failed writes: status 1, and
// nothing is left.
TEST(CliHostile, FileSizeLimitAndClosedStandardErrorAreFailures) {
    TempDir dir;
    WriteFile(dir.File("frames.raw"), NoisyFrames(40, 64, 64));
    const Result limited = RunShell(dir, "ulimit -f 8; $K encode -q --raw 64x64 -o s.gif frames.raw");
    EXPECT_EQ(limited.status, 1) << limited.err;
    EXPECT_NE(limited.err.find("s.gif: cannot write"), std::string::npos) << limited.err;

    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    close(errPipe[0]);  // nobody reads what the tool says
    const pid_t tool = StartTool(dir, {"encode", "--progress", "--raw", "64x64", "-o", "s.gif", "frames.raw"},
                                 errPipe[1], nullptr);
    close(errPipe[1]);
    EXPECT_EQ(ExitStatus(tool), 1) << "progress asked for, but it cannot be shown";
    EXPECT_FALSE(std::filesystem::exists(dir.File("s.gif")));
    EXPECT_FALSE(LeftPartialFiles(dir));
}

// The output is never one of the inputs, however they are given: a file a pattern or a
// directory names, or the file on standard input. Refused before anything is read, the input
// unchanged; an empty name is refused too.
TEST(CliHostile, TheOutputIsNeverAnInput) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("seq"));
    for (int k = 1; k <= 3; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "seq/f-%03d.png", k);
        WriteFile(dir.File(name), MakePng(4, 4, k, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    }
    WriteFile(dir.File("v.raw"), NoisyFrames(2, 4, 4));
    WriteFile(dir.File("victim.y4m"), std::vector<uint8_t>{'Y', 'U', 'V', '4', 'M', 'P', 'E', 'G', '2', ' ', 'W',
                                                          '2', ' ', 'H', '2', ' ', 'F', '1', ':', '1', ' ', 'C',
                                                          '4', '4', '4', '\n', 'F', 'R', 'A', 'M', 'E', '\n', 1,
                                                          2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const struct {
        const char* line;
        const char* kept;  // the input that must stay as it was
        const char* message;
    } cases[] = {
        {"$K encode -o seq/f-003.png 'seq/f-%03d.png'", "seq/f-003.png", "seq/f-003.png: is also an input"},
        {"$K encode -o seq/f-001.png seq", "seq/f-001.png", "seq/f-001.png: is also an input"},
        {"$K encode -o victim.y4m - < victim.y4m", "victim.y4m", "victim.y4m: is also the input on standard input"},
        {"$K encode --raw 4x4 -o v.raw < v.raw", "v.raw", "v.raw: is also the input on standard input"},
        {"$K encode --raw 4x4 -o v.raw - < v.raw", "v.raw", "v.raw: is also the input on standard input"},
        {"$K encode --raw 4x4 -o '' v.raw", "v.raw", "-o takes a file name"},
        {"$K demo -o ''", "v.raw", "-o takes a file name"},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> before = ReadFileBytes(dir.File(c.kept));
        const Result r = RunShell(dir, c.line);
        EXPECT_EQ(r.status, 2) << c.line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << "\n" << r.err;
        EXPECT_EQ(ReadFileBytes(dir.File(c.kept)), before) << c.line << ": the input was replaced";
        EXPECT_FALSE(LeftPartialFiles(dir)) << c.line;
    }
}

// A name the system accepts never fails after the work: a long one gets a temporary name cut to
// fit, and a file that could not be replaced (someone else's in a sticky directory, for a user
// who is neither its owner nor the directory's) is refused before anything is encoded.
TEST(CliHostile, OutputNamesAreJudgedBeforeTheWork) {
    TempDir dir;
    const std::string longName = std::string(244, 'n') + ".gif";
    const Result longRun = RunShell(dir, "$K demo -q -o " + longName);
    EXPECT_EQ(longRun.status, 0) << longRun.err;
    EXPECT_TRUE(DecodeGif(dir.File(longName)).ok);
    EXPECT_FALSE(LeftPartialFiles(dir));
    const std::string unprivileged = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
    if (geteuid() != 0 || RunShell(dir, "command -v setpriv > /dev/null").status != 0 ||
        RunShell(dir, unprivileged + "$K --version > /dev/null").status != 0) {
        GTEST_SKIP() << "an unprivileged user who may run the tool is needed for the sticky directory";
    }
    std::filesystem::create_directory(dir.File("sticky"));
    chmod(dir.File("sticky").c_str(), 01777);
    chmod(dir.Path().c_str(), 0755);
    WriteFile(dir.File("sticky/theirs.gif"), std::vector<uint8_t>{'o', 'l', 'd'});
    chmod(dir.File("sticky/theirs.gif").c_str(), 0666);
    ASSERT_EQ(chown(dir.File("sticky/theirs.gif").c_str(), 65533, 65533), 0);
    const Result refused = RunShell(dir, unprivileged + "$K demo -q -o sticky/theirs.gif");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("sticky/theirs.gif: cannot be replaced: it belongs to another user"), std::string::npos)
        << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(Slurp(dir.File("sticky/theirs.gif")), "old");
    const Result own = RunShell(dir, unprivileged + "$K demo -q -o sticky/mine.gif");
    EXPECT_EQ(own.status, 0) << own.err;
}

// Inputs that never end, or go on far past what they claim, are read within a bound: a device
// as input is told by its first bytes and refused, a PNG whose text chunk claims a GiB is
// refused once its file passes what its header can need, a y4m through a named pipe is read
// as the video it is.
TEST(CliHostile, ReadsAreBounded) {
    TempDir dir;
    std::vector<uint8_t> png = PngClaiming(37, 23, {});
    PutBigEndian(png, 1u << 30);
    png.insert(png.end(), {'t', 'E', 'X', 't'});
    WriteFile(dir.File("text.png"), png);
    ASSERT_EQ(truncate(dir.File("text.png").c_str(), (1 << 30) + 64), 0);  // sparse: no disk taken
    const std::string y4m = "printf 'YUV4MPEG2 W4 H2 F10:1 C444\\nFRAME\\n%s' 012345678901234567890123";
    const struct {
        std::string line;
        int status;
        const char* message;
        bool limited;  // under the memory limit (the video module's threads need more)
    } cases[] = {
        {"$K encode -q -o out.gif /dev/zero", 1, "/dev/zero: neither a PNG nor a video", true},
        {"$K encode -q -o out.gif text.png", 1, "text.png: not a readable PNG: the file goes on past", true},
        {"$K encode -q -o out.gif /dev/fd/3 3< /dev/zero", 1, "neither a PNG nor a video", true},
        {"mkfifo clip && { " + y4m + " > clip & } && $K encode -q -o out.gif clip; s=$?; wait; exit $s", 0, "",
         false},
    };
    for (const auto& c : cases) {
        const Result r = RunShell(dir, (c.limited ? MemoryLimit() : "") + c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << "\n" << r.err;
        EXPECT_EQ(std::filesystem::exists(dir.File("out.gif")), c.status == 0) << c.line;
        if (c.status == 0) {
            const DecodedGif gif = DecodeGif(dir.File("out.gif"));
            ASSERT_TRUE(gif.ok) << gif.error;
            EXPECT_EQ(gif.frames.size(), 1u);
        }
        std::filesystem::remove(dir.File("out.gif"));
    }
}

// Frames too large for the threads asked for within the memory budget are encoded on fewer,
// which the tool says; a run with no frame at all fails with one line and leaves no file.
TEST(CliHostile, HugeFramesAndNoFrames) {
    TempDir dir;
    const Result huge = RunShell(dir, "head -c " + std::to_string(8192LL * 8192 * 4 * 2) +
                                          " /dev/zero | $K encode --threads 4 --raw 8192x8192 -o huge.gif -");
    EXPECT_EQ(huge.status, 0) << huge.err;
    EXPECT_NE(huge.err.find("frames of 8192x8192 take 256 MiB each; encoding on 1 thread instead of 4"),
              std::string::npos)
        << huge.err;
    const DecodedGif gif = DecodeGif(dir.File("huge.gif"));
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.frames.size(), 2u);

    std::filesystem::create_directory(dir.File("none"));
    WriteFile(dir.File("none/empty.raw"), {});
    WriteFile(dir.File("header.y4m"), std::vector<uint8_t>{'Y', 'U', 'V', '4', 'M', 'P', 'E', 'G', '2', ' ', 'W',
                                                          '2', ' ', 'H', '2', ' ', 'F', '1', ':', '1', ' ', 'C',
                                                          '4', '4', '4', '\n'});
    const struct {
        const char* line;
        const char* message;
    } nothing[] = {
        {"$K encode --raw 4x4 -o out.gif none/empty.raw", "no frames to encode"},
        {"$K encode --raw 4x4 -o out.gif - < none/empty.raw", "no frames to encode"},
        {"$K encode -o out.gif - < header.y4m", "holds no frame"},
        {"printf 'YUV4MPEG2 W2 H2 F1:1 C444\\nFRAME\\n123456789012' | $K encode --start 5 -o out.gif -",
         "no frames to encode"},
    };
    for (const auto& c : nothing) {
        const Result r = RunShell(dir, c.line);
        EXPECT_EQ(r.status, 1) << c.line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.line << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.line << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.gif"))) << c.line;
        EXPECT_FALSE(LeftPartialFiles(dir)) << c.line;
    }
}

// Long work in sight: the progress line shows the bytes written, the size the whole file looks
// to reach and the time left as m:ss; once the file looks to pass 50 MiB the tool says so, once,
// with what makes it smaller, also without the progress line (and not under -q).
TEST(Cli, TheSizeInSight) {
    TempDir dir;
    const Result shown = RunShell(dir, "$K demo --progress -o d.gif");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find("60/60 frames"), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" KiB of about "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" 0:00 left"), std::string::npos) << shown.err;
    // 20 frames of noise, then 480 more of nothing (a sparse file): after the noise the file
    // looks to grow to about 25 times its size.
    const std::vector<uint8_t> noise = NoisyFrames(20, 512, 512);
    WriteFile(dir.File("big.raw"), noise);
    ASSERT_EQ(truncate(dir.File("big.raw").c_str(), 500LL * 512 * 512 * 4), 0);
    for (const char* options : {"", "--progress", "-q"}) {
        const Result r = RunShell(dir, std::string("$K encode ") + options + " --raw 512x512 -o big.gif big.raw");
        ASSERT_EQ(r.status, 0) << options << "\n" << r.err;
        const std::string warning = "kestrove: warning: the GIF looks to grow to about ";
        const size_t at = r.err.find(warning);
        if (std::string(options) == "-q") {
            EXPECT_EQ(at, std::string::npos) << r.err;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << options << "\n" << r.err;
        EXPECT_NE(r.err.find(" MiB; --width, --fps or --duration make it smaller", at), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "once";
    }
}

// Rates as ffmpeg users write them, and a strength of 0 meaning no diffusion (the library
// reads a factor of 0 as full strength; the tool does not).
TEST(Cli, RationalRatesAndZeroStrength) {
    TempDir dir;
    WriteFile(dir.File("frames.raw"), NoisyFrames(6, 16, 16));
    const auto encode = [&](const std::string& options, const std::string& out) {
        const Result r = RunShell(dir, "$K encode -q --raw 16x16 " + options + " -o " + out + " frames.raw");
        EXPECT_EQ(r.status, 0) << options << "\n" << r.err;
        return ReadFileBytes(dir.File(out));
    };
    encode("--fps 30000/1001", "ntsc.gif");
    const DecodedGif ntsc = DecodeGif(dir.File("ntsc.gif"));
    ASSERT_TRUE(ntsc.ok);
    int total = 0;
    for (size_t i = 0; i < ntsc.frames.size(); ++i) {
        total += ntsc.frames[i].delay;
        EXPECT_EQ(total, static_cast<int>(100.0 * (i + 1) * 1001 / 30000)) << "frame " << i;
    }
    EXPECT_EQ(encode("--fast --dither-strength 0", "zero.gif"), encode("--fast --no-dither", "plain.gif"));
    EXPECT_NE(encode("--fast --dither-strength 0", "zero.gif"), encode("--fast", "dithered.gif"));
    const Result refused = RunShell(dir, "$K encode --fps 1/0 --raw 16x16 -o x.gif frames.raw");
    EXPECT_EQ(refused.status, 2) << refused.err;
}

// The tool as a person meets it: what it says for no command, help, a misspelt command, the
// version, and option errors, all in the tool's own voice.
TEST(Cli, UsageAndMessages) {
    TempDir dir;
    const struct {
        const char* args;
        int status;
        const char* expected;  // in standard output and error together
    } cases[] = {
        {"", 2, "Usage: kestrove"},
        {"help", 0, "Usage: kestrove"},
        {"encdoe -o x.gif", 2, "kestrove: unknown command 'encdoe'; did you mean 'encode'?"},
        {"dmeo", 2, "did you mean 'demo'?"},
        {"--version", 0,
         "kestrove " KESTROVE_PROJECT_VERSION " (libkestrove " KESTROVE_PROJECT_VERSION ", giflib "},
        {"encode --version", 0, "kestrove " KESTROVE_PROJECT_VERSION},
        {"encode --fps", 2, "kestrove: --fps"},
        {"encode --bogus -o x.gif", 2, "kestrove: "},
        {"encode --help", 0, "Exit status: 0 done, 1 the work failed, 2 a usage error"},
        {"demo --help", 0, "(default 20)"},
        {"help encode", 0, "Usage: kestrove encode [OPTIONS]"},
        {"help demo", 0, "Usage: kestrove demo [OPTIONS]"},
        {"help bogus", 2, "kestrove: no help for 'bogus'"},
        {"encode --fsp 30 -o x.gif", 2, "not expected: --fsp; did you mean '--fps'?"},
        {"demo --thread 2", 2, "did you mean '--threads'?"},
        {"encode --no-dithr -o x.gif", 2, "did you mean '--no-dither'?"},
        {"encode --help", 0, "Strength of error diffusion, from 0 (none) to 100"},
    };
    for (const auto& c : cases) {
        const Result both = RunShell(dir, "$K " + std::string(c.args) + " > both.txt 2>&1");
        const std::string said = Slurp(dir.File("both.txt"));
        EXPECT_NE(said.find(c.expected), std::string::npos) << c.args << ":\n" << said;
        EXPECT_EQ(said.find("TEXT"), std::string::npos) << c.args << ": a type tag in\n" << said;
        EXPECT_EQ(both.status, c.status) << c.args;
    }
}

// What a run says of its output: the size in the summary is the bytes written, wherever they
// went; a failed write gives the system's reason; a video among PNGs is named as such; the
// progress line fits a narrow terminal.
TEST(Cli, WhatARunSaysOfItsOutput) {
    TempDir dir;
    const Result file = RunShell(dir, "$K demo --progress -o d.gif");
    ASSERT_EQ(file.status, 0) << file.err;
    char size[64];
    std::snprintf(size, sizeof size, "60 frames, %.1f KiB", ReadFileBytes(dir.File("d.gif")).size() / 1024.0);
    const struct {
        const char* line;
        int status;
        std::string expected;
        std::string also = "";  // said after it
    } cases[] = {
        {"$K demo --progress -o d.gif", 0, std::string("d.gif: ") + size},
        {"$K demo --progress -o - > s.gif", 0, std::string("-: ") + size},
        {"mkfifo f && { cat f > p.gif & } && $K demo --progress -o f; wait", 0, std::string("f: ") + size},
        {"ulimit -f 8; $K demo -q -o big.gif", 1, "kestrove: big.gif: cannot write frame 1: File too large"},
        // The frame that finds the pipe closed depends on when head leaves.
        {"{ $K demo -q -o -; echo \"status $?\" >&2; } | head -c 100 > /dev/null", 0,
         "kestrove: standard output: cannot write frame ", ": Broken pipe\nstatus 1"},
        {"$K demo -q -o /dev/full", 1, "kestrove: /dev/full: cannot write frame 1: No space left on device"},
        {"printf 'YUV4MPEG2 W2 H2 F1:1 C444\\nFRAME\\n123456789012' > clip.y4m && $K encode -q -o m.gif d.png clip.y4m", 1,
         "kestrove: clip.y4m: a video, which must be the only input"},
    };
    WriteFile(dir.File("d.png"), MakePng(4, 4, 0, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    for (const auto& c : cases) {
        const Result r = RunShell(dir, c.line);
        EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
        const size_t at = r.err.find(c.expected);
        ASSERT_NE(at, std::string::npos) << c.line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.also, at), std::string::npos) << c.line << "\n" << r.err;
    }
    EXPECT_EQ(ReadFileBytes(dir.File("s.gif")), ReadFileBytes(dir.File("d.gif")));
    EXPECT_EQ(ReadFileBytes(dir.File("p.gif")), ReadFileBytes(dir.File("d.gif")));

    // On a terminal 40 columns wide every redrawn progress line takes at most 39.
    if (RunShell(dir, "command -v script > /dev/null").status != 0) GTEST_SKIP() << "no script(1)";
    RunShell(dir,
             "timeout 20 script -qec \"stty cols 40; $K demo --progress -o t.gif\" /dev/null < /dev/null > said.txt");
    const std::string said = Slurp(dir.File("said.txt"));
    ASSERT_NE(said.find("] 60/60"), std::string::npos) << said;
    std::istringstream redraws(said);
    std::string line;
    while (std::getline(redraws, line, '\r')) {
        const size_t clear = line.find("\033[K");
        const std::string shown = line.substr(0, clear);
        if (!shown.empty() && shown[0] == '[') {
            EXPECT_LE(shown.size(), 39u) << shown;
        }
    }
}

// A PNG of 4 x 4 pixels of one colour, with the alpha given to every other pixel.
std::vector<uint8_t> FlatPng(RGB c, uint8_t oddAlpha = 255) {
    std::vector<uint8_t> rgba;
    for (int i = 0; i < 16; ++i)
        rgba.insert(rgba.end(), {c.r, c.g, c.b, static_cast<uint8_t>(i % 2 ? 255 : oddAlpha)});
    return EncodePng(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba);
}

// --raw with no file and a terminal on standard input says where it reads from, instead of
// waiting in silence (script gives the tool a terminal).
// Standard input on a terminal: raw frames can be typed, so the tool says it is reading them;
// a video cannot, so it is refused.
TEST(Cli, StandardInputOnATerminalSaysSo) {
    TempDir dir;
    if (RunShell(dir, "command -v script").status != 0) GTEST_SKIP() << "no script(1)";
    RunShell(dir, "timeout 5 script -qec \"$K encode --raw 2x2 -o x.gif\" /dev/null < /dev/null > said.txt");
    EXPECT_NE(Slurp(dir.File("said.txt")).find("reading raw 2x2 frames from standard input"),
              std::string::npos)
        << Slurp(dir.File("said.txt"));
    RunShell(
        dir,
        "timeout 5 script -qec \"$K encode -o x.gif -; echo status \\$?\" /dev/null < /dev/null > said.txt");
    const std::string said = Slurp(dir.File("said.txt"));
    EXPECT_NE(said.find("standard input is a terminal: pipe a video into it"), std::string::npos) << said;
    EXPECT_NE(said.find("status 2"), std::string::npos) << said;
}

// Transparency kept by default: a sticker on nothing that moves, a band whose alpha is
// thresholded (100 transparent, 200 shown), a frame all transparent between the others. Built of
// 2 x 2 blocks, so that halving the size and cropping on even pixels keep the expected picture.
namespace {

constexpr int kStickerWidth = 16, kStickerHeight = 12, kStickerFrames = 5;
const RGB kStickerColors[] = {{230, 20, 60}, {20, 180, 70}, {250, 250, 250}};

// The colour and alpha of pixel (x, y) of frame k.
std::pair<RGB, uint8_t> StickerPixel(int x, int y, int k) {
    if (k == 3) return {RGB{0, 0, 0}, 0};  // all transparent
    const int left = 2 * k;
    if (x >= left && x < left + 6 && y >= 2 && y < 8) return {kStickerColors[(x / 2 + k) % 2], 255};
    if (y >= 10) return {kStickerColors[2], x < 8 ? 100 : 200};
    return {RGB{90, 90, 90}, 0};
}

}  // namespace

TEST(Cli, TransparencyOfPngsIsKeptUnlessABackgroundIsGiven) {
    TempDir dir;
    for (int k = 0; k < kStickerFrames; ++k) {
        std::vector<uint8_t> rgba;
        for (int y = 0; y < kStickerHeight; ++y)
            for (int x = 0; x < kStickerWidth; ++x) {
                const auto [c, alpha] = StickerPixel(x, y, k);
                rgba.insert(rgba.end(), {c.r, c.g, c.b, alpha});
            }
        WriteFile(dir.File("s" + std::to_string(k) + ".png"),
                  EncodePng(kStickerWidth, kStickerHeight, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba));
    }
    const struct {
        const char* options;
        int scale;  // source pixels an output pixel takes, each way
        int left, top, width, height;  // the part of the source shown
        int tolerance;  // high fidelity keeps these few colours; median cut diffuses its rounding
    } cases[] = {
        {"", 1, 0, 0, kStickerWidth, kStickerHeight, 0},
        {"--threads 4 --no-delta", 1, 0, 0, kStickerWidth, kStickerHeight, 0},
        {"--fast --global-palette", 1, 0, 0, kStickerWidth, kStickerHeight, 24},
        {"--width 8", 2, 0, 0, kStickerWidth, kStickerHeight, 0},
        {"--crop 10x8+4+2", 1, 4, 2, 10, 8, 0},
    };
    for (const auto& c : cases) {
        const Result r = RunShell(dir, std::string("$K encode -q --fps 10 ") + c.options + " -o out.gif s%d.png");
        ASSERT_EQ(r.status, 0) << c.options << "\n" << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok) << c.options << ": " << gif.error;
        const int width = c.width / c.scale, height = c.height / c.scale;
        ASSERT_EQ(gif.width, width) << c.options;
        ASSERT_EQ(gif.frames.size(), static_cast<size_t>(kStickerFrames)) << c.options;
        for (int k = 0; k < kStickerFrames; ++k) {
            const DecodedFrame& frame = gif.frames[static_cast<size_t>(k)];
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const auto [color, alpha] = StickerPixel(c.left + x * c.scale, c.top + y * c.scale, k);
                    const size_t i = static_cast<size_t>(y) * width + x;
                    const std::string where = std::string(c.options) + ", frame " + std::to_string(k) + ", pixel " +
                                              std::to_string(x) + "," + std::to_string(y);
                    ASSERT_EQ(frame.opaque[i], alpha >= 128 ? 1 : 0) << where;
                    if (alpha >= 128) {
                        ASSERT_LE(ChannelDistance(frame.canvas[i], color), c.tolerance) << where;
                    }
                }
        }
    }
    // A background flattens instead: every pixel shown, the transparent ones in its colour.
    const Result r = RunShell(dir, "$K encode -q --background 000080 -o out.gif s%d.png");
    ASSERT_EQ(r.status, 0) << r.err;
    const DecodedGif gif = DecodeGif(dir.File("out.gif"));
    ASSERT_TRUE(gif.ok) << gif.error;
    for (const DecodedFrame& frame : gif.frames) {
        for (const uint8_t shown : frame.opaque) ASSERT_EQ(shown, 1);
    }
    EXPECT_LE(ChannelDistance(gif.frames[3].canvas[0], RGB{0, 0, 128}), 4);
}

// PNG inputs: file names sorted naturally (frame-2 before frame-10) unless --no-sort, a
// directory's PNGs, a numbered pattern, and transparent pixels shown on the background.
TEST(Cli, PngInputsAsAPersonGivesThem) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("frames"));
    const RGB colours[] = {{0, 0, 0}, {200, 30, 40}, {20, 40, 220}, {240, 240, 240}};  // by number
    for (int n : {1, 2, 3}) {
        WriteFile(dir.File("frames/frame-" + std::to_string(n == 3 ? 10 : n) + ".png"), FlatPng(colours[n]));
        char padded[32];
        std::snprintf(padded, sizeof padded, "seq-%04d.png", n);
        WriteFile(dir.File(padded), FlatPng(colours[n]));
    }
    // The colour numbers of the frames shown, in order.
    const auto order = [&](const std::string& args) {
        const Result r = RunShell(dir, "$K encode -q --high-fidelity -o out.gif " + args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        std::vector<int> shown;
        for (const DecodedFrame& f : DecodeGif(dir.File("out.gif")).frames)
            for (int n : {1, 2, 3})
                if (f.canvas[0] == colours[n]) shown.push_back(n);
        return shown;
    };
    const std::vector<int> natural{1, 2, 3};
    EXPECT_EQ(order("frames/frame-10.png frames/frame-2.png frames/frame-1.png"), natural);
    EXPECT_EQ(order("--no-sort frames/frame-10.png frames/frame-1.png frames/frame-2.png"),
              (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(order("frames"), natural);
    EXPECT_EQ(order("seq-%04d.png"), natural);

    // Half the pixels transparent: kept transparent by default, shown on the colour asked for.
    WriteFile(dir.File("half.png"), FlatPng(RGB{10, 200, 30}, 0));
    const struct {
        const char* option;
        bool kept;
        RGB background;
    } backgrounds[] = {{"", true, RGB{0, 0, 0}},
                       {"--background FFFFFF", false, RGB{255, 255, 255}},
                       {"--background 102030", false, RGB{16, 32, 48}}};
    for (const auto& c : backgrounds) {
        const Result r = RunShell(dir, std::string("$K encode -q --high-fidelity ") + c.option + " -o out.gif half.png");
        ASSERT_EQ(r.status, 0) << r.err;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok);
        for (int i = 0; i < 16; ++i) {
            const bool shown = i % 2 == 1 || !c.kept;
            EXPECT_EQ(gif.frames[0].opaque[i], shown ? 1 : 0) << c.option << " pixel " << i;
            const RGB expected = i % 2 ? RGB{10, 200, 30} : c.background;
            if (shown) {
                EXPECT_EQ(gif.frames[0].canvas[i], expected) << c.option << " pixel " << i;
            }
        }
    }
    EXPECT_EQ(RunShell(dir, "$K encode --background fuchsia -o out.gif half.png").status, 2);

    // An animated PNG among other frames: its first image, and a word that the rest is not read
    // (alone, it is read as the animation it is).
    std::vector<uint8_t> apng = FlatPng(RGB{10, 200, 30});
    std::vector<uint8_t> actl;
    PutChunk(actl, "acTL", {0, 0, 0, 2, 0, 0, 0, 0});
    apng.insert(apng.begin() + 33, actl.begin(), actl.end());  // after the signature and IHDR
    WriteFile(dir.File("moving.png"), apng);
    const Result animated = RunShell(dir, "$K encode -o out.gif moving.png half.png");
    EXPECT_EQ(animated.status, 0) << animated.err;
    EXPECT_NE(animated.err.find("moving.png: an animated PNG; only its first image is read"),
              std::string::npos)
        << animated.err;
}

// Every command in the README's command-line block runs as written, on small inputs made
// here (the ffmpeg pipe where ffmpeg is installed).
TEST(Cli, ReadmeCommandsRun) {
    TempDir dir;
    const std::string readme = Slurp(std::string(KESTROVE_SOURCE_DIR) + "/README.md");
    const size_t section = readme.find("## From the command line");
    ASSERT_NE(section, std::string::npos);
    const size_t begin = readme.find("```sh\n", section);
    const size_t end = readme.find("```", begin + 6);
    ASSERT_NE(begin, std::string::npos);
    std::vector<std::string> commands;
    std::string command, line;
    std::istringstream block(readme.substr(begin + 6, end - begin - 6));
    while (std::getline(block, line)) {
        const bool continued = !line.empty() && line.back() == '\\';
        command += continued ? line.substr(0, line.size() - 1) : line;
        if (!continued && !command.empty()) {
            commands.push_back(command);
            command.clear();
        }
    }
    ASSERT_GE(commands.size(), 3u);
    for (int k = 0; k < 3; ++k)
        WriteFile(dir.File("frame-" + std::to_string(k) + ".png"),
                  MakePng(9, 6, k, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    WriteFile(dir.File("capture.raw"), std::vector<uint8_t>(1920 * 1080 * 3, 90));
    const bool haveFfmpeg = RunShell(dir, "command -v ffmpeg").status == 0;
    if (haveFfmpeg) {
        ASSERT_EQ(
            RunShell(dir, "ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=15 -frames:v 30 clip.mp4")
                .status,
            0);
    }
    const std::string tool = KESTROVE_TOOL_PATH;
    const std::string path = "PATH='" + tool.substr(0, tool.rfind('/')) + "':\"$PATH\" ";
    for (const std::string& c : commands) {
        if (c.find("clip.mp4") != std::string::npos && !haveFfmpeg) continue;
        const Result r = RunShell(dir, "export " + path + "; " + c);
        EXPECT_EQ(r.status, 0) << c << "\n" << r.err;
    }
    for (const char* gif : {"out.gif", "small.gif", "demo.gif"})
        EXPECT_TRUE(DecodeGif(dir.File(gif)).ok) << gif;
    if (haveFfmpeg) {
        for (const char* gif : {"clip.gif", "part.gif", "piped.gif"})
            EXPECT_TRUE(DecodeGif(dir.File(gif)).ok) << gif;
    }
}

// Above 50 frames per second browsers play delays under 2 hundredths as 10: the tool keeps the
// clock with every k-th frame at fps / k and says so; --keep-all-frames keeps every frame, with
// a warning; the library's delays are not changed.
TEST(Cli, BrowserSafeRates) {
    TempDir dir;
    WriteFile(dir.File("frames.raw"), NoisyFrames(12, 8, 8));
    const struct {
        const char* options;
        int frames;
        double rate;  // of the frames written
        const char* message;
    } cases[] = {
        {"--fps 50", 12, 50, ""},
        {"--fps 60", 6, 30, "writing every 2nd frame at 30"},
        {"--fps 100", 6, 50, "writing every 2nd frame at 50"},
        {"--fps 120", 4, 40, "writing every 3rd frame at 40"},
        {"--fps 60 --keep-all-frames", 12, 60, "warning: above 50 frames per second"},
        {"-q --fps 60", 6, 30, ""},
    };
    for (const auto& c : cases) {
        const Result r =
            RunShell(dir, std::string("$K encode --raw 8x8 ") + c.options + " -o out.gif frames.raw");
        ASSERT_EQ(r.status, 0) << c.options << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.options << "\n" << r.err;
        if (*c.message == 0) {
            EXPECT_EQ(r.err, "") << c.options;
        }
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_EQ(gif.frames.size(), static_cast<size_t>(c.frames)) << c.options;
        int total = 0;
        for (size_t i = 0; i < gif.frames.size(); ++i) {
            total += gif.frames[i].delay;
            EXPECT_EQ(total, static_cast<int>(100.0 * (i + 1) / c.rate)) << c.options << " frame " << i;
            if (c.rate <= 50) {
                EXPECT_GE(gif.frames[i].delay, 2) << c.options << " frame " << i;
            }
        }
    }
}

namespace {

// Frames that change as a screen does: a still start, a block that moves, a repeated frame,
// a few colours only, then noise that fills the palette.
std::vector<uint8_t> ScreenLikeFrames(int frames, int width, int height) {
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * width * height * 4, 0);
    uint32_t seed = 5;
    for (int f = 0; f < frames; ++f) {
        uint8_t* frame = &bytes[static_cast<size_t>(f) * width * height * 4];
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = frame + (static_cast<size_t>(y) * width + x) * 4;
                const bool block = x >= (f * 3) % width && x < (f * 3) % width + 6 && y >= 4 && y < 10;
                const bool noisy = f >= frames - 3;
                seed = seed * 1103515245u + 12345u;
                p[0] = noisy ? uint8_t(seed >> 24) : block ? 30 : uint8_t(200 + x % 3);
                p[1] = noisy ? uint8_t(seed >> 16) : block ? 90 : 220;
                p[2] = noisy ? uint8_t(seed >> 8) : block ? 250 : uint8_t(240 - y % 2);
            }
        if (f == 5) std::copy_n(frame - width * height * 4, width * height * 4, frame);  // unchanged
    }
    return bytes;
}

}  // namespace

// The frames encoded on 1, 2, 3 or 4 threads give the same file under every switch of the tool.
TEST(CliThreads, TheSameFileForAnyNumberOfThreads) {
    TempDir dir;
    WriteFile(dir.File("frames.raw"), ScreenLikeFrames(16, 40, 24));
    // The default is high fidelity with shown transparency; --fast is the library's own path.
    const char* switches[] = {"",
                              "--fast",
                              "--global-palette",
                              "--global-palette --fast",
                              "--no-delta",
                              "--no-dither",
                              "--no-dither --fast",
                              "--no-skip-similar",
                              "--dither-strength 0.5",
                              "--quality 50",
                              "--quality 20 --global-palette",
                              "--quality 60 --fast"};
    for (const char* s : switches) {
        std::vector<uint8_t> first;
        for (const int threads : {1, 2, 3, 4}) {
            const std::string line = std::string("$K encode -q --raw 40x24 ") + s + " --threads " +
                                     std::to_string(threads) + " -o out.gif frames.raw";
            const Result r = RunShell(dir, line);
            ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
            const std::vector<uint8_t> bytes = ReadFileBytes(dir.File("out.gif"));
            if (threads == 1) {
                ASSERT_TRUE(DecodeGif(dir.File("out.gif")).ok) << line;
                first = bytes;
            } else {
                EXPECT_TRUE(bytes == first) << line;
            }
        }
    }
}

// A slow zoom over a photograph keeps its palettes below quality 100: the hold on the reading
// thread chooses them, in order, and the encoders on the other threads map to them, so the file
// is the same on any number of threads.
TEST(CliThreads, AZoomKeepsItsPalettesOnAnyNumberOfThreads) {
    TempDir dir;
    std::vector<uint8_t> raw;
    for (const HostFrame& frame : SlowZoom(160, 120, 4, 8))
        raw.insert(raw.end(), frame.bytes.begin(), frame.bytes.end());
    WriteFile(dir.File("zoom.raw"), raw);
    std::vector<uint8_t> first;
    for (const int threads : {1, 2, 3, 4}) {
        const std::string line = "$K encode -q --raw 160x120 --quality 90 --threads " +
                                 std::to_string(threads) + " -o out.gif zoom.raw";
        const Result r = RunShell(dir, line);
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
        const std::vector<uint8_t> bytes = ReadFileBytes(dir.File("out.gif"));
        if (threads > 1) {
            EXPECT_TRUE(bytes == first) << line;
            continue;
        }
        first = bytes;
        const DecodedGif gif = DecodeGif(dir.File("out.gif"));
        ASSERT_TRUE(gif.ok);
        ASSERT_EQ(gif.frames.size(), 8u);
        size_t kept = 0;
        for (size_t f = 1; f < gif.frames.size(); ++f) kept += gif.frames[f].colors == gif.frames[0].colors;
        EXPECT_GE(kept, 3u) << "frames written with the first frame's palette";
    }
}

namespace {

// A sky with soft clouds panning a fraction of a pixel a frame, with light grain, its pixels
// changing both ways: each lower quality a smaller file. BGR, rows packed.
std::vector<uint8_t> PanningSkyFrames(int frames, int width, int height) {
    std::vector<uint8_t> bytes;
    uint32_t seed = 17;
    for (int f = 0; f < frames; ++f)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                seed = seed * 1103515245u + 12345u;
                const int grain = static_cast<int>((seed >> 16) % 3) - 1;
                const double u = x + 0.4 * f;
                const double cloud = 30 * std::sin(u / 7) * std::sin(y / 5.0 + u / 13);
                bytes.push_back(uint8_t(200 + y * 0.5 + cloud / 3 - grain));
                bytes.push_back(uint8_t(110 + y + cloud));
                bytes.push_back(uint8_t(60 + y * 0.7 + cloud + grain));
            }
    return bytes;
}

// A picture of many colours fading to black, a twelfth darker each frame: every frame drifts, so
// nothing is held, and only the coder's close colours make lower qualities smaller. BGR.
std::vector<uint8_t> FadingFrames(int frames, int width, int height) {
    std::vector<uint8_t> bytes;
    for (int f = 0; f < frames; ++f) {
        const double light = 1.0 - f / 12.0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                bytes.push_back(uint8_t((40 + 3 * x + (x * y) % 60) * light));
                bytes.push_back(uint8_t((230 - 4 * y) * light));
                bytes.push_back(uint8_t((60 + 2 * x + 2 * y) * light));
            }
    }
    return bytes;
}

// The qualities a --max-size run tried, each with whether its GIF fitted, from its messages.
std::vector<std::pair<int, bool>> QualitiesTried(const std::string& err) {
    std::vector<std::pair<int, bool>> tried;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        int quality = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str(), "kestrove: quality %d: %llu bytes", &quality, &bytes) == 2) {
            tried.emplace_back(quality, line.find("within --max-size") != std::string::npos);
        }
    }
    return tried;
}

// A --max-size pass whose first frames took one quality and the rest the quality above.
struct BlendTried {
    int quality, higher;
    long long fromFrame;
    unsigned long long bytes;
    bool fitted;
};

std::vector<BlendTried> BlendsTried(const std::string& err) {
    std::vector<BlendTried> tried;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        BlendTried blend{};
        if (std::sscanf(line.c_str(), "kestrove: quality %d, %d from frame %lld: %llu bytes", &blend.quality,
                        &blend.higher, &blend.fromFrame, &blend.bytes) == 4) {
            blend.fitted = line.find("within --max-size") != std::string::npos;
            tried.push_back(blend);
        }
    }
    return tried;
}

}  // namespace

TEST(Cli, AMaxSizeIsMetByTheHighestQualityTriedThatFits) {
    TempDir dir;
    WriteFile(dir.File("sky.raw"), PanningSkyFrames(10, 64, 40));
    WriteFile(dir.File("fade.raw"), FadingFrames(10, 64, 40));
    const std::string encode = "$K encode --raw 64x40 --pix-fmt bgr24 --threads 2 ";
    const auto sizeAt = [&](const std::string& clip, int quality) {
        EXPECT_EQ(
            RunShell(dir, encode + "-q --quality " + std::to_string(quality) + " -o at.gif " + clip).status,
            0);
        return ReadFileBytes(dir.File("at.gif")).size();
    };
    size_t plain = 0;
    // A pan, whose hold makes each lower quality smaller down to a few percent, and a fade, held
    // nowhere (some of its pixels, wrapping round, change by more than any quality's levels),
    // whose smallest file is most of its largest: the smaller targets fit no quality.
    for (const std::string clip : {"sky.raw", "fade.raw"}) {
        const size_t atHundred = sizeAt(clip, 100), smallest = sizeAt(clip, 1);
        if (plain == 0) plain = atHundred;
        const struct {
            const char* name;
            size_t target;
        } cases[] = {
            {"room to spare: the file at 100", atHundred * 2},
            {"just enough for 100", atHundred},
            {"nine tenths", atHundred * 9 / 10},
            {"three quarters", atHundred * 3 / 4},
            {"a half", atHundred / 2},
            {"a fifth", atHundred / 5},
        };
        for (const auto& base : cases) {
            const std::string name = clip + ", " + base.name;
            const size_t target = base.target;
            const Result r =
                RunShell(dir, encode + "--max-size " + std::to_string(target) + " -o fit.gif " + clip);
            if (target < smallest) {
                // No quality fits: the run fails, and writes nothing.
                EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
                EXPECT_NE(r.err.find("no quality makes the GIF"), std::string::npos) << name << "\n" << r.err;
                EXPECT_FALSE(std::filesystem::exists(dir.File("fit.gif"))) << name;
                continue;
            }
            ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
            const std::vector<uint8_t> fit = ReadFileBytes(dir.File("fit.gif"));
            EXPECT_LE(fit.size(), target) << name;
            // The best quality that fitted was written, and every better one tried was over.
            const std::vector<std::pair<int, bool>> tried = QualitiesTried(r.err);
            ASSERT_FALSE(tried.empty()) << name << "\n" << r.err;
            int best = 0;
            for (const auto& [quality, fitted] : tried) {
                if (fitted) best = std::max(best, quality);
            }
            ASSERT_GT(best, 0) << name << "\n" << r.err;
            for (const auto& [quality, fitted] : tried) {
                if (quality > best) {
                    EXPECT_FALSE(fitted) << name << ": quality " << quality;
                }
            }
            EXPECT_EQ(tried.front().first, 100) << name;
            if (target >= atHundred) {
                EXPECT_EQ(best, 100) << name;
            }
            // Where the best quality's file lies more than 10 % below, the last frames take the
            // quality above, as many as fit: the last blend that fitted is the file written.
            const std::vector<BlendTried> blends = BlendsTried(r.err);
            const BlendTried* written = nullptr;
            for (const BlendTried& blend : blends) {
                EXPECT_EQ(blend.quality, best) << name;
                EXPECT_EQ(blend.higher, best + 1) << name;
                if (blend.fitted) written = &blend;
            }
            if (written != nullptr) {
                EXPECT_EQ(fit.size(), written->bytes) << name;
            } else {
                sizeAt(clip, best);
                EXPECT_TRUE(ReadFileBytes(dir.File("at.gif")) == fit) << name << ": quality " << best;
            }
            // Within 10 % below the target, where a lower quality had to be taken.
            if (best < 100) {
                EXPECT_GE(fit.size(), target - target / 10) << name << "\n" << r.err;
            }
            // The same file on one thread: the blend's frames change quality at the same frame.
            const std::string alone = "$K encode --raw 64x40 --pix-fmt bgr24 --threads 1 -q ";
            ASSERT_EQ(RunShell(dir, alone + "--max-size " + std::to_string(target) + " -o alone.gif " + clip)
                          .status,
                      0);
            EXPECT_TRUE(ReadFileBytes(dir.File("alone.gif")) == fit) << name;
            EXPECT_TRUE(DecodeGif(dir.File("fit.gif")).ok) << name;
            std::filesystem::remove(dir.File("fit.gif"));
        }
    }
    // --quality caps the search; quiet, nothing but the file.
    const Result capped = RunShell(dir, encode + "--quality 70 --max-size " + std::to_string(plain * 2) +
                                            " -o capped.gif sky.raw");
    ASSERT_EQ(capped.status, 0) << capped.err;
    EXPECT_EQ(QualitiesTried(capped.err).front().first, 70);
    const Result quiet = RunShell(dir, encode + "-q --max-size " + std::to_string(plain / 2) + " -o quiet.gif sky.raw");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    // Too small for any quality: the run fails and leaves the file there as it was.
    WriteFile(dir.File("kept.gif"), std::vector<uint8_t>{'k', 'e', 'p', 't'});
    const Result tiny = RunShell(dir, encode + "--max-size 100 -o kept.gif sky.raw");
    EXPECT_EQ(tiny.status, 1) << tiny.err;
    EXPECT_NE(tiny.err.find("no quality makes the GIF 100 bytes or smaller"), std::string::npos) << tiny.err;
    EXPECT_TRUE(ReadFileBytes(dir.File("kept.gif")) == (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
    EXPECT_FALSE(LeftPartialFiles(dir));
    // An output that cannot be written is refused before the passes.
    const Result nowhere = RunShell(dir, encode + "--max-size 1M -o missing/dir/fit.gif sky.raw");
    EXPECT_NE(nowhere.status, 0);
    EXPECT_TRUE(QualitiesTried(nowhere.err).empty()) << nowhere.err;
    EXPECT_EQ(std::count(nowhere.err.begin(), nowhere.err.end(), '\n'), 1) << nowhere.err;
    // An input read only once is refused before anything is read.
    ASSERT_EQ(mkfifo(dir.File("pipe.raw").c_str(), 0600), 0);
    const Result piped = RunShell(dir, encode + "--max-size 1M -o piped.gif pipe.raw");
    EXPECT_EQ(piped.status, 2) << piped.err;
    EXPECT_NE(piped.err.find("'pipe.raw' is not a regular file"), std::string::npos) << piped.err;
}
