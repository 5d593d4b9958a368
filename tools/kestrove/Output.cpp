#include "Output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrove_tool {

AtomicOutput::AtomicOutput(std::string finalPath) : finalPath_(std::move(finalPath)) {
    std::string pattern = finalPath_ + ".partial-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error_ = finalPath_ + ": cannot write: " + std::strerror(errno);
        return;
    }
    // A new file gets the permissions an ordinary new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    tempPath_ = name.data();
}

AtomicOutput::~AtomicOutput() {
    if (!committed_ && !tempPath_.empty()) std::remove(tempPath_.c_str());
}

bool AtomicOutput::Commit() {
    if (std::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        error_ = finalPath_ + ": cannot write: " + std::strerror(errno);
        return false;
    }
    committed_ = true;
    return true;
}

} // namespace kestrove_tool
