// Whole small files compared byte for byte with what the file layout prescribes. The image
// data of 1 x 1 frames is worked out by hand: for the blank table (LZW code size 2, 3-bit
// codes) clear 4, the index, end 5, packed from the lowest bit; for the palette table (code
// size 8, 9-bit codes) clear 256, the index, end 257.

#include <Kestrove/MMCQ.h>
#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KestroveTest;
using Bytes = std::vector<uint8_t>;

namespace {

// The string overload turns each char into uint8_t, which keeps the value of bytes above 0x7F, so
// the UTF-8 comment text is compared as the bytes it holds.
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void Append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Sizes are little-endian: a width of 300 (0x012C) becomes 2C 01. The top bit of 0x77 is clear, so
// no global colour table follows, and the frame helpers below each bring a local one.
Bytes Header(int width, int height) {
    Bytes b;
    Append(b, std::string("GIF89a"));
    Append(b, Bytes{uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), 0x77, 0, 0});
    return b;
}

// The two blocks are built together because the tests expect them together or not at all. The
// count is little-endian, so 256 becomes 00 01. The comment's length byte 0x1D is 29, the number
// of spaces after it.
Bytes LoopingBlockAndBlankComment(int loopCount) {
    Bytes b{0x21, 0xFF, 0x0B};
    Append(b, std::string("NETSCAPE2.0"));
    Append(b, Bytes{0x03, 0x01, uint8_t(loopCount), uint8_t(loopCount >> 8), 0x00});
    Append(b, Bytes{0x21, 0xFE, 0x1D});
    Append(b, Bytes(29, 0x20));
    b.push_back(0x00);
    return b;
}

// A length byte holds at most 255, so longer text is split: 256 bytes give a part of 255 and a
// part of 1, and 600 give 255, 255 and 90. Empty text would still give 21 FE 00, so a caller that
// expects no comment must not call this.
Bytes ClosingComment(const std::string& text) {
    Bytes b{0x21, 0xFE};
    for (size_t at = 0; at < text.size(); at += 255) {
        const std::string part = text.substr(at, 255);
        b.push_back(uint8_t(part.size()));
        Append(b, part);
    }
    b.push_back(0x00);
    return b;
}

const std::string kDefaultComment = "Created by Valdomere";

// Both flag bytes have the transparency bit (0x01) set. With delta the disposal method 1 (0x04) is
// added, which leaves the picture in place for the next frame to draw over. The delay is in
// hundredths of a second, low byte first.
Bytes GraphicControl(bool delta, int delay, int transparent) {
    return Bytes{0x21,
                 0xF9,
                 0x04,
                 uint8_t(delta ? 0x05 : 0x01),
                 uint8_t(delay),
                 uint8_t(delay >> 8),
                 uint8_t(transparent),
                 0x00};
}

// A 1 x 1 frame drawn from the 4-entry blank table.
Bytes BlankPixelFrame(bool delta, int delay, int index) {
    // Entry 3 is the transparent one, so index 3 leaves the canvas pixel as it was, while index 2
    // draws the table's only non-black colour, (1, 1, 1).
    Bytes b = GraphicControl(delta, delay, 3);
    Append(b, Bytes{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x81});
    Append(b, Bytes{0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0});
    // codes 4, index, 5 in 3 bits each
    const int bits = 4 | (index << 3) | (5 << 6);
    // Index 2 gives 4 + 16 + 320 = 340 = 0x154, written 54 01; index 3 gives 0x15C, written 5C 01.
    // Nine bits take two bytes, hence the sub-block length 0x02.
    Append(b, Bytes{0x02, 0x02, uint8_t(bits), uint8_t(bits >> 8), 0x00});
    return b;
}

// A 1 x 1 palette frame at (0, 0) with the given 768-byte table.
Bytes PalettePixelFrame(bool delta, int delay, const Bytes& table, int index) {
    // Entry 255 is the transparent one here, so the table has to leave its last entry free of
    // picture colours.
    Bytes b = GraphicControl(delta, delay, 255);
    Append(b, Bytes{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x87});
    Append(b, table);
    // codes 256, index, 257 in 9 bits each
    const uint32_t bits = 256u | (uint32_t(index) << 9) | (257u << 18);
    // Index 212 gives 0x100 + 0x1A800 + 0x4040000 = 0x405A900, written 00 A9 05 04. The 27 bits
    // take four bytes, hence the sub-block length 0x04.
    Append(b, Bytes{0x08, 0x04, uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24),
                    0x00});
    return b;
}

// The palette's members are stored in the file's order red, green, blue. Entries the palette does
// not fill stay zero, so the table is 768 bytes for a palette of any size, as the flag 0x87 (256
// entries) requires.
Bytes TableOf(const std::vector<Kestrove::BGRA>& palette) {
    Bytes t(768, 0);
    for (size_t i = 0; i < palette.size() && i < 256; ++i) {
        t[3 * i] = palette[i].r;
        t[3 * i + 1] = palette[i].g;
        t[3 * i + 2] = palette[i].b;
    }
    return t;
}

