// The tool's side of video input: recognising a PNG by its signature, and loading the video
// module (FFmpeg's libraries behind it) only when a video is to be read.

#include "sources/VideoSource.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace kestrove_tool {

namespace {

using OpenVideo = VideoSource* (*)(const char* path, std::string* error);

// The directory of the running executable, or empty where the system does not tell.
std::string ExecutableDirectory() {
    std::string path;
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) == 0) path = buffer.data();
#elif defined(__linux__)
    std::vector<char> buffer(PATH_MAX + 1, '\0');
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    if (length > 0) path.assign(buffer.data(), static_cast<size_t>(length));
#endif
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The module lies beside the tool, by relative paths alone: in the build tree in modules/ next
// to the tool, installed in the library directory's kestrove/. Where the executable's place is
// not known, the tool's library path (the same places, through $ORIGIN) finds it. The module
// stays loaded for the rest of the run.
OpenVideo LoadModule(std::string& error) {
    const std::string directory = ExecutableDirectory();
    std::vector<std::string> candidates;
    if (!directory.empty()) {
        candidates.push_back(directory + "/modules/" KESTROVE_VIDEO_MODULE);
        candidates.push_back(directory + "/" KESTROVE_LIB_FROM_BIN "/kestrove/" KESTROVE_VIDEO_MODULE);
    } else {
        candidates.push_back(KESTROVE_VIDEO_MODULE);
    }
    void* module = nullptr;
    std::string missing, failed;  // why the last place had none; why a module found did not load
    for (const std::string& candidate : candidates) {
        module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) break;
        const char* why = dlerror();
        const std::string text = why != nullptr ? why : "not found";
        if (access(candidate.c_str(), F_OK) != 0) {
            missing = "not there";
        } else if (failed.empty()) {
            failed = text;
        }
    }
    const std::string reason = failed.empty() ? missing : failed;
    if (module == nullptr) {
        const std::string where = directory.empty() ? std::string("on the tool's library path")
                                                    : "in " + candidates.back();
        error = "video input needs the module " KESTROVE_VIDEO_MODULE ", which cannot be loaded " + where +
                " (" + reason + ")";
        return nullptr;
    }
    const auto open = reinterpret_cast<OpenVideo>(dlsym(module, "KestroveOpenVideo"));
    if (open == nullptr) error = "the module " KESTROVE_VIDEO_MODULE " is not the tool's";
    return open;
}

}  // namespace

std::unique_ptr<VideoSource> VideoSource::Open(const std::string& path) {
    std::string error;
    static const OpenVideo open = LoadModule(error);
    if (open == nullptr) {
        const std::string name = path == "-" ? "standard input" : path;
        throw InputError(name + ": " + (error.empty() ? "video input is not available" : error));
    }
    std::unique_ptr<VideoSource> source(open(path.c_str(), &error));
    if (!source) throw InputError(error);
    return source;
}

}  // namespace kestrove_tool
