// The C interface as a host in another language meets it: settings checked before anything is
// written, the same file on every output and in every pixel order, durations turned into the
// delays the header promises, and failures told by status, error number and text.

#include <Kestrove/Writer.h>
#include <Kestrove/kestrove.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace KestroveTest;

namespace {

// Shared by the settings, the frames and the row arithmetic below. A three-byte row is 63 bytes
// and a four-byte row 84, so a packed frame holds 819 or 1092 bytes.
constexpr int kWidth = 21, kHeight = 13;

kestrove_settings DefaultSettings(int32_t format = KESTROVE_BGR) {
    kestrove_settings s;
    EXPECT_EQ(kestrove_settings_init(&s), KESTROVE_OK);
    s.width = kWidth;
    s.height = kHeight;
    s.pixel_format = format;
    s.frame_rate = 25.0;
    return s;
}

// The test animation in the given byte order, rows packed.
std::vector<std::vector<uint8_t>> Frames(int32_t format) {
    const bool rgb = format == KESTROVE_RGB || format == KESTROVE_RGBA;
    const int bpp = format == KESTROVE_BGR || format == KESTROVE_RGB ? 3 : 4;
    std::vector<std::vector<uint8_t>> frames;
    for (const HostFrame& f : MakeAnimation(kWidth, kHeight, bpp, 0)) {
        std::vector<uint8_t> bytes = f.bytes;
        if (rgb) {
            // Swaps the first and third byte of each pixel and leaves a fourth where it is: with
            // four bytes a pixel, the second pixel swaps bytes 4 and 6. Stepping by bpp keeps i +
            // 2 inside the vector, as a packed frame is a whole number of pixels.
            for (size_t i = 0; i < bytes.size(); i += static_cast<size_t>(bpp)) std::swap(bytes[i], bytes[i + 2]);
        }
        frames.push_back(bytes);
    }
    return frames;
}

// The length of a packed row, which is also the shortest stride a writer accepts: 63 bytes for the
// three-byte formats, 84 for the others.
int RowBytes(int32_t format) { return kWidth * (format == KESTROVE_BGR || format == KESTROVE_RGB ? 3 : 4); }

// What a write function was given, and when it is to fail (its nth call, from 1; 0 never).
struct Collected {
    std::vector<uint8_t> bytes;
    int calls = 0;
    int failOn = 0;
};

int Collect(void* user, const uint8_t* bytes, size_t length) {
    Collected& c = *static_cast<Collected*>(user);
    // The count goes up before it is compared, so it is at least 1 here and a failOn of 0 can't
    // match. The failing call is counted but stores nothing, which lets a test tell the calls made
    // from the bytes kept.
    if (++c.calls == c.failOn) return 1;
    c.bytes.insert(c.bytes.end(), bytes, bytes + length);
    return 0;
}

// A failed ASSERT returns from this helper only: the remaining frames are left out, but the test
// that called it carries on with its next line.
void AddAll(kestrove_writer* gif, const std::vector<std::vector<uint8_t>>& frames, int32_t format) {
    for (const std::vector<uint8_t>& f : frames) {
        ASSERT_EQ(kestrove_writer_add_frame(gif, f.data(), RowBytes(format)), KESTROVE_OK) << kestrove_last_error();
    }
}

// Runs one writer from open to finish and returns what it wrote. When storage is given, the pixels
// come from there and frames supplies only the count, so storage must point to at least that many
// vectors. The offset moves the pointer to the top row when that row isn't first in memory. The
// checks are EXPECTs because an ASSERT can't be used in a function that returns a value.
std::vector<uint8_t> WrittenThroughCallback(const kestrove_settings& s,
                                            const std::vector<std::vector<uint8_t>>& frames, ptrdiff_t stride,
                                            const std::vector<uint8_t>* storage = nullptr, ptrdiff_t offset = 0) {
    Collected out;
    kestrove_writer* gif = nullptr;
    EXPECT_EQ(kestrove_writer_open_callback(&s, Collect, &out, &gif), KESTROVE_OK) << kestrove_last_error();
    // The failed open is already recorded; returning here keeps a null writer out of the calls
    // below. Callers see an empty vector.
    if (gif == nullptr) return {};
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint8_t* top = storage != nullptr ? storage[i].data() + offset : frames[i].data();
        EXPECT_EQ(kestrove_writer_add_frame(gif, top, stride), KESTROVE_OK) << kestrove_last_error();
    }
    EXPECT_EQ(kestrove_writer_finish(gif), KESTROVE_OK) << kestrove_last_error();
    return out.bytes;
}

}  // namespace