std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
        s += ' ';
    }
    return s;
}

// Comparing text makes a mismatch readable as byte pairs. A macro, unlike a function, reports the
// failure at the test's own line and lets the test stream a message after it.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(Hex(actual), Hex(expected))

}  // namespace

TEST(WriterBlocks, FileWithoutFramesForEachPlaybackCount) {
    struct Case {
        int playback;
        int loopField;  // -1: no looping block and no blank comment
    };
    // The field counts repeats after the first showing, so it is the playback count less one. 0
    // stays 0 and means forever, and 1 needs no block. 256 and 257 cross from one byte to two, and
    // 65536 fills the 16-bit field.
    const Case cases[] = {{0, 0}, {1, -1}, {2, 1}, {3, 2}, {256, 255}, {257, 256}, {65536, 65535}};
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("a.gif");
        {
            // The inner scope ends the writer's life before the file is read back.
            Kestrove::Writer writer(path.c_str(), 300, 2, 3, 10.0, true, c.playback);
            writer.Finalize();
            EXPECT_FALSE(writer.WasError());
        }
        Bytes expected = Header(300, 2);
        if (c.loopField >= 0) Append(expected, LoopingBlockAndBlankComment(c.loopField));
        Append(expected, ClosingComment(kDefaultComment));
        expected.push_back(0x3B);
        EXPECT_BYTES(ReadFileBytes(path), expected) << "playback " << c.playback;
    }
}

