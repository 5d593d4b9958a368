// Outputs that cannot be opened or written, and arguments the file format cannot hold.

#include <Kestrove/Writer.h>
#include <Kestrove/WriterImpl.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <filesystem>
#include <limits>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

using namespace KestroveTest;

namespace {

// Expects a writer that has already failed. The setters return nothing, so for them the check is
// that the call comes back. The second Finalize and the last line show that closing twice is
// allowed and does not clear the error.
void ExpectEveryCallIsSafe(Kestrove::Writer& writer, const HostFrame& frame) {
    EXPECT_FALSE(writer.WriteFrame(frame.Data(), frame.stride));
    EXPECT_FALSE(writer.WriteFullBlankFrame());
    writer.SetComment("x");
    writer.SetUseDeltaFrames(false);
    writer.Finalize();
    writer.Finalize();
    EXPECT_TRUE(writer.WasError());
}

}  // namespace

TEST(WriterFailures, OutputsThatCannotBeOpened) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("sub"));
    // The first path has no parent directory, and the second names a directory, which cannot be
    // opened for writing.
    const std::string paths[] = {dir.File("missing/a.gif"), dir.File("sub"), ""};
    const HostFrame frame(4, 4, 3);
    for (const std::string& path : paths) {
        Kestrove::Writer writer(path.c_str(), 4, 4, 3, 10.0, true, 0);
        EXPECT_TRUE(writer.WasError()) << path;
        ExpectEveryCallIsSafe(writer, frame);
    }
    Kestrove::Writer nullPath(nullptr, 4, 4, 3, 10.0, true, 0);
    EXPECT_TRUE(nullPath.WasError());
    // The writer must not create missing parent directories on its own.
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