TEST(CApi, SettingsThatCannotBeWrittenAreRefusedBeforeAnythingIs) {
    // The lambdas in the table capture nothing, which is what lets them convert to this plain
    // function pointer. A case that captured a variable would not compile.
    const struct {
        const char* name;
        void (*spoil)(kestrove_settings&);
    } cases[] = {
        {"width 0", [](kestrove_settings& s) { s.width = 0; }},
        {"width 65536", [](kestrove_settings& s) { s.width = 65536; }},
        {"height 0", [](kestrove_settings& s) { s.height = 0; }},
        {"height 65536", [](kestrove_settings& s) { s.height = 65536; }},
        {"unknown pixel format", [](kestrove_settings& s) { s.pixel_format = 4; }},
        {"negative pixel format", [](kestrove_settings& s) { s.pixel_format = -1; }},
        {"rate 0", [](kestrove_settings& s) { s.frame_rate = 0; }},
        {"negative rate", [](kestrove_settings& s) { s.frame_rate = -30; }},
        {"rate NaN", [](kestrove_settings& s) { s.frame_rate = std::numeric_limits<double>::quiet_NaN(); }},
        {"rate inf", [](kestrove_settings& s) { s.frame_rate = std::numeric_limits<double>::infinity(); }},
        {"plays -1", [](kestrove_settings& s) { s.plays = -1; }},
        {"plays 65537", [](kestrove_settings& s) { s.plays = 65537; }},
        {"timescale 0", [](kestrove_settings& s) { s.timescale = 0; }},
        {"dithering factor NaN", [](kestrove_settings& s) { s.dithering_factor = std::nan(""); }},
        {"alpha threshold -1", [](kestrove_settings& s) { s.alpha_threshold = -1; }},
        {"alpha threshold 256", [](kestrove_settings& s) { s.alpha_threshold = 256; }},
        {"alpha threshold on three bytes", [](kestrove_settings& s) { s.alpha_threshold = 128; }},
        {"alpha threshold on RGB", [](kestrove_settings& s) {
             // The default format has three bytes a pixel, as RGB has, so this case must choose
             // its format itself. A threshold of 1 is within range and is refused only because
             // there is no fourth byte to compare with it.
             s.pixel_format = KESTROVE_RGB;
             s.alpha_threshold = 1;
         }},
        {"quality -1", [](kestrove_settings& s) { s.quality = -1; }},
        {"quality 101", [](kestrove_settings& s) { s.quality = 101; }},
    };
    for (const auto& c : cases) {
        kestrove_settings s = DefaultSettings();
        c.spoil(s);
        // A new directory for each case, so a file found at the path can only come from this
        // case's open.
        TempDir dir;
        const std::string path = dir.File("refused.gif");
        kestrove_writer* gif = reinterpret_cast<kestrove_writer*>(&s);  // must come back NULL
        EXPECT_EQ(kestrove_writer_open_path(&s, path.c_str(), &gif), KESTROVE_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(gif, nullptr) << c.name;
        EXPECT_STRNE(kestrove_last_error(), "") << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;

        Collected out;
        // Set to a non-null value again because the open by path has just cleared it. Without
        // this, the check below would pass even if this open never touched the pointer. The
        // address is only compared, never followed.
        gif = reinterpret_cast<kestrove_writer*>(&s);
        EXPECT_EQ(kestrove_writer_open_callback(&s, Collect, &out, &gif), KESTROVE_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(gif, nullptr) << c.name;
        EXPECT_EQ(out.calls, 0) << c.name;

        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        EXPECT_EQ(kestrove_writer_open_fd(&s, pipeEnds[1], &gif), KESTROVE_INVALID_ARGUMENT) << c.name;
        // The open takes the descriptor over even when it refuses the settings, so a second close
        // has to fail. This holds as long as nothing between the two calls opens a descriptor that
        // could get the same number.
        EXPECT_EQ(close(pipeEnds[1]), -1) << c.name << ": the descriptor given is closed";
        // The read end was never handed over and stays the test's to close.
        close(pipeEnds[0]);
    }
    // Arguments that are not settings.
    kestrove_settings s = DefaultSettings();
    kestrove_writer* gif = nullptr;
    // An empty path, a missing write function and a descriptor of -1 are caught as arguments. They
    // give KESTROVE_INVALID_ARGUMENT, not the KESTROVE_IO_ERROR of a system call that failed.
    EXPECT_EQ(kestrove_writer_open_path(nullptr, "x.gif", &gif), KESTROVE_INVALID_ARGUMENT);
    EXPECT_EQ(kestrove_writer_open_path(&s, "", &gif), KESTROVE_INVALID_ARGUMENT);
    EXPECT_EQ(kestrove_writer_open_callback(&s, nullptr, nullptr, &gif), KESTROVE_INVALID_ARGUMENT);
    EXPECT_EQ(kestrove_writer_open_fd(&s, -1, &gif), KESTROVE_INVALID_ARGUMENT);
    EXPECT_EQ(kestrove_settings_init(nullptr), KESTROVE_INVALID_ARGUMENT);
}

// The host passes the size and version it was built with, and the library decides whether it can
// serve them. The high byte of the version is the major and has to match; the low byte is the
// minor and may be newer. The size may exceed the library's own struct but may not end before the
// timescale does. Accepted settings go on to open a writer, refused ones are tried once more
// through the open.
TEST(CApi, SettingsOfAnotherMajorVersionOrShorterThanTheFirstAreRefused) {
    // The size of version 1.0's struct: up to and including the timescale.
    const uint32_t versionOne = offsetof(kestrove_settings, timescale) + sizeof(uint32_t);
    const struct {
        const char* name;
        uint32_t abi, size;
        kestrove_status expected;
    } cases[] = {
        {"this version", KESTROVE_ABI_VERSION, sizeof(kestrove_settings), KESTROVE_OK},
        {"a newer minor", KESTROVE_ABI_VERSION | 0x00FF, sizeof(kestrove_settings), KESTROVE_OK},
        {"another major", 0x0200, sizeof(kestrove_settings), KESTROVE_ABI_MISMATCH},
        {"major 0", 0x0001, sizeof(kestrove_settings), KESTROVE_ABI_MISMATCH},
        {"shorter than 1.0", KESTROVE_ABI_VERSION, versionOne - 4, KESTROVE_ABI_MISMATCH},
        {"a newer host's longer struct", KESTROVE_ABI_VERSION | 0x0001, sizeof(kestrove_settings) + 32,
         KESTROVE_OK},
    };
    for (const auto& c : cases) {
        // Room for a longer struct; what lies past this version's fields must be left alone.
        std::vector<uint8_t> room(sizeof(kestrove_settings) + 64, 0xA5);
        // The host's struct is laid over the start of the buffer, so the bytes behind it show
        // whether the init wrote too far.
        kestrove_settings* s = reinterpret_cast<kestrove_settings*>(room.data());
        EXPECT_EQ(kestrove_settings_init_abi(s, c.size, c.abi), c.expected) << c.name;
        if (c.expected != KESTROVE_OK) {
            EXPECT_STRNE(kestrove_last_error(), "") << c.name;
            // Settings made by hand with that version are refused by the open as well.
            kestrove_settings made = DefaultSettings();
            // Only these two fields are spoiled after a normal init, so the refusal can't come
            // from anything else in the settings.
            made.abi_version = c.abi;
            made.struct_size = c.size;
            kestrove_writer* gif = nullptr;
            Collected out;
            EXPECT_EQ(kestrove_writer_open_callback(&made, Collect, &out, &gif), c.expected) << c.name;
            EXPECT_EQ(gif, nullptr) << c.name;
            // The rest of the loop reads fields that a refused init is not expected to have
            // filled.
            continue;
        }
        // This also holds for the case whose size claims 32 bytes more than the struct: the init
        // doesn't clear or fill memory by the host's larger size.
        EXPECT_EQ(room[sizeof(kestrove_settings)], 0xA5) << c.name;
        EXPECT_EQ(s->timescale, 1000u) << c.name;
        // Checked on settings straight from the init, since DefaultSettings replaces this default
        // with a format of its own.
        EXPECT_EQ(s->pixel_format, KESTROVE_BGRA) << c.name;
        s->width = kWidth;
        s->height = kHeight;
        kestrove_writer* gif = nullptr;
        Collected out;
        ASSERT_EQ(kestrove_writer_open_callback(s, Collect, &out, &gif), KESTROVE_OK) << c.name;
        // No frame was added: finishing an empty writer is expected to succeed.
        EXPECT_EQ(kestrove_writer_finish(gif), KESTROVE_OK) << c.name;
    }
}

// One reference file from the C++ writer, then the same frames through the path, descriptor and
// callback opens, each compared with it byte for byte. Any setting that differs between the two
// interfaces, such as the rate, shows up as a mismatch here.
TEST(CApi, EveryOutputAndPixelOrderWritesTheCxxWritersBytes) {
    TempDir dir;
    const std::vector<std::vector<uint8_t>> bgra = Frames(KESTROVE_BGRA);
    {
        Kestrove::Writer writer(dir.File("cxx.gif").c_str(), kWidth, kHeight, 4, 25.0, true, 0);
        writer.SetComment("");
        for (const std::vector<uint8_t>& f : bgra) EXPECT_TRUE(writer.WriteFrame(f.data(), RowBytes(KESTROVE_BGRA)));
        writer.Finalize();
    }
    const std::vector<uint8_t> expected = ReadFileBytes(dir.File("cxx.gif"));
    // The reference is decoded first, because equal bytes would prove little if the file they are
    // compared with were broken.
    ASSERT_TRUE(DecodeGif(dir.File("cxx.gif")).ok);

    const kestrove_settings s = DefaultSettings(KESTROVE_BGRA);
    kestrove_writer* gif = nullptr;
    ASSERT_EQ(kestrove_writer_open_path(&s, dir.File("path.gif").c_str(), &gif), KESTROVE_OK);
    AddAll(gif, bgra, KESTROVE_BGRA);
    // Has to be asked before the finish, which frees the writer. After that gif may not be used
    // until the next open sets it.
    EXPECT_EQ(kestrove_writer_frame_count(gif), static_cast<int64_t>(bgra.size()));
    ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
    EXPECT_EQ(ReadFileBytes(dir.File("path.gif")), expected) << "path";

    const int fd = open(dir.File("fd.gif").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The descriptor belongs to the writer from here on, as it does when an open is refused, so
    // the test doesn't close it.
    ASSERT_EQ(kestrove_writer_open_fd(&s, fd, &gif), KESTROVE_OK);
    AddAll(gif, bgra, KESTROVE_BGRA);
    ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
    EXPECT_EQ(ReadFileBytes(dir.File("fd.gif")), expected) << "descriptor";

    EXPECT_EQ(WrittenThroughCallback(s, bgra, RowBytes(KESTROVE_BGRA)), expected) << "callback";
    // BGRA is left out because the line above has just compared it; these are the three other
    // orders.
    for (const int32_t format : {KESTROVE_BGR, KESTROVE_RGB, KESTROVE_RGBA}) {
        // The fourth byte is no colour, so three bytes a pixel give the same file.
        EXPECT_EQ(WrittenThroughCallback(DefaultSettings(format), Frames(format), RowBytes(format)), expected)
            << "format " << format;
    }
}

// The fourth byte as transparency: the C++ writer's file in either byte order, with the
// pixels the decoder shows transparent exactly those below the threshold; encoders refuse it.
TEST(CApi, TheAlphaThresholdKeepsTransparencyInEitherByteOrder) {
    std::vector<std::vector<uint8_t>> bgra = Frames(KESTROVE_BGRA);
    for (size_t i = 0; i < bgra.size(); ++i) {
        for (size_t p = 0; p < bgra[i].size() / 4; ++p) {
            // Spreads the fourth byte over the whole range. As 37 is odd, any 256 pixels in a row
            // take each value once, and the term with i shifts the pattern from frame to frame. In
            // frame 0 the first four pixels get 0, 37, 74 and 111, so with a threshold of 100 the
            // first three are transparent and the fourth is opaque.
            bgra[i][4 * p + 3] = static_cast<uint8_t>((p * 37 + i * 11) % 256);
        }
    }
    // Made from the finished BGRA frames, not from Frames(KESTROVE_RGBA), so that both orders
    // carry the same fourth bytes. Only the first and third byte of each pixel change places.
    std::vector<std::vector<uint8_t>> rgba = bgra;
    for (std::vector<uint8_t>& f : rgba) {
        for (size_t p = 0; p < f.size(); p += 4) std::swap(f[p], f[p + 2]);
    }
    TempDir dir;
    {
        Kestrove::Writer writer(dir.File("cxx.gif").c_str(), kWidth, kHeight, 4, 25.0, true, 0);
        writer.SetComment("");
        ASSERT_TRUE(writer.SetAlphaThreshold(100));
        for (const std::vector<uint8_t>& f : bgra) EXPECT_TRUE(writer.WriteFrame(f.data(), RowBytes(KESTROVE_BGRA)));
        writer.Finalize();
    }
    const std::vector<uint8_t> expected = ReadFileBytes(dir.File("cxx.gif"));
    const DecodedGif gif = DecodeGif(dir.File("cxx.gif"));
    ASSERT_TRUE(gif.ok) << gif.error;
    // The loops below index the decoded frames by the count of the source frames, so a mismatch
    // has to stop the test here.
    ASSERT_EQ(gif.frames.size(), bgra.size());
    for (size_t i = 0; i < bgra.size(); ++i) {
        for (size_t p = 0; p < bgra[i].size() / 4; ++p) {
            // The threshold itself counts as opaque: a fourth byte of 100 decodes as 1, one of 99
            // as 0.
            ASSERT_EQ(gif.frames[i].opaque[p], bgra[i][4 * p + 3] >= 100 ? 1 : 0) << "frame " << i << ", pixel " << p;
        }
    }
    for (const int32_t format : {KESTROVE_BGRA, KESTROVE_RGBA}) {
        kestrove_settings s = DefaultSettings(format);
        s.alpha_threshold = 100;
        EXPECT_EQ(WrittenThroughCallback(s, format == KESTROVE_BGRA ? bgra : rgba, RowBytes(format)), expected)
            << "format " << format;
        kestrove_encoder* encoder = nullptr;
        EXPECT_EQ(kestrove_encoder_new(&s, &encoder), KESTROVE_INVALID_ARGUMENT);
        EXPECT_EQ(encoder, nullptr);
    }
}

// A quality below 100 holds pixels against the frames before and codes colours close to the
// mapped ones: set either way, the C++ writer's bytes; a writer's setting alone.
TEST(CApi, TheQualityWritesTheCxxWritersFile) {
    const std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
    TempDir dir;
    {
        Kestrove::Writer writer(dir.File("cxx.gif").c_str(), kWidth, kHeight, 3, 25.0, true, 0);
        writer.SetComment("");
        // These two switches and the quality have to match the settings filled in below, or the
        // comparison would be between two different encodings.
        writer.SetUseHighFidelity(true);
        writer.SetUseShownTransparency(true);
        writer.SetQuality(40);
        for (const std::vector<uint8_t>& f : frames) EXPECT_TRUE(writer.WriteFrame(f.data(), RowBytes(KESTROVE_BGR)));
        writer.Finalize();
    }
    const std::vector<uint8_t> expected = ReadFileBytes(dir.File("cxx.gif"));
    ASSERT_TRUE(DecodeGif(dir.File("cxx.gif")).ok);
    kestrove_settings s = DefaultSettings();
    s.high_fidelity = 1;
    s.shown_transparency = 1;
    // Pins the default before the next line overwrites it.
    EXPECT_EQ(s.quality, 100);
    s.quality = 40;
    EXPECT_EQ(WrittenThroughCallback(s, frames, RowBytes(KESTROVE_BGR)), expected);
    kestrove_encoder* encoder = nullptr;
    EXPECT_EQ(kestrove_encoder_new(&s, &encoder), KESTROVE_INVALID_ARGUMENT);
    EXPECT_EQ(encoder, nullptr);
    // 0, as in a struct cleared by hand, is 100.
    for (const int whole : {100, 0}) {
        // The encoder turned down a quality of 40 just above. It takes both of these, so the value
        // itself is what it objects to, not the other switches in s.
        s.quality = whole;
        ASSERT_EQ(kestrove_encoder_new(&s, &encoder), KESTROVE_OK) << whole;
        kestrove_encoder_free(encoder);
    }
    s.quality = 0;
    // Differs from s in the quality alone, so equal files mean that a writer, like an encoder,
    // reads 0 as 100.
    kestrove_settings hundred = s;
    hundred.quality = 100;
    EXPECT_EQ(WrittenThroughCallback(s, frames, RowBytes(KESTROVE_BGR)),
              WrittenThroughCallback(hundred, frames, RowBytes(KESTROVE_BGR)));

    Collected out;
    kestrove_writer* gif = nullptr;
    ASSERT_EQ(kestrove_writer_open_callback(&s, Collect, &out, &gif), KESTROVE_OK);
    // The setter is stricter than the settings: 0 stands for 100 there but is out of range here.
    // After the refusals the writer must still take a proper value.
    for (const int bad : {0, 101, -3}) {
        EXPECT_EQ(kestrove_writer_set_quality(gif, bad), KESTROVE_INVALID_ARGUMENT) << bad;
        EXPECT_STRNE(kestrove_last_error(), "") << bad;
    }
    // The writer was opened with a quality of 0. Setting 40 before the first frame has to give the
    // same file as opening with 40.
    EXPECT_EQ(kestrove_writer_set_quality(gif, 40), KESTROVE_OK);
    AddAll(gif, frames, KESTROVE_BGR);
    ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
    EXPECT_EQ(out.bytes, expected);

    // Settings of a 1.1 host, which end at the alpha threshold, read the quality as 100.
    kestrove_settings older = DefaultSettings();
    older.high_fidelity = 1;
    older.shown_transparency = 1;
    // The offset of the quality field equals the size of a struct that ends just before it, so the
    // library sees a host that doesn't know the field.
    older.struct_size = offsetof(kestrove_settings, quality);
    older.abi_version = 0x0101;
    older.quality = 40;  // past the host's struct: not read
    // Had the 40 been read, this would be refused like the encoder with a quality of 40 above.
    // Success shows that the library goes by struct_size and not by its own layout.
    ASSERT_EQ(kestrove_encoder_new(&older, &encoder), KESTROVE_OK);
    kestrove_encoder_free(encoder);
}

TEST(CApi, PaddedAndBottomUpRowsAreTheSameFrames) {
    for (const int32_t format : {KESTROVE_BGR, KESTROVE_RGBA}) {
        const kestrove_settings s = DefaultSettings(format);
        const std::vector<std::vector<uint8_t>> frames = Frames(format);
        const std::vector<uint8_t> expected = WrittenThroughCallback(s, frames, RowBytes(format));
        // Two failed runs would both return an empty vector and compare equal, so the reference
        // must be known to hold something.
        ASSERT_FALSE(expected.empty());
        const size_t row = static_cast<size_t>(RowBytes(format));
        // Seven bytes more than a row: the stride becomes 70 for BGR and 91 for RGBA, neither a
        // multiple of four.
        const size_t padded = row + 7;
        std::vector<std::vector<uint8_t>> paddedRows, bottomUp;
        for (const std::vector<uint8_t>& f : frames) {
            // The padding is filled with 0x33, so a writer that took it for pixels would produce
            // other bytes than the packed rows do.
            std::vector<uint8_t> p(padded * kHeight, 0x33), b(row * kHeight);
            for (int y = 0; y < kHeight; ++y) {
                std::memcpy(&p[padded * y], &f[row * y], row);
                // Mirrors the rows: row 0 lands in place 12 and row 12 in place 0. The pixels
                // within a row keep their order.
                std::memcpy(&b[row * (kHeight - 1 - y)], &f[row * y], row);
            }
            paddedRows.push_back(p);
            bottomUp.push_back(b);
        }
        EXPECT_EQ(WrittenThroughCallback(s, frames, static_cast<ptrdiff_t>(padded), paddedRows.data()), expected)
            << "padded, format " << format;
        // The pointer always names the top row, which here is the last in memory. For BGR it
        // starts 63 * 12 = 756 bytes in, and a stride of -63 leads back to byte 0 for the
        // thirteenth row. The offset and the sign have to change together, or the rows would be
        // read outside the buffer.
        EXPECT_EQ(WrittenThroughCallback(s, frames, -static_cast<ptrdiff_t>(row), bottomUp.data(),
                                         static_cast<ptrdiff_t>(row * (kHeight - 1))),
                  expected)
            << "bottom up, format " << format;
    }
    // A stride shorter than a row is refused, and the writer goes on.
    const kestrove_settings s = DefaultSettings(KESTROVE_BGR);
    Collected out;
    kestrove_writer* gif = nullptr;
    ASSERT_EQ(kestrove_writer_open_callback(&s, Collect, &out, &gif), KESTROVE_OK);
    const std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
    // What counts is the stride's size without its sign: a BGR row needs 63, so 0, 62 and -1 all
    // fall short.
    for (const ptrdiff_t stride : {ptrdiff_t{0}, ptrdiff_t{RowBytes(KESTROVE_BGR) - 1}, -ptrdiff_t{1}}) {
        EXPECT_EQ(kestrove_writer_add_frame(gif, frames[0].data(), stride), KESTROVE_INVALID_ARGUMENT) << stride;
    }
    EXPECT_EQ(kestrove_writer_add_frame(gif, nullptr, RowBytes(KESTROVE_BGR)), KESTROVE_INVALID_ARGUMENT);
    // A refused argument is not a failed write. The status stays KESTROVE_OK, and only the good
    // frame that follows is counted.
    EXPECT_EQ(kestrove_writer_status(gif), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_add_frame(gif, frames[0].data(), RowBytes(KESTROVE_BGR)), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_frame_count(gif), 1);
    EXPECT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
}

// Delays worked out by hand from the header's rule: start(n) = floor((100 T_n + timescale/2) /
// timescale), delay = start(n + 1) - start(n).
TEST(CApi, DurationsBecomeDelaysOfRoundedRunningTotals) {
    // Rounding the running total keeps the error from adding up. At 29.97 frames a second the
    // second start is (100 * 1001 + 15000) / 30000 = 3.8, cut to 3, and the third is (100 * 2002 +
    // 15000) / 30000 = 7.2, cut to 7, so the second delay is 4. Rounding each duration by itself
    // would give 3 four times, 12 hundredths in place of 13.
    const struct {
        const char* name;
        uint32_t timescale;
        std::vector<int64_t> durations;
        std::vector<int> delays;  // of every image, placeholders of long frames included
    } cases[] = {
        // 1/30 s each: starts 0, 3.33, 6.67, 10 -> 0, 3, 7, 10.
        {"a thirtieth of a second, three times", 3000, {100, 100, 100}, {3, 4, 3}},
        // 29.97 fps: starts 0, 3.34, 6.67, 10.01, 13.35 -> 0, 3, 7, 10, 13.
        {"29.97 frames a second", 30000, {1001, 1001, 1001, 1001}, {3, 4, 3, 3}},
        // Totals 0, 1000, 3555, 3588, 3887, 3892 ms -> 0, 100, 356 (355.5 rounds up), 359, 389, 389.
        {"uneven milliseconds", 1000, {1000, 2555, 33, 299, 5}, {100, 256, 3, 30, 0}},
        // 700 s: 70000 hundredths, of which a placeholder holds what one delay cannot.
        {"longer than one delay holds", 1, {700, 1}, {65535, 4465, 100}},
    };
    for (const auto& c : cases) {
        kestrove_settings s = DefaultSettings();
        s.timescale = c.timescale;
        // The expected lists have an entry for each added frame, so no frame may be skipped for
        // being like the one before.
        s.skip_similar_frames = 0;
        TempDir dir;
        kestrove_writer* gif = nullptr;
        ASSERT_EQ(kestrove_writer_open_path(&s, dir.File("d.gif").c_str(), &gif), KESTROVE_OK);
        std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
        for (size_t i = 0; i < c.durations.size(); ++i) {
            // The index wraps around, so a case may list more durations than the animation has
            // frames.
            const std::vector<uint8_t>& f = frames[i % frames.size()];
            ASSERT_EQ(kestrove_writer_add_frame_duration(gif, f.data(), RowBytes(KESTROVE_BGR), c.durations[i]),
                      KESTROVE_OK)
                << c.name << ": " << kestrove_last_error();
        }
        // Counts the frames the host added, not the images in the file: the case of 700 seconds
        // adds two frames but decodes to three images, as 65535 + 4465 = 70000.
        EXPECT_EQ(kestrove_writer_frame_count(gif), static_cast<int64_t>(c.durations.size())) << c.name;
        ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK) << c.name;
        const DecodedGif decoded = DecodeGif(dir.File("d.gif"));
        ASSERT_TRUE(decoded.ok) << c.name << ": " << decoded.error;
        std::vector<int> delays;
        for (const DecodedFrame& f : decoded.frames) delays.push_back(f.delay);
        EXPECT_EQ(delays, c.delays) << c.name;
    }
}

// A writer keeps time either by its fixed rate or by durations, and the first frame it accepts
// decides which. Both orders are tried, each with the other kind of call refused afterwards.
TEST(CApi, OneClockAWriterAndNoNegativeDurations) {
    const kestrove_settings s = DefaultSettings();
    const std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
    const int stride = RowBytes(KESTROVE_BGR);
    Collected out;
    kestrove_writer* gif = nullptr;
    ASSERT_EQ(kestrove_writer_open_callback(&s, Collect, &out, &gif), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_add_frame_duration(gif, frames[0].data(), stride, -1), KESTROVE_INVALID_ARGUMENT);
    // The rule for delays multiplies the running total by 100, and 100 times INT64_MAX doesn't fit
    // in 64 bits.
    EXPECT_EQ(kestrove_writer_add_frame_duration(gif, frames[0].data(), stride, INT64_MAX), KESTROVE_INVALID_ARGUMENT);
    // Neither refusal above used up a frame or fixed the clock: this call is accepted, and the
    // count below comes to 2.
    EXPECT_EQ(kestrove_writer_add_frame_duration(gif, frames[0].data(), stride, 40), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_add_frame(gif, frames[1].data(), stride), KESTROVE_INVALID_ARGUMENT);
    EXPECT_STRNE(kestrove_last_error(), "");
    EXPECT_EQ(kestrove_writer_add_frame_duration(gif, frames[1].data(), stride, 40), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_frame_count(gif), 2);
    EXPECT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);

    // The second writer appends to the same Collected. That does no harm, since this test looks at
    // the statuses and not at the bytes.
    ASSERT_EQ(kestrove_writer_open_callback(&s, Collect, &out, &gif), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_add_frame(gif, frames[0].data(), stride), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_add_frame_duration(gif, frames[1].data(), stride, 40), KESTROVE_INVALID_ARGUMENT);
    EXPECT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
}

// Follows a failure of the host's write function through each later call. The call during which it
// happens gets KESTROVE_WRITE_CALLBACK, and the writer keeps that as its status until the finish.
TEST(CApi, AFailedWriteFunctionEndsTheWriterAndIsToldSo) {
    const kestrove_settings s = DefaultSettings();
    const std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
    for (const int failOn : {1, 3}) {
        Collected out;
        out.failOn = failOn;
        kestrove_writer* gif = nullptr;
        ASSERT_EQ(kestrove_writer_open_callback(&s, Collect, &out, &gif), KESTROVE_OK);
        kestrove_status status = KESTROVE_OK;
        size_t added = 0;
        // Stops at the first status that isn't KESTROVE_OK. As added also goes up for the frame
        // that failed, it is only an index here and not a count of frames written.
        for (; added < frames.size() && status == KESTROVE_OK; ++added) {
            status = kestrove_writer_add_frame(gif, frames[added].data(), RowBytes(KESTROVE_BGR));
        }
        EXPECT_EQ(status, KESTROVE_WRITE_CALLBACK) << "failing on call " << failOn;
        EXPECT_EQ(out.calls, failOn) << "a frame's bytes go in one call, and none after the failure";
        EXPECT_NE(std::string(kestrove_last_error()).find("write function"), std::string::npos);
        EXPECT_EQ(kestrove_writer_status(gif), KESTROVE_WRITE_CALLBACK);
        // Later calls report that the writer can't be used any more, while kestrove_writer_status
        // and the finish still give the cause. A host that only looks at the finish therefore
        // learns what went wrong.
        EXPECT_EQ(kestrove_writer_add_frame(gif, frames[0].data(), RowBytes(KESTROVE_BGR)), KESTROVE_INVALID_STATE);
        EXPECT_EQ(kestrove_writer_set_dithering(gif, 0), KESTROVE_INVALID_STATE);
        EXPECT_EQ(kestrove_writer_finish(gif), KESTROVE_WRITE_CALLBACK);
        // The finish made no further call, so no trailer is sent after a failure.
        EXPECT_EQ(out.calls, failOn);
    }
}

TEST(CApi, AFailedWriteKeepsItsErrorNumber) {
    const kestrove_settings s = DefaultSettings();
    kestrove_writer* gif = nullptr;
    // On Linux /dev/full can be opened, but every write to it fails with ENOSPC, as on a full
    // disk. Where the open fails the whole test is skipped, the part on missing directories
    // included.
    if (kestrove_writer_open_path(&s, "/dev/full", &gif) != KESTROVE_OK) GTEST_SKIP() << "no /dev/full";
    const std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
    EXPECT_EQ(kestrove_writer_add_frame(gif, frames[0].data(), RowBytes(KESTROVE_BGR)), KESTROVE_IO_ERROR);
    // The same number is asked for twice: from the writer, which keeps its own, and from the last
    // error, which needs no writer.
    EXPECT_EQ(kestrove_writer_errno(gif), ENOSPC);
    EXPECT_EQ(kestrove_last_errno(), ENOSPC);
    EXPECT_NE(std::string(kestrove_last_error()).find(std::strerror(ENOSPC)), std::string::npos)
        << kestrove_last_error();
    EXPECT_EQ(kestrove_writer_finish(gif), KESTROVE_IO_ERROR);

    TempDir dir;
    // The directories in between don't exist and the open doesn't make them, so the system answers
    // ENOENT.
    const std::string missing = dir.File("no/such/dir.gif");
    EXPECT_EQ(kestrove_writer_open_path(&s, missing.c_str(), &gif), KESTROVE_IO_ERROR);
    EXPECT_EQ(gif, nullptr);
    EXPECT_NE(std::string(kestrove_last_error()).find(std::strerror(ENOENT)), std::string::npos);
    EXPECT_EQ(kestrove_last_errno(), ENOENT) << "an open that failed has no writer to ask";
    // Called for its failure alone. A refused argument involves no system call, so it has to
    // replace the ENOENT left by the open above with 0.
    EXPECT_EQ(kestrove_settings_init(nullptr), KESTROVE_INVALID_ARGUMENT);
    EXPECT_EQ(kestrove_last_errno(), 0) << "a failure without a system error";
}

// Abandoning frees the writer like a finish does, but gives up the output. Three situations are
// tried: the writer's own file still at its path, another file put there in the meantime, and a
// write function, whose bytes can't be taken back.
TEST(CApi, AbandonLeavesNoTrailerAndRemovesOnlyTheFileItMade) {
    const kestrove_settings s = DefaultSettings();
    const std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
    TempDir dir;
    const std::string path = dir.File("abandoned.gif");
    kestrove_writer* gif = nullptr;
    ASSERT_EQ(kestrove_writer_open_path(&s, path.c_str(), &gif), KESTROVE_OK);
    ASSERT_EQ(kestrove_writer_add_frame(gif, frames[0].data(), RowBytes(KESTROVE_BGR)), KESTROVE_OK);
    kestrove_writer_abandon(gif);
    EXPECT_FALSE(std::filesystem::exists(path));

    // A file put in its place since is someone else's.
    ASSERT_EQ(kestrove_writer_open_path(&s, path.c_str(), &gif), KESTROVE_OK);
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the rename.
    std::ofstream(dir.File("other")) << "another program's file";
    // The rename gives the path to a different file while the writer still holds its own open.
    // Removing by name alone would delete the newcomer, so the path has to be checked against the
    // file the writer made.
    std::filesystem::rename(dir.File("other"), path);
    kestrove_writer_abandon(gif);
    EXPECT_TRUE(std::filesystem::exists(path));

    // A write function gets what was finished, and no trailer.
    Collected out;
    ASSERT_EQ(kestrove_writer_open_callback(&s, Collect, &out, &gif), KESTROVE_OK);
    ASSERT_EQ(kestrove_writer_add_frame(gif, frames[0].data(), RowBytes(KESTROVE_BGR)), KESTROVE_OK);
    // Noted before the abandon, because the writer can't be asked for its byte count afterwards.
    const size_t afterFrame = out.bytes.size();
    EXPECT_EQ(kestrove_writer_bytes_written(gif), afterFrame);
    kestrove_writer_abandon(gif);
    EXPECT_EQ(out.bytes.size(), afterFrame);
    // Taking back() of an empty vector is undefined, so this check has to stop the test.
    ASSERT_FALSE(out.bytes.empty());
    // The data of a GIF image ends with an empty block, a zero byte; 0x3B at the end would mean
    // that a trailer had followed.
    EXPECT_NE(out.bytes.back(), 0x3B);
    // Both ways of ending a writer accept NULL, so a host can clean up without asking whether its
    // open succeeded.
    kestrove_writer_abandon(nullptr);
    EXPECT_EQ(kestrove_writer_finish(nullptr), KESTROVE_OK);
}

TEST(CApi, SettersReachTheEngineAndCommentsAreCopied) {
    // The same switches through the settings and through the setters give the same file, which
    // differs from the defaults'.
    kestrove_settings changed = DefaultSettings();
    changed.dithering = 0;
    changed.dynamic_palette = 0;
    changed.high_fidelity = 1;
    changed.shown_transparency = 1;
    std::string comment = "made in C";
    changed.comment = comment.c_str();
    const std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
    Collected viaSettings, viaSetters, defaults;
    kestrove_writer* gif = nullptr;
    ASSERT_EQ(kestrove_writer_open_callback(&changed, Collect, &viaSettings, &gif), KESTROVE_OK);
    // The new text has the same length and is written over the old one in place. A writer that had
    // kept only the pointer would put x's in the file, and the search at the end would find
    // nothing.
    comment.assign(comment.size(), 'x');  // the writer holds its own copy
    AddAll(gif, frames, KESTROVE_BGR);
    ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);

    const kestrove_settings plain = DefaultSettings();
    ASSERT_EQ(kestrove_writer_open_callback(&plain, Collect, &viaSetters, &gif), KESTROVE_OK);
    // The setters are called between the open and the first frame, so that the whole file is
    // written under the same switches as the one made through the settings.
    EXPECT_EQ(kestrove_writer_set_dithering(gif, 0), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_set_dynamic_palette(gif, 0), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_set_high_fidelity(gif, 1), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_set_shown_transparency(gif, 1), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_set_comment(gif, "made in C"), KESTROVE_OK);
    // The refused factor must leave the writer as it was: the frames that follow are accepted, and
    // the file still equals the one made through the settings.
    EXPECT_EQ(kestrove_writer_set_dithering_factor(gif, std::nan("")), KESTROVE_INVALID_ARGUMENT);
    AddAll(gif, frames, KESTROVE_BGR);
    ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
    EXPECT_EQ(viaSettings.bytes, viaSetters.bytes);

    ASSERT_EQ(kestrove_writer_open_callback(&plain, Collect, &defaults, &gif), KESTROVE_OK);
    AddAll(gif, frames, KESTROVE_BGR);
    ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
    // Guards the comparison above: if both ways ignored the switches, the two files would agree as
    // well.
    EXPECT_NE(defaults.bytes, viaSettings.bytes);
    const std::string text(viaSettings.bytes.begin(), viaSettings.bytes.end());
    // Nine characters fit into a single block of a GIF comment, so the text stands unbroken in the
    // file.
    EXPECT_NE(text.find("made in C"), std::string::npos);
}

