// The tool's PNG source on arbitrary file bytes: it gives a frame of the size the header
// claims, or refuses with an InputError; never more memory than the fuzzer's limit (run with
// -malloc_limit_mb), never a crash.

#include "sources/FrameSource.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* dir = std::getenv("TMPDIR");
    const std::string path =
        std::string(dir ? dir : "/tmp") + "/kestrove-png-fuzz-" + std::to_string(getpid()) + ".png";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    try {
        kestrove_tool::Frame frame;
        if (kestrove_tool::MakePngSource({path})->Next(frame)) {
            const size_t expected = static_cast<size_t>(frame.width) * frame.height * 4;
            if (frame.width < 1 || frame.height < 1 || frame.bytesPerPixel != 4 ||
                frame.pixels.size() != expected)
                std::abort();
        }
    } catch (const kestrove_tool::InputError&) {
    }
    std::remove(path.c_str());
    return 0;
}
