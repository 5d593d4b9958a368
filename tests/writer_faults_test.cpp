// The output failing at each point a write can fail: a file-size limit (RLIMIT_FSIZE) cuts
// the file at a chosen byte, in a child process so that the limit stays there; giflib's colour
// tables and the output's close are made to fail on demand.

#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KestroveTest;

namespace {

constexpr int kFrames = 4;

std::vector<HostFrame> Frames() {
    std::vector<HostFrame> frames;
    for (int k = 0; k < kFrames; ++k) {
        HostFrame f(64, 48, 3);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                f.Set(x, y, RGB{uint8_t(x * 4 + k * 20), uint8_t(y * 5), uint8_t((x * y + k * 7) & 255)});
        frames.push_back(f);
    }
    return frames;
}

struct Outcome {
    bool constructedOk = false;
    int framesWritten = 0;
    bool errorAfterFinalize = false;
    int systemError = 0;
};

Outcome WriteAll(const std::string& path) {
    Outcome o;
    const std::vector<HostFrame> frames = Frames();
    Kestrove::Writer writer(path.c_str(), 64, 48, 3, 10.0, true, 0);
    o.constructedOk = !writer.WasError();
    writer.SetComment(std::string(300, 'c').c_str());
    for (const HostFrame& f : frames) o.framesWritten += writer.WriteFrame(f.Data(), f.stride);
    writer.Finalize();
    o.errorAfterFinalize = writer.WasError();
    o.systemError = writer.SystemError();
    return o;
}

// Runs WriteAll in a child whose files may grow to limit bytes at most.
Outcome WriteAllWithLimit(const std::string& path, rlim_t limit) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        const rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        const Outcome o = WriteAll(path);
        (void)!write(fds[1], &o, sizeof o);
        _exit(0);
    }
    close(fds[1]);
    Outcome o;
    const bool got = read(fds[0], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child crashed at limit " << limit;
    return o;
}

}  // namespace

TEST(WriterFaults, EveryCutOfTheOutputIsReported) {
    TempDir dir;
    const std::string full = dir.File("full.gif");
    const Outcome whole = WriteAll(full);
    ASSERT_TRUE(whole.constructedOk && !whole.errorAfterFinalize && whole.framesWritten == kFrames);
    const rlim_t size = ReadFileBytes(full).size();
    ASSERT_GT(size, 4096u) << "the cuts below assume the file spans several stdio buffers";

    // In the header; in the looping block; in the first frame; on a buffer boundary; in a
    // middle frame; in the closing comment; the trailer alone.
    const rlim_t limits[] = {0, 3, 20, 60, 900, 4096, 4097, size / 2, size - 200, size - 20, size - 1};
    for (rlim_t limit : limits) {
        const std::string path = dir.File("cut-" + std::to_string(limit) + ".gif");
        const Outcome o = WriteAllWithLimit(path, limit);
        const bool reportedSuccess = o.constructedOk && o.framesWritten == kFrames && !o.errorAfterFinalize;
        EXPECT_FALSE(reportedSuccess) << "a file cut at " << limit << " of " << size << " bytes";
        EXPECT_TRUE(o.errorAfterFinalize) << "WasError after Finalize, cut at " << limit;
        EXPECT_EQ(o.systemError, EFBIG) << "the cause, cut at " << limit;
    }
}

// giflib's colour tables, made to fail on demand: the test binary's definition comes before
// the shared library's, which it calls otherwise.
namespace {
int gColorTablesToFail = 0;
}  // namespace

extern "C" ColorMapObject* GifMakeMapObject(int colorCount, const GifColorType* colorMap) {
    using Make = ColorMapObject* (*)(int, const GifColorType*);
    static const Make real = reinterpret_cast<Make>(dlsym(RTLD_NEXT, "GifMakeMapObject"));
    if (gColorTablesToFail > 0) {
        --gColorTablesToFail;
        return nullptr;
    }
    return real(colorCount, colorMap);
}