// A write function that calls the writer it is writing for: the call overlaps the one that
// called it and is refused, as a second thread's would be.
TEST(CApi, ACallThatOverlapsAnotherOnTheSameWriterIsRefused) {
    struct Reentrant {
        kestrove_writer* gif = nullptr;
        std::vector<uint8_t> frame;
        // The value KESTROVE_OK also means that the nested calls haven't been made yet; the write
        // function tests for it.
        kestrove_status seen = KESTROVE_OK;
        kestrove_status finishSeen = KESTROVE_OK;
    } r;
    const auto write = [](void* user, const uint8_t*, size_t) {
        Reentrant& self = *static_cast<Reentrant*>(user);
        // The pointer is null until the open has handed the writer out. Once the nested add has
        // been refused, seen is no longer KESTROVE_OK, so the write that comes with the final
        // finish doesn't try again.
        if (self.gif != nullptr && self.seen == KESTROVE_OK) {
            self.seen = kestrove_writer_add_frame(self.gif, self.frame.data(), RowBytes(KESTROVE_BGR));
            // This finish must be refused without freeing anything, since the outer add is still
            // at work on the same writer.
            self.finishSeen = kestrove_writer_finish(self.gif);
        }
        return 0;
    };
    const kestrove_settings s = DefaultSettings();
    r.frame = Frames(KESTROVE_BGR)[0];
    // The open stores the writer in the very struct it was given as the user pointer, which is how
    // the write function gets at it. For that reason r has to outlive the writer.
    ASSERT_EQ(kestrove_writer_open_callback(&s, write, &r, &r.gif), KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_add_frame(r.gif, r.frame.data(), RowBytes(KESTROVE_BGR)), KESTROVE_OK);
    EXPECT_EQ(r.seen, KESTROVE_INVALID_STATE);
    EXPECT_EQ(r.finishSeen, KESTROVE_INVALID_STATE);
    // Only the outer frame counts; the nested one was refused.
    EXPECT_EQ(kestrove_writer_frame_count(r.gif), 1);
    EXPECT_EQ(kestrove_writer_finish(r.gif), KESTROVE_OK);
}