TEST(WriterBlocks, ClosingComments) {
    const std::string longText(600, 'x');
    struct Case {
        const char* name;
        const char* set;  // nullptr: SetComment(nullptr); "default": leave it
        std::string written;
    };
    // The cases keep only pointers to these strings, so the strings must outlive the table.
    const std::string exact255(255, 'c');
    const std::string over255 = std::string(255, 'c') + "d";
    const Case cases[] = {
        {"default", "default", kDefaultComment},
        {"empty", "", ""},
        {"null", nullptr, ""},
        {"255 bytes", exact255.c_str(), exact255},
        {"256 bytes", over255.c_str(), over255},
        {"600 bytes", longText.c_str(), longText},
        {"utf-8", "Grüße \xE2\x9C\x93", "Grüße \xE2\x9C\x93"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("c.gif");
        {
            Kestrove::Writer writer(path.c_str(), 1, 1, 3, 10.0, true, 1);
            // The null test has to come first, since building a std::string from a null pointer is
            // undefined.
            if (c.set == nullptr || std::string(c.set) != "default") writer.SetComment(c.set);
            EXPECT_TRUE(writer.WriteFullBlankFrame());
        }  // the destructor finalizes
        Bytes expected = Header(1, 1);
        Append(expected, BlankPixelFrame(true, 10, 2));
        // Null and empty text both leave the closing comment out altogether, rather than writing
        // an empty block.
        if (!c.written.empty()) Append(expected, ClosingComment(c.written));
        expected.push_back(0x3B);
        EXPECT_BYTES(ReadFileBytes(path), expected) << c.name;
        const DecodedGif gif = DecodeGif(path);
        ASSERT_TRUE(gif.ok) << gif.error;
        if (!c.written.empty()) {
            // With one playback there is no blank comment, so the closing one is the only one. The
            // decoder must join its sub-blocks back into the whole text.
            ASSERT_EQ(gif.comments.size(), 1u) << c.name;
            EXPECT_EQ(gif.comments[0], c.written) << c.name;
        }
    }
}

TEST(WriterBlocks, DelaysOfFullBlankFramesAddUpWithoutDrift) {
    struct Case {
        double fps;
        std::vector<int> delays;
    };
    // A delay is the difference of two running totals, each rounded down: at 30 fps the totals
    // 3.33, 6.67 and 10 become 3, 6 and 10, so the delays are 3, 3 and 4. At 200 fps every other
    // frame gets 0.
    const Case cases[] = {
        {30, {3, 3, 4, 3, 3, 4}},  {15, {6, 7, 7, 6, 7, 7}}, {60, {1, 2, 2, 1, 2, 2}},
        {200, {0, 1, 0, 1, 0, 1}}, {25, {4, 4, 4, 4}},       {1, {100, 100}},
        {0.001, {65535, 65535}},  // 100 000 hundredths do not fit: clamped, not wrapped
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("d.gif");
        {
            Kestrove::Writer writer(path.c_str(), 1, 1, 4, c.fps, false, 1);
            writer.SetComment("");
            for (size_t i = 0; i < c.delays.size(); ++i) EXPECT_TRUE(writer.WriteFullBlankFrame());
            writer.Finalize();
        }
        Bytes expected = Header(1, 1);
        for (int delay : c.delays) Append(expected, BlankPixelFrame(true, delay, 2));
        expected.push_back(0x3B);
        EXPECT_BYTES(ReadFileBytes(path), expected) << c.fps << " fps";
    }
}

// A held picture is a transparent placeholder per delay block, each holding as many frames of the
// clock as 65535 hundredths allow, with the delays of the running totals: at 30 frames per
// second a hold of 2 after the first frame is 7 hundredths (10 - 3); a hold of 30000 more (1000
// s) is 100000 hundredths, 65533 (65543 - 10, the most frames under 65535) then 34467
// (100010 - 65543); the frame after it takes 3 (100013 - 100010).
TEST(WriterBlocks, AHeldFrameIsPlaceholdersOfTheRunningTotals) {
    TempDir dir;
    const std::string path = dir.File("h.gif");
    {
        Kestrove::Writer writer(path.c_str(), 1, 1, 4, 30.0, false, 1);
        writer.SetComment("");
        EXPECT_FALSE(writer.HoldLastFrame(5)) << "nothing to hold yet";
        EXPECT_TRUE(writer.WriteFullBlankFrame());
        // Refused holds must not move the clock either: the 7 hundredths expected for the next
        // hold leave no room for them.
        EXPECT_FALSE(writer.HoldLastFrame(0));
        EXPECT_FALSE(writer.HoldLastFrame(-3));
        EXPECT_TRUE(writer.HoldLastFrame(2));
        // The first block takes 19660 of these frames, up to frame 19663 of the clock at 65543
        // hundredths. One frame more would end at 65546 and need 65536, one above what the field
        // holds.
        EXPECT_TRUE(writer.HoldLastFrame(30000));
        EXPECT_TRUE(writer.WriteFullBlankFrame());
        writer.Finalize();
        EXPECT_FALSE(writer.WasError());
    }
    Bytes expected = Header(1, 1);
    Append(expected, BlankPixelFrame(true, 3, 2));
    // Index 3 is the transparent entry, so each of the three placeholders leaves the held picture
    // showing.
    for (int delay : {7, 65533, 34467}) Append(expected, BlankPixelFrame(true, delay, 3));
    Append(expected, BlankPixelFrame(true, 3, 2));
    expected.push_back(0x3B);
    EXPECT_BYTES(ReadFileBytes(path), expected);
}

TEST(WriterBlocks, UnchangedFrameBecomesTransparentBlankPixel) {
    for (bool delta : {true, false}) {
        TempDir dir;
        const std::string path = dir.File("u.gif");
        HostFrame black(1, 1, 3);
        black.Fill(RGB{0, 0, 0});
        {
            Kestrove::Writer writer(path.c_str(), 1, 1, 3, 30.0, true, 0);
            writer.SetUseDeltaFrames(delta);
            EXPECT_TRUE(writer.WriteFrame(black.Data(), black.stride));
            EXPECT_TRUE(writer.WriteFrame(black.Data(), black.stride));
            EXPECT_TRUE(writer.WriteFrame(black.Data(), black.stride));
        }
        // The palette of a frame of black alone: black maps to 212, whose colour is (2, 2, 4).
        Kestrove::MMCQ palette;
        // The expected table comes from the library's own palette code, fed one black pixel.
        // Asking for 255 colours leaves entry 255 unused for transparency, which the last
        // assertion below confirms.
        palette.AddEntry(0, 0, 0);
        palette.CreatePalette(255);
        const Bytes table = TableOf(palette.Palette());
        ASSERT_EQ(table[3 * 212], 2);
        ASSERT_EQ(table[3 * 212 + 2], 4);
        ASSERT_EQ(Bytes(table.end() - 3, table.end()), (Bytes{0, 0, 0}));

        Bytes expected = Header(1, 1);
        Append(expected, LoopingBlockAndBlankComment(0));
        Append(expected, PalettePixelFrame(delta, 3, table, 212));
        // An unchanged frame shrinks to the blank pixel with delta frames off as well; only the
        // disposal bits differ between the two runs. The delays 3, 3, 4 show that repeats still
        // advance the clock.
        Append(expected, BlankPixelFrame(delta, 3, 3));  // index 3: the transparent entry
        Append(expected, BlankPixelFrame(delta, 4, 3));
        Append(expected, ClosingComment(kDefaultComment));
        expected.push_back(0x3B);
        EXPECT_BYTES(ReadFileBytes(path), expected) << "delta " << delta;

        const DecodedGif gif = DecodeGif(path);
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.frames.size(), 3u);
        EXPECT_EQ(gif.frames[2].canvas[0], (RGB{2, 2, 4})) << "the picture stays as it was";
    }
}

TEST(WriterBlocks, VersionSymbols) {
    const std::string text(reinterpret_cast<const char*>(KestroveVersionString));
    EXPECT_EQ(text, "@(#)PROGRAM:Kestrove  PROJECT:Kestrove-1\n");
    // The conversion to std::string stops at the first zero byte, so the size is checked
    // separately: 41 characters and the terminator. sizeof needs the symbol declared as an array
    // of known length, not as a pointer.
    EXPECT_EQ(sizeof KestroveVersionString, 42u);
    EXPECT_EQ(KestroveVersionString[40], '\n');
    EXPECT_EQ(KestroveVersionString[41], 0);
    EXPECT_EQ(KestroveVersionNumber, 1.0);
}
