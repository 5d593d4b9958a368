// The tool's output: standard output, a device or pipe written in place, or a file replaced
// only when the whole GIF is written.

#include "Output.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove_tool {

namespace {

// The temporary file's name where a signal handler can reach it without allocating. It is
// published only while the file is the tool's own, with the signals blocked around each change.
char gTemporaryPath[PATH_MAX + 1];
volatile sig_atomic_t gHasTemporary = 0;
void (*gBeforeDying)() = nullptr;

std::string Why(const std::string& path, const char* what) { return path + ": " + what; }
std::string WhyErrno(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The name of a temporary file beside target: target's own name and the suffix, the name cut
// short (at a character's start) where the directory would not take it whole, so that a name the
// system accepts for the output never fails for its temporary file.
std::string TemporaryName(const std::string& target, const std::string& directory, const std::string& suffix) {
    const size_t slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const long limit = pathconf(directory.c_str(), _PC_NAME_MAX);
    const size_t longest = limit > 0 ? static_cast<size_t>(limit) : size_t{NAME_MAX};
    if (base.size() + suffix.size() > longest) {
        size_t keep = longest > suffix.size() ? longest - suffix.size() : 0;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
        base.resize(keep);
    }
    return parent + base + suffix;
}

// Whether the file lies in a sticky directory (as /tmp is) and belongs neither to this user
// nor the directory's owner: the new file could not be renamed over it, so the work would be
// lost at the end.
bool OthersInStickyDirectory(const std::string& target, const struct stat& file) {
    struct stat directory {};
    if (stat(DirectoryOf(target).c_str(), &directory) != 0 || (directory.st_mode & S_ISVTX) == 0) return false;
    const uid_t me = geteuid();
    return me != 0 && file.st_uid != me && directory.st_uid != me;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The signals whose default action ends the process without a core dump of a fault; SIGQUIT's
// core dump is asked for from outside, so it counts too.
std::vector<int> TerminatingSignals() {
    std::vector<int> signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                             SIGPROF, SIGXCPU};
#ifdef SIGPOLL
    signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGLOST
    signals.push_back(SIGLOST);
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
#endif
    return signals;
}

void Publish(const std::string& path) {
    std::memcpy(gTemporaryPath, path.c_str(), path.size() + 1);
    gHasTemporary = 1;
}

void OnTerminatingSignal(int signal) {
    const int savedErrno = errno;
    if (gHasTemporary) unlink(gTemporaryPath);
    if (gBeforeDying != nullptr) gBeforeDying();
    // Dies by the signal itself: its default action, with the signal let through again.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    errno = savedErrno;  // not reached, but for a signal whose default is stopped elsewhere
}

// Set by the handler and read by the reading thread too: a lock-free atomic, which a handler
// may write and another thread read (a volatile sig_atomic_t is only for the handler's own).
std::atomic<int> gInterruptAsked{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only use lock-free atomics");

struct sigaction TerminatingAction() {
    struct sigaction action {};
    action.sa_handler = OnTerminatingSignal;
    sigemptyset(&action.sa_mask);
    // A second signal waits for the first one's cleanup.
    for (const int signal : TerminatingSignals()) sigaddset(&action.sa_mask, signal);
    return action;
}

// The next interrupt ends the run; the action is made beforehand, since a handler may not
// allocate.
struct sigaction gAfterFirstInterrupt {};

void OnFirstInterrupt(int) {
    gInterruptAsked.store(1);
    sigaction(SIGINT, &gAfterFirstInterrupt, nullptr);
}

// Makes the file's name durable; a file system that cannot sync a directory (or a directory
// the tool may write but not read) has nothing more to do.
bool SyncDirectory(const std::string& directory, std::string& error, const std::string& name) {
    const int fd = open(directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return true;
        error = WhyErrno(name, "cannot make the new file's name durable");
        return false;
    }
    const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EROFS;
    if (!synced) error = WhyErrno(name, "cannot make the new file's name durable");
    close(fd);
    return synced;
}

}  // namespace

TerminatingSignalsBlocked::TerminatingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : TerminatingSignals()) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminatingSignalsBlocked::~TerminatingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void HandleTerminatingSignals(void (*beforeDying)()) {
    gBeforeDying = beforeDying;
    const struct sigaction action = TerminatingAction();
    for (const int signal : TerminatingSignals()) {
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) != 0) continue;
        if (inherited.sa_handler == SIG_IGN) continue;  // nohup, or a parent that wants it so
        sigaction(signal, &action, nullptr);
    }
    // A closed pipe or a file-size limit then shows as a failed write, an ordinary error.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void FinishOnFirstInterrupt() {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    gAfterFirstInterrupt = TerminatingAction();
    struct sigaction first = TerminatingAction();
    first.sa_handler = OnFirstInterrupt;
    // No SA_RESTART: a read that waits for input returns, so that the run can finish.
    first.sa_flags = 0;
    sigaction(SIGINT, &first, nullptr);
}

bool InterruptAsked() { return gInterruptAsked.load() != 0; }

Output::~Output() {
    if (!committed_ && !tempPath_.empty()) {
        const TerminatingSignalsBlocked blocked;
        gHasTemporary = 0;
        unlink(tempPath_.c_str());
    }
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
}

