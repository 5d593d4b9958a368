// The tool's output file and the signal handlers that clean up after it, through the tool's
// core library: each case runs in a child process, which the signal ends.

#include "Output.h"

#include "support/TempDir.h"
#include "support/GifDecoder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KestroveTest;
using kestrove_tool::Output;

namespace {

// A signal raised from inside one system call, as if it had come from outside at that moment.
int gSignalInLinkat = 0;
int gSignalAfterMkstemp = 0;

}  // namespace

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    using Call = int (*)(int, const char*, int, const char*, int);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "linkat"));
    if (gSignalInLinkat != 0) raise(gSignalInLinkat);
    return real(fromDir, from, toDir, to, flags);
}

bool gFailFchmod = false;
bool gFailDirectorySync = false;

extern "C" int fchmod(int fd, mode_t mode) {
    using Call = int (*)(int, mode_t);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "fchmod"));
    if (gFailFchmod) {
        errno = EPERM;
        return -1;
    }
    return real(fd, mode);
}

extern "C" int fsync(int fd) {
    using Call = int (*)(int);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (gFailDirectorySync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int mkstemp(char* pattern) {
    using Call = int (*)(char*);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "mkstemp"));
    const int fd = real(pattern);
    if (gSignalAfterMkstemp != 0) raise(gSignalAfterMkstemp);
    return fd;
}

namespace {

struct Ending {
    bool signaled = false;
    int signal = 0;
    int status = -1;
};

// Runs body in a child; its exit status, or the signal that ended it.
template <class Body>
Ending InChild(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Ending e;
    e.signaled = WIFSIGNALED(status);
    e.signal = e.signaled ? WTERMSIG(status) : 0;
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return e;
}

std::string Slurp(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Names(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    return names;
}

// Opens a named temporary output, then tells the parent (one byte on ready) and waits for
// the signal; exit 3 when the output cannot be opened.
void OpenAndWait(const std::string& path, int ready) {
    Output output(Output::Temporary::kNamed);
    std::string error;
    if (output.Open(path, error) != Output::Refusal::kNone) _exit(3);
    (void)!write(ready, "r", 1);
    for (;;) pause();
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Waits for the child, which was sent `signal`. ThreadSanitizer defers a signal to its own
// runtime and now and then never hands one sent just after a fork to the handler (seen for the
// first signal of this test, about once in 20 runs under load): in such a build alone, the same
// signal is sent again every second while the child lives.
void WaitForSignalled(pid_t child, int signal, int& status) {
    if (!kThreadSanitizer) {
        waitpid(child, &status, 0);
        return;
    }
    for (int tenths = 1; waitpid(child, &status, WNOHANG) == 0; ++tenths) {
        usleep(100000);
        if (tenths % 10 == 0) kill(child, signal);
    }
}

}  // namespace

// Each signal whose default ends the process removes the named temporary file and then ends
// the process by itself; one inherited as ignored (nohup) stays ignored.
TEST(ToolOutput, TerminatingSignalsRemoveTheNamedTemporaryFile) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                           SIGXCPU, SIGRTMIN, SIGRTMAX};
    for (const int signal : signals) {
        for (const bool ignoredBefore : {false, true}) {
            TempDir dir;
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            const pid_t child = fork();
            if (child == 0) {
                close(ready[0]);
                if (ignoredBefore) std::signal(signal, SIG_IGN);
                kestrove_tool::HandleTerminatingSignals();
                OpenAndWait(dir.File("s.gif"), ready[1]);
            }
            close(ready[1]);
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the output did not open";
            close(ready[0]);
            ASSERT_EQ(Names(dir).size(), 1u) << "the named temporary file";
            kill(child, signal);
            if (ignoredBefore) {
                usleep(100000);
                EXPECT_EQ(Names(dir).size(), 1u) << strsignal(signal) << " was to stay ignored";
                kill(child, SIGKILL);
            }
            int status = 0;
            WaitForSignalled(child, ignoredBefore ? SIGKILL : signal, status);
            ASSERT_TRUE(WIFSIGNALED(status)) << strsignal(signal);
            EXPECT_EQ(WTERMSIG(status), ignoredBefore ? SIGKILL : signal) << strsignal(signal);
            if (!ignoredBefore) {
                EXPECT_TRUE(Names(dir).empty()) << strsignal(signal) << " left the file";
            }
        }
    }
}