// Another thread's call while the writer is busy in this one (held inside the write function)
// is refused, not raced.
TEST(CApi, AnotherThreadsCallOnABusyWriterIsRefused) {
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        // Both flags are read and written under the mutex. The write function sets inside, the
        // test sets released, and each side waits for the other's flag.
        bool inside = false, released = false;
    } held;
    const auto write = [](void* user, const uint8_t*, size_t) {
        Held& h = *static_cast<Held*>(user);
        std::unique_lock<std::mutex> lock(h.mutex);
        h.inside = true;
        h.changed.notify_all();
        // Waiting gives up the mutex, so the test's thread can take it and look at inside. As
        // released is never set back, later writes such as the finish's trailer pass straight
        // through.
        h.changed.wait(lock, [&h] { return h.released; });
        return 0;
    };
    const kestrove_settings s = DefaultSettings();
    const std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
    kestrove_writer* gif = nullptr;
    ASSERT_EQ(kestrove_writer_open_callback(&s, write, &held, &gif), KESTROVE_OK);
    // Starts as an error, so the KESTROVE_OK expected at the end can only come from the call on
    // the other thread.
    kestrove_status first = KESTROVE_INTERNAL_ERROR;
    std::thread adding([&] { first = kestrove_writer_add_frame(gif, frames[0].data(), RowBytes(KESTROVE_BGR)); });
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        // Once this returns, the other thread is known to be in the middle of its add, so the
        // calls below overlap it every time and not by luck. The condition is tested before
        // sleeping, so a notice sent earlier isn't missed.
        held.changed.wait(lock, [&held] { return held.inside; });
    }
    EXPECT_EQ(kestrove_writer_add_frame(gif, frames[1].data(), RowBytes(KESTROVE_BGR)), KESTROVE_INVALID_STATE);
    EXPECT_EQ(kestrove_writer_finish(gif), KESTROVE_INVALID_STATE) << "not freed under the other call";
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        // Set under the mutex, so it can't fall between the other thread's test of the flag and
        // its going to sleep, which would leave it waiting for good.
        held.released = true;
    }
    held.changed.notify_all();
    // The join comes before the read of first, which the other thread writes without a lock, and
    // before the finish, which would be refused while the add is running.
    adding.join();
    EXPECT_EQ(first, KESTROVE_OK);
    EXPECT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
}