std::optional<std::string> OutputIsAnInput(const std::string& path, const std::vector<std::string>& inputs,
                                           bool readsStandardInput) {
    struct stat out {};
    // Only a regular file is replaced; a device or a pipe is written in place.
    if (path == "-" || stat(path.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return std::nullopt;
    for (const std::string& input : inputs) {
        struct stat in {};
        if (input != "-" && stat(input.c_str(), &in) == 0 && SameFile(in, out)) {
            return Why(path, "is also an input; the GIF must go to another file");
        }
    }
    struct stat in {};
    if (readsStandardInput && fstat(STDIN_FILENO, &in) == 0 && SameFile(in, out)) {
        return Why(path, "is also the input on standard input; the GIF must go to another file");
    }
    return std::nullopt;
}

Output::Refusal Output::Open(const std::string& path, std::string& error) {
    name_ = path;
    if (path == "-") {
        if (isatty(STDOUT_FILENO)) {
            error = "-o -: standard output is a terminal; redirect it to a file or a pipe";
            return Refusal::kUsage;
        }
        fd_ = STDOUT_FILENO;
        return Refusal::kNone;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = WhyErrno(path, "cannot write");
            return Refusal::kFailed;
        }
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0) {  // a symbolic link to nothing
            error = Why(path, "is a symbolic link to a file that does not exist");
            return Refusal::kFailed;
        }
        return OpenReplacement(path, error);
    }
    if (S_ISDIR(st.st_mode)) {
        error = Why(path, "is a directory");
        return Refusal::kFailed;
    }
    if (!S_ISREG(st.st_mode)) {  // a device or a pipe takes the bytes as they come
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error = WhyErrno(path, "cannot write");
            return Refusal::kFailed;
        }
        return Refusal::kNone;
    }
    char resolved[PATH_MAX + 1];
    if (realpath(path.c_str(), resolved) == nullptr) {
        error = WhyErrno(path, "cannot write");
        return Refusal::kFailed;
    }
    if (OthersInStickyDirectory(resolved, st)) {
        error = Why(path, "cannot be replaced: it belongs to another user, in a directory where only a "
                          "file's owner may replace it");
        return Refusal::kFailed;
    }
    const Refusal refusal = OpenReplacement(resolved, error);
    if (refusal != Refusal::kNone) return refusal;
    // The new file takes the old one's permissions, and its owner when that is allowed.
    if (fchmod(fd_, st.st_mode & 07777) != 0) {
        error = WhyErrno(path, "cannot give the new file the permissions of the old");
        return Refusal::kFailed;
    }
    if (geteuid() == 0) (void)!fchown(fd_, st.st_uid, st.st_gid);
    return Refusal::kNone;
}

Output::Refusal Output::OpenReplacement(const std::string& target, std::string& error) {
    target_ = target;
    directory_ = DirectoryOf(target);
#ifdef O_TMPFILE
    // An unnamed file disappears with the process whatever ends it, even SIGKILL. It gets its
    // name through /proc at commit, so it is used only where /proc is there.
    if (temporary_ == Temporary::kUnnamedWherePossible && access("/proc/self/fd", X_OK) == 0)
        fd_ = open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        unnamed_ = true;
        return Refusal::kNone;
    }
#endif
    std::string pattern = TemporaryName(target, directory_, ".partial-XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (name.size() > sizeof gTemporaryPath) {
        error = Why(name_, "cannot write: the path is too long");
        return Refusal::kFailed;
    }
    {
        const TerminatingSignalsBlocked blocked;
        fd_ = mkstemp(name.data());
        if (fd_ < 0) {
            error = WhyErrno(name_, "cannot write");
            return Refusal::kFailed;
        }
        tempPath_ = name.data();
        Publish(tempPath_);
    }
    // A new file gets the permissions an ordinary new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, 0666 & ~mask) != 0) {
        error = WhyErrno(name_, "cannot set the new file's permissions");
        return Refusal::kFailed;
    }
    return Refusal::kNone;
}

int Output::WriterDescriptor() const { return fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

void Output::StartFlush() const {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    if (!target_.empty()) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool Output::Commit(std::string& error) {
    if (target_.empty()) {  // written in place
        committed_ = true;
        return true;
    }
    if (fsync(fd_) != 0) {
        error = WhyErrno(name_, "cannot write");
        return false;
    }
    if (unnamed_ && !Link(error)) return false;
    {
        const TerminatingSignalsBlocked blocked;
        if (std::rename(tempPath_.c_str(), target_.c_str()) != 0) {
            error = WhyErrno(name_, "cannot write");
            return false;
        }
        committed_ = true;
        gHasTemporary = 0;
    }
    return SyncDirectory(directory_, error, name_);
}

// Gives the unnamed file a temporary name in its directory, from which it is renamed into
// place (a link cannot replace an existing file).
bool Output::Link(std::string& error) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = TemporaryName(
            target_, directory_, ".partial-" + std::to_string(getpid()) + "-" + std::to_string(attempt));
        if (candidate.size() + 1 > sizeof gTemporaryPath) break;
        // The name is published only once the link made it the tool's: a name that already
        // exists is someone else's file.
        const TerminatingSignalsBlocked blocked;
        if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            tempPath_ = candidate;
            Publish(tempPath_);
            return true;
        }
        if (errno != EEXIST) break;
    }
    error = WhyErrno(name_, "cannot write");
    return false;
}

}  // namespace kestrove_tool