// A signal that comes while the temporary file is being made or named never loses a file:
// the one mkstemp has just made is removed, and a name that was someone else's is left alone.
TEST(ToolOutput, ASignalWhileTheTemporaryFileIsNamedRemovesOnlyTheToolsOwn) {
    {
        TempDir dir;
        const Ending e = InChild([&] {
            kestrove_tool::HandleTerminatingSignals();
            gSignalAfterMkstemp = SIGTERM;
            Output output(Output::Temporary::kNamed);
            std::string error;
            output.Open(dir.File("s.gif"), error);
            _exit(4);  // the signal was to end the process once the file was the tool's
        });
        EXPECT_TRUE(e.signaled && e.signal == SIGTERM) << "status " << e.status;
        EXPECT_TRUE(Names(dir).empty()) << "the temporary file leaked";
    }
#ifdef __linux__
    if (access("/proc/self/fd", X_OK) != 0) GTEST_SKIP() << "no /proc: no unnamed files to link";
    TempDir dir;
    const std::string target = dir.File("s.gif");
    const Ending e = InChild([&] {
        // The first name the commit tries is taken by a file that is not the tool's.
        std::ofstream(target + ".partial-" + std::to_string(getpid()) + "-0") << "someone else's";
        kestrove_tool::HandleTerminatingSignals();
        Output output;
        std::string error;
        if (output.Open(target, error) != Output::Refusal::kNone) _exit(3);
        gSignalInLinkat = SIGTERM;
        output.Commit(error);
        _exit(4);
    });
    EXPECT_TRUE(e.signaled && e.signal == SIGTERM) << "status " << e.status;
    const std::vector<std::string> left = Names(dir);
    ASSERT_EQ(left.size(), 1u) << "the other file and nothing else";
    EXPECT_EQ(Slurp(dir.File(left[0])), "someone else's");
#endif
}

// A new file that cannot be given its permissions, and a commit whose new name cannot be made
// durable, are failures with the reason, not successes.
TEST(ToolOutput, WhatTheCommitCannotDoIsReported) {
    TempDir dir;
    std::ofstream(dir.File("old.gif")) << "old";
    for (const Output::Temporary temporary : {Output::Temporary::kUnnamedWherePossible, Output::Temporary::kNamed}) {
        for (const char* name : {"new.gif", "old.gif"}) {
            // An unnamed new file is made with its permissions; the others are given theirs.
            if (temporary != Output::Temporary::kNamed && std::string(name) == "new.gif") continue;
            Output output(temporary);
            std::string error;
            gFailFchmod = true;
            EXPECT_EQ(output.Open(dir.File(name), error), Output::Refusal::kFailed) << name;
            gFailFchmod = false;
            EXPECT_NE(error.find("permissions"), std::string::npos) << error;
        }
        Output output(temporary);
        std::string error;
        ASSERT_EQ(output.Open(dir.File("new.gif"), error), Output::Refusal::kNone) << error;
        gFailDirectorySync = true;
        EXPECT_FALSE(output.Commit(error));
        gFailDirectorySync = false;
        EXPECT_NE(error.find("durable"), std::string::npos) << error;
        std::filesystem::remove(dir.File("new.gif"));
    }
    EXPECT_EQ(Slurp(dir.File("old.gif")), "old");
    Output output;
    std::string error;
    ASSERT_EQ(output.Open(dir.File("ok.gif"), error), Output::Refusal::kNone) << error;
    EXPECT_TRUE(output.Commit(error)) << error;
    EXPECT_TRUE(std::filesystem::exists(dir.File("ok.gif")));
}