// Frames prepared by encoders on threads of their own, each with the frame before it, give the
// writer's own bytes: in RGB order and bottom up, on the clock and with durations, with shown
// transparency decided on the writer's thread and coded on the encoders', or added undecided.
TEST(CApi, EncodersOnSeveralThreadsGiveTheWritersBytes) {
    constexpr int kEncoders = 3;
    for (const int32_t format : {KESTROVE_BGRA, KESTROVE_RGB}) {
        const std::vector<std::vector<uint8_t>> frames = Frames(format);
        const ptrdiff_t rowBytes = RowBytes(format);
        for (const bool shown : {false, true}) {
            for (const bool decide : {false, true}) {
                for (const bool durations : {false, true}) {
                    // Deciding is only possible with shown transparency on. That leaves three
                    // combinations of the two, each with and without durations and in both
                    // formats: twelve runs.
                    if (decide && !shown) continue;
                    const std::string label = "format " + std::to_string(format) + (shown ? " shown" : "") +
                                              (decide ? " decided" : "") + (durations ? " durations" : "");
                    kestrove_settings s = DefaultSettings(format);
                    s.high_fidelity = 1;
                    s.shown_transparency = shown;
                    // Gives 40, 53, 66 and so on, so that a duration given to the wrong frame
                    // changes the file.
                    const auto duration = [](size_t i) { return static_cast<int64_t>(40 + 13 * i); };
                    // The reference: the same frames added to a writer directly, top row first and
                    // on a single thread.
                    Collected whole;
                    kestrove_writer* gif = nullptr;
                    ASSERT_EQ(kestrove_writer_open_callback(&s, Collect, &whole, &gif), KESTROVE_OK);
                    for (size_t i = 0; i < frames.size(); ++i) {
                        ASSERT_EQ(durations ? kestrove_writer_add_frame_duration(gif, frames[i].data(), rowBytes, duration(i))
                                            : kestrove_writer_add_frame(gif, frames[i].data(), rowBytes),
                                  KESTROVE_OK);
                    }
                    ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);

                    // Each frame stored bottom up, so that every encoder reads rows with a negative stride.
                    std::vector<std::vector<uint8_t>> bottomUp;
                    for (const std::vector<uint8_t>& f : frames) {
                        std::vector<uint8_t> flipped(f.size());
                        for (int y = 0; y < kHeight; ++y) {
                            std::copy_n(f.begin() + y * rowBytes, rowBytes, flipped.begin() + (kHeight - 1 - y) * rowBytes);
                        }
                        bottomUp.push_back(flipped);
                    }
                    // Given its full size before any thread starts. Each thread then fills only
                    // its own slots and the vector never moves, so no lock is needed.
                    std::vector<kestrove_prepared*> prepared(frames.size(), nullptr);
                    std::vector<std::thread> threads;
                    for (int t = 0; t < kEncoders; ++t) {
                        // The number t is copied because the loop goes on changing it. The rest is
                        // captured by reference and stays alive until the joins below.
                        threads.emplace_back([&, t] {
                            kestrove_encoder* encoder = nullptr;
                            // A failed ASSERT leaves only this lambda. The thread's slots then
                            // stay null, and the loop that adds the frames stops at the first of
                            // them.
                            ASSERT_EQ(kestrove_encoder_new(&s, &encoder), KESTROVE_OK) << kestrove_last_error();
                            // Deals the frames out in turn: thread 0 takes 0, 3, 6, thread 1 takes
                            // 1, 4, 7 and thread 2 takes 2, 5, 8, as far as there are frames.
                            for (size_t i = static_cast<size_t>(t); i < frames.size(); i += kEncoders) {
                                const uint8_t* top = bottomUp[i].data() + (kHeight - 1) * rowBytes;
                                // The frame before usually belongs to another thread, but its
                                // pixels are only read, so no thread waits for another. Frame 0
                                // has none and passes null.
                                const uint8_t* previous = i == 0 ? nullptr : bottomUp[i - 1].data() + (kHeight - 1) * rowBytes;
                                EXPECT_EQ(kestrove_encoder_prepare(encoder, top, -rowBytes, previous, -rowBytes,
                                                                   static_cast<int64_t>(i), &prepared[i]),
                                          KESTROVE_OK)
                                    << kestrove_last_error();
                            }
                            kestrove_encoder_free(encoder);
                        });
                    }
                    // The prepared frames may be used only after the threads that write them are
                    // done.
                    for (std::thread& t : threads) t.join();
                    // The encoders of the threads are gone by now. A prepared frame isn't tied to
                    // the one that made it: another with the same settings can code it.
                    kestrove_encoder* coder = nullptr;
                    ASSERT_EQ(kestrove_encoder_new(&s, &coder), KESTROVE_OK);
                    Collected parts;
                    ASSERT_EQ(kestrove_writer_open_callback(&s, Collect, &parts, &gif), KESTROVE_OK);
                    for (size_t i = 0; i < prepared.size(); ++i) {
                        ASSERT_NE(prepared[i], nullptr) << label;
                        if (decide) {
                            // The order matters: the writer decides, going through the frames in
                            // sequence, then an encoder codes the result, then the writer adds it.
                            ASSERT_EQ(kestrove_writer_decide(gif, prepared[i]), KESTROVE_OK) << label << kestrove_last_error();
                            ASSERT_EQ(kestrove_encoder_code(coder, prepared[i]), KESTROVE_OK) << label;
                        }
                        ASSERT_EQ(durations ? kestrove_writer_add_prepared_duration(gif, prepared[i], duration(i))
                                            : kestrove_writer_add_prepared(gif, prepared[i]),
                                  KESTROVE_OK)
                            << label << " frame " << i << ": " << kestrove_last_error();
                        // Adding a prepared frame doesn't take it over, so the caller frees it
                        // once it has been added.
                        kestrove_prepared_free(prepared[i]);
                    }
                    EXPECT_EQ(kestrove_writer_frame_count(gif), static_cast<int64_t>(frames.size()));
                    ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
                    kestrove_encoder_free(coder);
                    // Compared inside EXPECT_TRUE, so a mismatch prints the label and not the
                    // contents of two whole files.
                    EXPECT_TRUE(parts.bytes == whole.bytes) << label;
                }
            }
        }
    }
}

