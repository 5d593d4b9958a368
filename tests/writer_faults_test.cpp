// The output failing at each point a write can fail: a file-size limit (RLIMIT_FSIZE) cuts
// the file at a chosen byte, in a child process so that the limit stays there.

#include <Kestrove/Writer.h>

#include "support/GifDecoder.h"
#include "support/TempDir.h"
#include "support/TestFrames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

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
    }
}
