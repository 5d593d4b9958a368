// The writer with its file cut at a byte the input chooses (a file-size limit, so that the
// write that crosses it fails at once): after the failure no frame is taken, WasError is true
// and Finalize fails; the bytes that reached the file are a prefix of the file the same calls
// write when nothing fails.

#include <Kestrove/Writer.h>

#include "FuzzInput.h"
#include "support/GifDecoder.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

struct Outcome {
    std::vector<uint8_t> bytes;
    std::vector<bool> results;  // of each frame call
    bool errorAfterFinalize = false;
};

std::string OutputPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/kestrove-io-fuzz-" + std::to_string(getpid()) + ".gif";
}

Outcome Run(const std::vector<std::vector<uint8_t>>& frames, int width, int height, bool dither,
            bool fidelity, rlim_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string path = OutputPath();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit cut = old;
    cut.rlim_cur = std::min(limit, old.rlim_max);
    setrlimit(RLIMIT_FSIZE, &cut);
    Outcome o;
    {
        Kestrove::Writer writer(Kestrove::FileDescriptor{fd}, width, height, 3, 25.0, true, 0);
        writer.SetUseDithering(dither);
        writer.SetUseHighFidelity(fidelity);
        for (const auto& frame : frames) o.results.push_back(writer.WriteFrame(frame.data(), width * 3));
        writer.Finalize();
        o.errorAfterFinalize = writer.WasError();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    o.bytes = KestroveTest::ReadFileBytes(path);
    unlink(path.c_str());
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int width = in.Int(1, 32), height = in.Int(1, 32);
    const bool dither = in.Byte() & 1, fidelity = in.Byte() & 1;
    const rlim_t stopAt = static_cast<rlim_t>(in.Int(0, 20000));
    std::vector<std::vector<uint8_t>> frames(static_cast<size_t>(in.Int(1, 4)));
    for (auto& frame : frames) {
        frame.assign(static_cast<size_t>(width) * height * 3, 0);
        in.Take(frame.data(), frame.size());
    }
    const Outcome whole = Run(frames, width, height, dither, fidelity, RLIM_INFINITY);
    if (whole.errorAfterFinalize) std::abort();
    const Outcome cut = Run(frames, width, height, dither, fidelity, stopAt);
    const bool failed = stopAt < whole.bytes.size();
    if (cut.errorAfterFinalize != failed) std::abort();
    if (cut.bytes.size() > whole.bytes.size() ||
        !std::equal(cut.bytes.begin(), cut.bytes.end(), whole.bytes.begin()))
        std::abort();
    bool refused = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (refused && cut.results[i]) std::abort();  // a frame taken after a failed one
        refused |= !cut.results[i];
        if (!failed && !cut.results[i]) std::abort();
    }
    return 0;
}