// Prepared frames that do not fit are refused with a reason, and the writer goes on.
TEST(CApi, PreparedFramesThatDoNotFitAreRefusedAndTheWriterGoesOn) {
    const std::vector<std::vector<uint8_t>> frames = Frames(KESTROVE_BGR);
    const kestrove_settings s = DefaultSettings(KESTROVE_BGR);
    kestrove_settings other = s;
    // One pixel wider than the writer's frames: 22 * 3 = 66 bytes a row, so what this encoder
    // prepares can't go into that writer.
    other.width = kWidth + 1;
    kestrove_encoder* encoder = nullptr;
    kestrove_encoder* wide = nullptr;
    ASSERT_EQ(kestrove_encoder_new(&s, &encoder), KESTROVE_OK);
    ASSERT_EQ(kestrove_encoder_new(&other, &wide), KESTROVE_OK);
    kestrove_settings bad = s;
    bad.height = 0;
    kestrove_encoder* none = nullptr;
    EXPECT_EQ(kestrove_encoder_new(&bad, &none), KESTROVE_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);

    kestrove_prepared* p = reinterpret_cast<kestrove_prepared*>(&bad);  // must be set to NULL on refusal
    // Each row breaks one argument and leaves the other two valid, so the refusal can be traced to
    // the one named in why.
    const struct {
        const uint8_t* pixels;
        ptrdiff_t stride;
        int64_t number;
        const char* why;
    } refused[] = {{nullptr, RowBytes(KESTROVE_BGR), 0, "no pixels"},
                   {frames[0].data(), RowBytes(KESTROVE_BGR) - 1, 0, "a short stride"},
                   {frames[0].data(), RowBytes(KESTROVE_BGR), -1, "a negative number"},
                   {frames[0].data(), RowBytes(KESTROVE_BGR), INT32_MAX, "a number past the last"}};
    for (const auto& c : refused) {
        EXPECT_EQ(kestrove_encoder_prepare(encoder, c.pixels, c.stride, nullptr, 0, c.number, &p),
                  KESTROVE_INVALID_ARGUMENT)
            << c.why;
        EXPECT_EQ(p, nullptr) << c.why;
        EXPECT_STRNE(kestrove_last_error(), "") << c.why;
    }

    kestrove_prepared *first = nullptr, *second = nullptr, *wrongSize = nullptr;
    ASSERT_EQ(kestrove_encoder_prepare(encoder, frames[0].data(), RowBytes(KESTROVE_BGR), nullptr, 0, 0, &first), KESTROVE_OK);
    // Prepared as number 1 against the pixels of frame 0, so it may only follow that frame.
    ASSERT_EQ(kestrove_encoder_prepare(encoder, frames[1].data(), RowBytes(KESTROVE_BGR), frames[0].data(),
                                       RowBytes(KESTROVE_BGR), 1, &second),
              KESTROVE_OK);
    const std::vector<uint8_t> wider(static_cast<size_t>(kWidth + 1) * kHeight * 3, 7);
    ASSERT_EQ(kestrove_encoder_prepare(wide, wider.data(), (kWidth + 1) * 3, nullptr, 0, 0, &wrongSize), KESTROVE_OK);

    Collected out;
    kestrove_writer* gif = nullptr;
    ASSERT_EQ(kestrove_writer_open_callback(&s, Collect, &out, &gif), KESTROVE_OK);
    // The writer is still waiting for number 0. The refusal spoils neither side: the same prepared
    // frame is accepted below, after the first.
    EXPECT_EQ(kestrove_writer_add_prepared(gif, second), KESTROVE_INVALID_ARGUMENT) << "out of order";
    EXPECT_EQ(kestrove_writer_add_prepared(gif, wrongSize), KESTROVE_INVALID_ARGUMENT) << "another size";
    EXPECT_EQ(kestrove_writer_add_prepared(gif, nullptr), KESTROVE_INVALID_ARGUMENT);
    EXPECT_EQ(kestrove_writer_decide(gif, first), KESTROVE_INVALID_ARGUMENT) << "no shown transparency to decide";
    EXPECT_EQ(kestrove_writer_add_prepared(gif, first), KESTROVE_OK) << kestrove_last_error();
    EXPECT_EQ(kestrove_writer_add_prepared(gif, second), KESTROVE_OK) << kestrove_last_error();
    EXPECT_EQ(kestrove_writer_status(gif), KESTROVE_OK);
    ASSERT_EQ(kestrove_writer_finish(gif), KESTROVE_OK);
    TempDir dir;
    // The unnamed stream closes the file at the end of the statement, so it is complete before it
    // is decoded.
    std::ofstream(dir.File("two.gif"), std::ios::binary).write(reinterpret_cast<const char*>(out.bytes.data()),
                                                               static_cast<std::streamsize>(out.bytes.size()));
    const DecodedGif decoded = DecodeGif(dir.File("two.gif"));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    // The three refused additions left nothing in the file.
    EXPECT_EQ(decoded.frames.size(), 2u);
    // Refused or added, the prepared frames still belong to the test, which frees each of them
    // once.
    for (kestrove_prepared* f : {first, second, wrongSize}) kestrove_prepared_free(f);
    kestrove_prepared_free(nullptr);
    kestrove_encoder_free(encoder);
    kestrove_encoder_free(wide);
    kestrove_encoder_free(nullptr);
}

