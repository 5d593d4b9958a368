// The tool's side of video input: recognising a PNG by its signature, and loading the video
// module (FFmpeg's libraries behind it) only when a video is to be read.

#include "VideoSource.h"

#include <cstring>
#include <fstream>

#include <dlfcn.h>

namespace kestrove_tool {

namespace {

using OpenVideo = VideoSource* (*)(const char* path, std::string* error);

// The module is found on the tool's own library path (beside the library, installed or in
// the build tree), else where the build put it: a sanitizer's dlopen looks on its own path,
// not the tool's. It stays loaded for the rest of the run.
OpenVideo LoadModule(std::string& error) {
    void* module = dlopen(KESTROVE_VIDEO_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) module = dlopen(KESTROVE_VIDEO_MODULE_BUILT, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        error =
            std::string("video input needs the module " KESTROVE_VIDEO_MODULE ", which cannot be loaded (") +
            (reason != nullptr ? reason : "not found") + ")";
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

bool StartsLikePng(const std::string& path) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::ifstream file(path, std::ios::binary);
    char start[8] = {};
    return file.read(start, sizeof start) && std::memcmp(start, kSignature, sizeof start) == 0;
}

}  // namespace kestrove_tool
