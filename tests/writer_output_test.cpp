// Where the bytes go: files created as ordinary new files, a descriptor the host opened, a
// write that fails for a while, and memory that runs out in the middle of an animation.

#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KestroveTest;

namespace {

std::vector<HostFrame> Frames(int count, int width = 64, int height = 48) {
    std::vector<HostFrame> frames;
    for (int k = 0; k < count; ++k) {
        HostFrame f(width, height, 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                f.Set(x, y, RGB{uint8_t(x * 4 + k * 20), uint8_t(y * 5), uint8_t((x * y + k * 7) & 255)});
        frames.push_back(f);
    }
    return frames;
}

void WriteFrames(Kestrove::Writer& writer, const std::vector<HostFrame>& frames) {
    for (const HostFrame& f : frames) EXPECT_TRUE(writer.WriteFrame(f.Data(), f.stride));
    writer.Finalize();
    EXPECT_FALSE(writer.WasError());
}

// Runs body in a child process and gives its exit status (-1 when it did not exit).
template <class Body>
int InChild(Body body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A file written by the library gets the permissions any new file gets under the umask.
TEST(WriterOutput, NewFilesFollowTheUmask) {
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{022, 0644}, {077, 0600}, {002, 0664}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.File("m.gif");
        const mode_t old = umask(c.umask);
        {
            Kestrove::Writer writer(path.c_str(), 64, 48, 3, 10.0, true, 0);
            WriteFrames(writer, Frames(1));
        }
        umask(old);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << "umask " << std::oct << c.umask;
    }
}

// The descriptor constructor writes what the path constructor writes, to a file or a pipe,
// and owns the descriptor: it is closed when finished and when the arguments are refused.
TEST(WriterOutput, DescriptorOutputWritesTheSameBytes) {
    TempDir dir;
    const std::vector<HostFrame> frames = Frames(3);
    {
        Kestrove::Writer writer(dir.File("path.gif").c_str(), 64, 48, 3, 10.0, true, 0);
        WriteFrames(writer, frames);
    }
    const std::vector<uint8_t> expected = ReadFileBytes(dir.File("path.gif"));

    const int fd = open(dir.File("fd.gif").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        Kestrove::Writer writer(Kestrove::FileDescriptor{fd}, 64, 48, 3, 10.0, true, 0);
        WriteFrames(writer, frames);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the writer closed its descriptor";
    EXPECT_EQ(ReadFileBytes(dir.File("fd.gif")), expected);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t reader = fork();
    if (reader == 0) {  // copies the pipe into a file
        close(pipeFds[1]);
        const int out = open(dir.File("pipe.gif").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            if (write(out, buffer, static_cast<size_t>(n)) != n) _exit(1);
        _exit(0);
    }
    close(pipeFds[0]);
    {
        Kestrove::Writer writer(Kestrove::FileDescriptor{pipeFds[1]}, 64, 48, 3, 10.0, true, 0);
        WriteFrames(writer, frames);
    }
    int status = 0;
    waitpid(reader, &status, 0);  // returns only once the writer closed the pipe
    EXPECT_EQ(ReadFileBytes(dir.File("pipe.gif")), expected);

    const int refused = open(dir.File("refused.gif").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    {
        Kestrove::Writer writer(Kestrove::FileDescriptor{refused}, 0, 48, 3, 10.0, true, 0);
        EXPECT_TRUE(writer.WasError());
    }
    EXPECT_EQ(fcntl(refused, F_GETFD), -1) << "a refused writer closes its descriptor too";
    Kestrove::Writer negative(Kestrove::FileDescriptor{-1}, 64, 48, 3, 10.0, true, 0);
    EXPECT_TRUE(negative.WasError());
}

// The host's write function gets the bytes the path constructor writes, one call a frame and
// one for the close; one that fails ends the writer, which says why.
TEST(WriterOutput, AWriteFunctionGetsTheFileAndItsFailureIsTold) {
    TempDir dir;
    const std::vector<HostFrame> frames = Frames(3);
    {
        Kestrove::Writer writer(dir.File("path.gif").c_str(), 64, 48, 3, 10.0, true, 0);
        WriteFrames(writer, frames);
    }
    struct Taken {
        std::vector<uint8_t> bytes;
        int calls = 0;
        int failOn = 0;
    };
    const auto take = [](void* user, const unsigned char* bytes, size_t length) {
        Taken& t = *static_cast<Taken*>(user);
        if (++t.calls == t.failOn) return -1;
        t.bytes.insert(t.bytes.end(), bytes, bytes + length);
        return 0;
    };
    Taken all;
    {
        Kestrove::Writer writer(Kestrove::WriteFunction{take, &all}, 64, 48, 3, 10.0, true, 0);
        WriteFrames(writer, frames);
        EXPECT_EQ(writer.BytesWritten(), all.bytes.size());
        EXPECT_FALSE(writer.WriteFunctionFailed());
    }
    EXPECT_EQ(all.bytes, ReadFileBytes(dir.File("path.gif")));
    EXPECT_EQ(all.calls, static_cast<int>(frames.size()) + 1);

    Taken failing;
    failing.failOn = 2;
    Kestrove::Writer writer(Kestrove::WriteFunction{take, &failing}, 64, 48, 3, 10.0, true, 0);
    EXPECT_TRUE(writer.WriteFrame(frames[0].Data(), frames[0].stride));
    EXPECT_FALSE(writer.WriteFrame(frames[1].Data(), frames[1].stride));
    EXPECT_TRUE(writer.WasError());
    EXPECT_TRUE(writer.WriteFunctionFailed());
    EXPECT_EQ(writer.SystemError(), 0);
    EXPECT_FALSE(writer.WriteFrame(frames[2].Data(), frames[2].stride));
    writer.Finalize();
    EXPECT_EQ(failing.calls, 2) << "nothing is handed on after the failure";
    Kestrove::Writer none(Kestrove::WriteFunction{nullptr, nullptr}, 64, 48, 3, 10.0, true, 0);
    EXPECT_TRUE(none.WasError());
}

// Frames with durations: one clock a writer, chosen by its first frame; the timescale is set
// before the first duration.
TEST(WriterOutput, FramesWithDurationsKeepToTheirClock) {
    TempDir dir;
    const std::vector<HostFrame> frames = Frames(3);
    const std::string path = dir.File("durations.gif");
    {
        Kestrove::Writer writer(path.c_str(), 64, 48, 3, 10.0, true, 0);
        EXPECT_FALSE(writer.SetTimescale(0));
        EXPECT_TRUE(writer.SetTimescale(30000));
        EXPECT_FALSE(writer.WriteFrame(frames[0].Data(), frames[0].stride, -1));
        EXPECT_TRUE(writer.WriteFrame(frames[0].Data(), frames[0].stride, 1001));
        EXPECT_FALSE(writer.SetTimescale(1000)) << "the durations so far are in the first timescale";
        EXPECT_FALSE(writer.WriteFrame(frames[1].Data(), frames[1].stride)) << "a tick among durations";
        EXPECT_FALSE(writer.HoldLastFrame(2));
        EXPECT_FALSE(writer.WriteFullBlankFrame());
        EXPECT_TRUE(writer.WriteFrame(frames[1].Data(), frames[1].stride, 1001));
        EXPECT_TRUE(writer.WriteFrame(frames[2].Data(), frames[2].stride, 1001));
        writer.Finalize();
        EXPECT_FALSE(writer.WasError());
    }
    const DecodedGif gif = DecodeGif(path);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 3u);
    // Starts 0, 3.34, 6.67, 10.01 hundredths: 0, 3, 7, 10.
    EXPECT_EQ(gif.frames[0].delay, 3);
    EXPECT_EQ(gif.frames[1].delay, 4);
    EXPECT_EQ(gif.frames[2].delay, 3);

    Kestrove::Writer ticks(dir.File("ticks.gif").c_str(), 64, 48, 3, 10.0, true, 0);
    EXPECT_TRUE(ticks.WriteFrame(frames[0].Data(), frames[0].stride));
    EXPECT_FALSE(ticks.WriteFrame(frames[1].Data(), frames[1].stride, 100)) << "a duration among ticks";
    EXPECT_FALSE(ticks.WasError());
}

// Writes fail for a while (the file-size limit lowered, then raised again) and then work:
// the damaged file must never be reported as written. Every frame from the failure on is
// refused, Finalize fails and WasError stays true.
TEST(WriterOutput, AFailedWritePoisonsTheRestOfTheFile) {
    TempDir dir;
    const std::string path = dir.File("t.gif");
    const std::vector<HostFrame> frames = Frames(6);
    const int status = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        Kestrove::Writer writer(path.c_str(), 64, 48, 3, 10.0, true, 0);
        int written = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i == 2) {  // room for frame 2 to start, not to end
                struct stat st {};
                stat(path.c_str(), &st);
                limit.rlim_cur = static_cast<rlim_t>(st.st_size) + 100;
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (i == 4) {
                limit.rlim_cur = unlimited;
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            const bool ok = writer.WriteFrame(frames[i].Data(), frames[i].stride);
            written += ok;
            if (i >= 2 && ok) return 10 + static_cast<int>(i);  // a frame after the failure was taken
        }
        if (written != 2) return 2;
        if (!writer.WasError()) return 3;
        if (writer.WriteFullBlankFrame()) return 4;
        writer.Finalize();
        return writer.WasError() ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << "2: frames before the limit lost; 3, 5: WasError false; 4: blank frame "
                            "taken; 1x: frame x taken after the failure";
}

// Out of memory in WriteFrame: the exception means nothing of the frame is in the file.
// Allocations in the writer go through the global operator new, which a child process
// makes fail above a size, so that the copy of a frame of a new shape cannot be made.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
size_t gFailAbove = 0;  // 0: never fail
}

void* operator new(size_t size) {
    if (gFailAbove != 0 && size > gFailAbove) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

TEST(WriterOutput, OutOfMemoryInTheFirstFrameLeavesNothingOfIt) {
    TempDir dir;
    const std::string path = dir.File("oom1.gif");
    const int width = 640, height = 480;
    const std::vector<HostFrame> frames = Frames(1, width, height);
    const int status = InChild([&] {
        Kestrove::Writer writer(path.c_str(), width, height, 3, 10.0, true, 0);
        // The index rows exist already; the copy of the first frame (width x height x 3 bytes)
        // is the largest allocation a frame makes.
        gFailAbove = static_cast<size_t>(width) * height * 3 - 1;
        bool threw = false;
        try {
            static_cast<void>(writer.WriteFrame(frames[0].Data(), frames[0].stride));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        gFailAbove = 0;
        if (!threw) return 2;
        writer.Finalize();
        const DecodedGif gif = DecodeGif(path);
        return gif.frames.empty() ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "2: nothing threw; 3: the frame that threw is in the file";
}
#endif
