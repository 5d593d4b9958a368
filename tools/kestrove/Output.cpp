// The tool's output: standard output, a device or pipe written in place, or a file replaced
// only when the whole GIF is written.

#include "Output.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove_tool {

namespace {

// The temporary file's name where a signal handler can reach it without allocating.
char gTemporaryPath[PATH_MAX + 1];
std::atomic<bool> gHasTemporary{false};

std::string Why(const std::string& path, const char* what) { return path + ": " + what; }
std::string WhyErrno(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void SyncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

void RemoveTemporaryOutput() {
    if (gHasTemporary.load()) unlink(gTemporaryPath);
}

Output::~Output() {
    if (!committed_ && !tempPath_.empty()) {
        gHasTemporary = false;
        unlink(tempPath_.c_str());
    }
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
}

Output::Refusal Output::Open(const std::string& path, const std::vector<std::string>& inputs,
                             std::string& error) {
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
    for (const std::string& input : inputs) {
        struct stat in {};
        if (input != "-" && stat(input.c_str(), &in) == 0 && SameFile(in, st)) {
            error = Why(path, "is also an input; the GIF must go to another file");
            return Refusal::kUsage;
        }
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
    const Refusal refusal = OpenReplacement(resolved, error);
    if (refusal == Refusal::kNone) {
        // The new file takes the old one's permissions, and its owner when that is allowed.
        fchmod(fd_, st.st_mode & 07777);
        if (geteuid() == 0) (void)!fchown(fd_, st.st_uid, st.st_gid);
    }
    return refusal;
}

Output::Refusal Output::OpenReplacement(const std::string& target, std::string& error) {
    target_ = target;
    directory_ = DirectoryOf(target);
#ifdef O_TMPFILE
    // An unnamed file disappears with the process whatever ends it, even SIGKILL. It gets its
    // name through /proc at commit, so it is used only where /proc is there.
    if (access("/proc/self/fd", X_OK) == 0)
        fd_ = open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        unnamed_ = true;
        return Refusal::kNone;
    }
#endif
    std::string pattern = target + ".partial-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (name.size() > sizeof gTemporaryPath) {
        error = Why(name_, "cannot write: the path is too long");
        return Refusal::kFailed;
    }
    fd_ = mkstemp(name.data());
    if (fd_ < 0) {
        error = WhyErrno(name_, "cannot write");
        return Refusal::kFailed;
    }
    tempPath_ = name.data();
    std::memcpy(gTemporaryPath, name.data(), name.size());
    gHasTemporary = true;
    // A new file gets the permissions an ordinary new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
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
    if (std::rename(tempPath_.c_str(), target_.c_str()) != 0) {
        error = WhyErrno(name_, "cannot write");
        return false;
    }
    committed_ = true;
    gHasTemporary = false;
    SyncDirectory(directory_);
    return true;
}

// Gives the unnamed file a temporary name in its directory, from which it is renamed into
// place (a link cannot replace an existing file).
bool Output::Link(std::string& error) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate =
            target_ + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        if (candidate.size() + 1 > sizeof gTemporaryPath) break;
        std::memcpy(gTemporaryPath, candidate.c_str(), candidate.size() + 1);
        gHasTemporary = true;
        if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            tempPath_ = candidate;
            return true;
        }
        gHasTemporary = false;
        if (errno != EEXIST) break;
    }
    error = WhyErrno(name_, "cannot write");
    return false;
}

}  // namespace kestrove_tool