TEST(CApi, EveryStatusHasAText) {
    // Written out by hand, so a status added to the header has to be added here too before its
    // text is checked.
    const kestrove_status statuses[] = {KESTROVE_OK,           KESTROVE_INVALID_ARGUMENT, KESTROVE_IO_ERROR,
                                        KESTROVE_WRITE_CALLBACK, KESTROVE_OUT_OF_MEMORY,  KESTROVE_INVALID_STATE,
                                        KESTROVE_ABI_MISMATCH, KESTROVE_INTERNAL_ERROR};
    std::vector<std::string> texts;
    for (const kestrove_status s : statuses) {
        const std::string text = kestrove_status_text(s);
        EXPECT_FALSE(text.empty());
        // Each text is compared with those before it, which covers every pair once: 28 comparisons
        // for the eight statuses.
        for (const std::string& other : texts) EXPECT_NE(text, other);
        texts.push_back(text);
    }
    // A value outside the list still gets a text, so a host can print whatever number it receives.
    EXPECT_STREQ(kestrove_status_text(static_cast<kestrove_status>(99)), "unknown status");
    // The major version sits above the low 16 bits.
    EXPECT_EQ(kestrove_version() >> 16, static_cast<uint32_t>(KESTROVE_VERSION_MAJOR));
    EXPECT_STREQ(kestrove_version_text(), KESTROVE_VERSION_TEXT);
}