// A colour table that cannot be allocated is the frame running out of memory: it throws,
// nothing of it is written, the writer is not failed, and the same frame given again shows.
TEST(WriterFaults, AColourTableThatCannotBeMadeLosesNoFrame) {
    const RGB red{200, 30, 40}, green{30, 200, 60};
    for (const bool highFidelity : {false, true}) {
        for (const bool fullBlank : {false, true}) {
            TempDir dir;
            const std::string path = dir.File("retry.gif");
            HostFrame first(16, 8, 4), second(16, 8, 4);
            first.Fill(red);
            second.Fill(green);
            {
                Kestrove::Writer writer(path.c_str(), 16, 8, 4, 10.0, true, 0);
                writer.SetUseHighFidelity(highFidelity);
                ASSERT_TRUE(writer.WriteFrame(first.Data(), first.stride));
                gColorTablesToFail = 1;
                if (fullBlank) {
                    EXPECT_THROW(writer.WriteFullBlankFrame(), std::bad_alloc);
                    EXPECT_TRUE(writer.WriteFullBlankFrame());
                    gColorTablesToFail = 1;
                }
                EXPECT_THROW(static_cast<void>(writer.WriteFrame(second.Data(), second.stride)), std::bad_alloc);
                gColorTablesToFail = 0;
                EXPECT_FALSE(writer.WasError());
                EXPECT_TRUE(writer.WriteFrame(second.Data(), second.stride));
                writer.Finalize();
                EXPECT_FALSE(writer.WasError());
            }
            const DecodedGif gif = DecodeGif(path);
            ASSERT_TRUE(gif.ok) << gif.error;
            ASSERT_EQ(gif.frames.size(), fullBlank ? 3u : 2u) << "nothing of the failed frames written";
            EXPECT_LE(ChannelDistance(gif.frames.back().canvas[0], green), 8)
                << "the frame given again shows; high fidelity " << highFidelity << ", blank " << fullBlank;
        }
    }
}

// close() made to fail for one descriptor, as a file system that reports a lost write only when
// the file is closed (NFS, a full quota) does. The descriptor is closed all the same.
namespace {
int gCloseToFail = -1;
}  // namespace

extern "C" int close(int fd) {
    using Close = int (*)(int);
    static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    const int result = real(fd);
    if (fd != gCloseToFail || result != 0) return result;
    gCloseToFail = -1;
    errno = EIO;
    return -1;
}

// A close that fails fails the file: the writer says so after Finalize, with the cause, through
// a path and through a descriptor alike.
TEST(WriterFaults, AFailedCloseIsReportedWithItsCause) {
    const std::vector<HostFrame> frames = Frames();
    for (const bool byPath : {false, true}) {
        TempDir dir;
        const std::string path = dir.File("closed.gif");
        std::unique_ptr<Kestrove::Writer> writer;
        if (byPath) {
            // The writer's descriptor is the lowest free one, which a descriptor opened and closed
            // just before it shows.
            const int probe = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(probe, 0);
            gCloseToFail = -1;
            ASSERT_EQ(::close(probe), 0);
            writer = std::make_unique<Kestrove::Writer>(path.c_str(), 64, 48, 3, 10.0, true, 0);
            gCloseToFail = probe;
        } else {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            writer = std::make_unique<Kestrove::Writer>(Kestrove::FileDescriptor{fd}, 64, 48, 3, 10.0, true, 0);
            gCloseToFail = fd;
        }
        ASSERT_FALSE(writer->WasError());
        for (const HostFrame& f : frames) ASSERT_TRUE(writer->WriteFrame(f.Data(), f.stride));
        writer->Finalize();
        EXPECT_TRUE(writer->WasError()) << (byPath ? "by path" : "by descriptor");
        EXPECT_EQ(writer->SystemError(), EIO) << (byPath ? "by path" : "by descriptor");
        EXPECT_EQ(gCloseToFail, -1) << "the writer's close was the one made to fail";
        gCloseToFail = -1;
    }
}