TEST(WriterFailures, DirectoryWithoutWritePermission) {
    TempDir dir;
    // Without the write bit no file can be created here. The execute bit stays so that the owner
    // can still look up names, and the refusal then comes from the missing write permission.
    std::filesystem::permissions(dir.Path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const std::string path = dir.File("a.gif");
    // Shared by the parent and the child. The error flag is read before the writer is destroyed on
    // return.
    auto openRefused = [&path] {
        Kestrove::Writer writer(path.c_str(), 4, 4, 3, 10.0, true, 0);
        return writer.WasError();
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(openRefused());
    } else {
        // Root writes anywhere, so the attempt is made by a child that gives up root.
        const pid_t child = fork();
        if (child == 0) {
            // The group must go first: once setuid has given up root, setgid would be refused.
            // Exit code 3 marks a failed switch, so that it is not mistaken for a writer that
            // missed the refusal.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            // _exit skips destructors and exit handlers, so the child neither removes the parent's
            // temporary directory nor runs the test framework's shutdown.
            _exit(openRefused() ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child killed by a signal has no exit code, so this must hold before the status is
        // compared.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the writer did not report the refused open";
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WriterFailures, FullDeviceIsReportedByFinalize) {
    // The many different colours keep the compressed image from shrinking to a few bytes.
    const HostFrame frame = [] {
        HostFrame f(64, 64, 4);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                f.Set(x, y, RGB{uint8_t(x * 4), uint8_t(y * 4), uint8_t((x ^ y) * 4)});
        return f;
    }();
    // /dev/full opens normally and refuses each write with ENOSPC, so the constructor cannot
    // notice the fault. The results of WriteFrame are ignored because buffered output may fail
    // only later; Finalize is the point by which the error must be known.
    Kestrove::Writer writer("/dev/full", 64, 64, 4, 10.0, false, 0);
    for (int i = 0; i < 3; ++i) static_cast<void>(writer.WriteFrame(frame.Data(), frame.stride));  // may be buffered still
    writer.Finalize();
    EXPECT_TRUE(writer.WasError());
    EXPECT_FALSE(writer.WriteFrame(frame.Data(), frame.stride)) << "no stream after the close";
    writer.Finalize();
    EXPECT_TRUE(writer.WasError());
}

// The cause of a failure is kept: the error number of the first open, write or close that
// failed, through Finalize and after it; refused arguments and a whole file have none.
TEST(WriterFailures, TheCauseOfAFailedOutputIsKept) {
    TempDir dir;
    // By default SIGPIPE would end the whole test process before the writer could report anything.
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is then a failed write, EPIPE
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // With the only read end closed, a write to the other end fails with EPIPE.
    close(pipeEnds[0]);
    HostFrame frame(64, 64, 4);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) frame.Set(x, y, RGB{uint8_t(x * 4), uint8_t(y * 4), uint8_t((x ^ y) * 4)});
    struct Case {
        const char* what;
        // Each writer is made by a function called in its turn, so it is opened, used and
        // finalized before the next one starts. The last two cases share the path good.gif.
        std::function<std::unique_ptr<Kestrove::Writer>()> open;
        int expected;
    };
    const std::string missing = dir.File("missing/a.gif"), good = dir.File("good.gif");
    const Case cases[] = {
        {"a missing directory",
         [&] { return std::make_unique<Kestrove::Writer>(missing.c_str(), 64, 64, 4, 10.0, false, 0); }, ENOENT},
        {"a directory", [&] { return std::make_unique<Kestrove::Writer>(dir.Path().c_str(), 64, 64, 4, 10.0, false, 0); },
         EISDIR},
        {"a full device", [] { return std::make_unique<Kestrove::Writer>("/dev/full", 64, 64, 4, 10.0, false, 0); },
         ENOSPC},
        {"a pipe nobody reads",
         [&] {
             // The test does not close this end itself, because the writer closes the descriptor
             // it is given.
             return std::make_unique<Kestrove::Writer>(Kestrove::FileDescriptor{pipeEnds[1]}, 64, 64, 4, 10.0, false,
                                                       0);
         },
         EPIPE},
        {"a negative descriptor",
         [] { return std::make_unique<Kestrove::Writer>(Kestrove::FileDescriptor{-1}, 64, 64, 4, 10.0, false, 0); },
         EBADF},
        {"refused arguments", [&] { return std::make_unique<Kestrove::Writer>(good.c_str(), 0, 64, 4, 10.0, false, 0); },
         0},
        {"a whole file", [&] { return std::make_unique<Kestrove::Writer>(good.c_str(), 64, 64, 4, 10.0, false, 0); }, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Kestrove::Writer> writer = c.open();
        for (int i = 0; i < 3; ++i) static_cast<void>(writer->WriteFrame(frame.Data(), frame.stride));  // may be buffered still
        writer->Finalize();
        // Refused arguments set WasError but no system call has failed, so the expected error
        // number is 0 and this case has to be named apart from the whole file, which also has 0.
        EXPECT_EQ(writer->WasError(), c.expected != 0 || std::string(c.what) == "refused arguments") << c.what;
        EXPECT_EQ(writer->SystemError(), c.expected) << c.what << ": " << std::strerror(writer->SystemError());
    }
    // Signal handling belongs to the whole process, so the default is put back for the tests that
    // follow.
    std::signal(SIGPIPE, SIG_DFL);
}

namespace Kestrove {
// Sets the counter directly, since nobody can write two thousand million frames in a test. Only
// the count changes; the picture and the file written so far stay as they are.
struct WriterImplTestAccess {
    static void SetFrameCount(WriterImpl& engine, int32_t count) { engine._FrameCount = count; }
};
}  // namespace Kestrove

// The frame count is 32 bits: the frame that would make it wrap is refused, with WasError, and
// the file written so far still closes whole.
TEST(WriterFailures, TheFrameCountNeverWraps) {
    TempDir dir;
    const std::string path = dir.File("many.gif");
    HostFrame red(4, 4, 3), blue(4, 4, 3);
    red.Fill(RGB{200, 30, 40});
    blue.Fill(RGB{20, 40, 220});
    {
        Kestrove::WriterImpl engine(path.c_str(), 4, 4, 3, 10.0, true, 0);
        ASSERT_TRUE(engine.WriteFrame(red.Data(), red.stride));
        // The count goes from 1 to INT32_MAX - 1, so the blue frame brings it to INT32_MAX and the
        // next red one has no number left. From then on blank frames and holds are refused too.
        Kestrove::WriterImplTestAccess::SetFrameCount(engine, INT32_MAX - 1);
        EXPECT_TRUE(engine.WriteFrame(blue.Data(), blue.stride)) << "the last frame it can count";
        EXPECT_FALSE(engine.WasError());
        EXPECT_FALSE(engine.WriteFrame(red.Data(), red.stride));
        EXPECT_TRUE(engine.WasError());
        EXPECT_FALSE(engine.WriteFullBlankFrame());
        EXPECT_FALSE(engine.HoldLastFrame(1));
        // PrepareFrame is given the frame number as an argument instead of counting, so the limit
        // is checked on this path separately: INT32_MAX itself is refused.
        Kestrove::WriterImpl encoder(Kestrove::WriterImpl::InMemory{}, 4, 4, 3, 10.0, true);
        std::vector<uint8_t> blocks;
        EXPECT_FALSE(encoder.PrepareFrame(Kestrove::GifBitmap(red.bytes.data(), 4, 4, red.stride, 3), nullptr,
                                          INT32_MAX, blocks));
        // Although the writer has failed, Finalize still has to end the file properly; the decoder
        // below finds both accepted frames.
        engine.Finalize();
    }
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 2u);
    // The palette only approximates colours, so each channel may be off by up to 8.
    EXPECT_LE(ChannelDistance(gif.frames[1].canvas[0], RGB{20, 40, 220}), 8);

    // A hold that would pass the count is refused whole.
    Kestrove::WriterImpl held(dir.File("held.gif").c_str(), 4, 4, 3, 10.0, true, 0);
    ASSERT_TRUE(held.WriteFrame(red.Data(), red.stride));
    // A hold of 5 would reach INT32_MAX exactly, and 6 is one too many. Unlike a hold of 0 frames
    // or one before the first frame, which is refused without an error, this one sets WasError.
    Kestrove::WriterImplTestAccess::SetFrameCount(held, INT32_MAX - 5);
    EXPECT_FALSE(held.HoldLastFrame(6));
    EXPECT_TRUE(held.WasError());
}

TEST(WriterFailures, FramesAfterFinalizeAreRefused) {
    TempDir dir;
    const std::string path = dir.File("f.gif");
    const HostFrame frame(4, 4, 3);
    Kestrove::Writer writer(path.c_str(), 4, 4, 3, 10.0, true, 0);
    EXPECT_TRUE(writer.WriteFrame(frame.Data(), frame.stride));
    writer.Finalize();
    // Finalize has closed the file by now, so this copy is complete and can be compared after the
    // late calls.
    const auto bytes = ReadFileBytes(path);
    EXPECT_FALSE(writer.WriteFrame(frame.Data(), frame.stride));
    EXPECT_FALSE(writer.WriteFullBlankFrame());
    writer.SetComment("after");
    writer.Finalize();
    // Calls after a good Finalize are refused but do not turn the finished file into a failed one.
    EXPECT_FALSE(writer.WasError());
    EXPECT_EQ(ReadFileBytes(path), bytes) << "a second Finalize writes nothing";
}

TEST(WriterFailures, ArgumentsTheFormatCannotHoldAreRefusedBeforeOpening) {
    // NaN compares false with every number, so a range check written only as fps <= 0 would let it
    // through; infinity is above zero and needs its own refusal as well.
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        int width, height, bpp;
        double fps;
        int playback;
    };
    // Width and height have 16-bit fields, so 65535 is their limit. The long row needs 65535 *
    // 40000 = 2621400000 bytes, more than an int holds. Playback 65537 would need a loop count of
    // 65536, one above its field.
    const Case cases[] = {
        {"width 0", 0, 4, 3, 10, 0},
        {"height 0", 4, 0, 3, 10, 0},
        {"negative width", -4, 4, 3, 10, 0},
        {"width 65536", 65536, 4, 3, 10, 0},
        {"height 65536", 4, 65536, 3, 10, 0},
        {"bpp 0", 4, 4, 0, 10, 0},
        {"bpp 2", 4, 4, 2, 10, 0},
        {"row too long", 65535, 4, 40000, 10, 0},
        {"fps 0", 4, 4, 3, 0, 0},
        {"fps negative", 4, 4, 3, -5, 0},
        {"fps NaN", 4, 4, 3, nan, 0},
        {"fps infinite", 4, 4, 3, inf, 0},
        {"playback -1", 4, 4, 3, 10, -1},
        {"playback 65537", 4, 4, 3, 10, 65537},
        {"playback INT_MAX", 4, 4, 3, 10, std::numeric_limits<int>::max()},
    };
    const HostFrame frame(4, 4, 3);
    for (const Case& c : cases) {
        // A new directory for each case means that a file found afterwards can only come from that
        // case.
        TempDir dir;
        const std::string path = dir.File("x.gif");
        {
            Kestrove::Writer writer(path.c_str(), c.width, c.height, c.bpp, c.fps, true, c.playback);
            EXPECT_TRUE(writer.WasError()) << c.what;
            ExpectEveryCallIsSafe(writer, frame);
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what << ": nothing is created";
    }
}

TEST(WriterFailures, LargestAcceptedArguments) {
    TempDir dir;
    const std::string path = dir.File("big.gif");
    {
        // Each value sits at or near the edge of what is accepted: 65536 playbacks are stored as
        // 65535 repeats. At 1e-9 fps one frame lasts 1e11 hundredths, too much even for 32 bits,
        // and must come out as the largest delay, 65535.
        Kestrove::Writer writer(path.c_str(), 65535, 1, 8, 1e-9, true, 65536);
        EXPECT_FALSE(writer.WasError());
        EXPECT_TRUE(writer.WriteFullBlankFrame());
    }
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, 65535);
    EXPECT_EQ(gif.loopCount, 65535);
    ASSERT_EQ(gif.frames.size(), 1u);
    EXPECT_EQ(gif.frames[0].delay, 65535);
}

// Arguments a host may get wrong once the writer is open: each has a defined result and
// nothing is read or written out of bounds (the sanitizer builds check the bounds).
TEST(WriterFailures, BadArgumentsBetweenFrames) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    for (int bpp = 3; bpp <= 8; ++bpp) {
        TempDir dir;
        const std::string path = dir.File("b.gif");
        HostFrame frame(9, 7, bpp, 2);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9; ++x) frame.Set(x, y, RGB{uint8_t(x * 25), uint8_t(y * 30), 77});
        {
            Kestrove::Writer writer(path.c_str(), 9, 7, bpp, 10.0, true, 0);
            // These three calls are refused without setting WasError, so the writer stays usable.
            // The second stride is one byte short of a row, 26 instead of 27 at 3 bytes per pixel.
            EXPECT_FALSE(writer.WriteFrame(nullptr, frame.stride));
            EXPECT_FALSE(writer.WriteFrame(frame.Data(), 9 * bpp - 1));
            EXPECT_FALSE(writer.WriteFrame(frame.Data(), -frame.stride));
            // A dithering factor that is not finite or is absurdly large must not make the frame
            // fail, since the setter has no way to refuse it.
            for (double factor : {nan, inf, -inf, 1e300, -1e-300}) {
                writer.SetDitheringFactor(factor);
                EXPECT_TRUE(writer.WriteFrame(frame.Data(), frame.stride))
                    << "bpp " << bpp << " factor " << factor;
                // NaN > 0 is false, so NaN and the negative factors set the pixel at x = 2 and the
                // others the one at x = 1. Both are set after two rounds, so the last two frames
                // repeat the third.
                frame.Set(factor > 0 ? 1 : 2, 3, RGB{1, 2, 3});
            }
            // The text takes 393 sub-blocks, 392 of 255 bytes and one of 40.
            writer.SetComment(std::string(100000, 'z').c_str());
            EXPECT_FALSE(writer.WasError());
        }
        const DecodedGif gif = DecodeGif(path);
        ASSERT_TRUE(gif.ok) << gif.error;
        // One frame for each factor: the refused calls add none, and the repeated pictures still
        // count.
        EXPECT_EQ(gif.frames.size(), 5u);
        ASSERT_EQ(gif.comments.size(), 2u) << "the blank comment, then the closing one";
        // EXPECT_TRUE with the size as its message keeps a failure from printing both texts of
        // 100000 characters.
        EXPECT_TRUE(gif.comments[1] == std::string(100000, 'z')) << gif.comments[1].size() << " bytes";
    }
}
