// The whole writer driven by the input: sizes, bytes per pixel, stride, every setter in any
// order, frames, blank frames and Finalize at any point. Whatever the writer reports as
// written must decode cleanly with the frames it reported.

#include <Kestrove/Writer.h>

#include "FuzzInput.h"

#include <gif_lib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string OutputPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/kestrove-fuzz-" + std::to_string(getpid()) + ".gif";
}

void ExpectDecodes(const std::string& path, int frames) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) std::abort();
    const int slurped = DGifSlurp(gif);
    // giflib's decoder refuses a file without images; every other file must decode whole.
    if (frames > 0 && (slurped != GIF_OK || gif->ImageCount != frames)) std::abort();
    DGifCloseFile(gif, &error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int width = in.Int(-2, 40);
    const int height = in.Int(-2, 40);
    const int bpp = in.Int(0, 8);
    const int padding = in.Int(-4, 16);
    const double fps = in.Byte() < 240 ? in.Int(1, 120) : in.Double();
    const bool skip = in.Byte() & 1;
    const int playback = in.Int(-2, 70000);

    const std::string path = OutputPath();
    int written = 0;  // frames the writer reported as written
    bool constructedOk = false;
    {
        Kestrove::Writer writer(path.c_str(), width, height, bpp, fps, skip, playback);
        constructedOk = !writer.WasError();
        const int rowBytes = (width > 0 && bpp > 0) ? width * bpp : 0;
        const int stride = rowBytes + padding;
        std::vector<uint8_t> frame(static_cast<size_t>(std::max(stride, rowBytes)) *
                                   static_cast<size_t>(std::max(height, 0)) + 1);
        std::string comment;
        while (!in.Empty()) {
            switch (in.Byte() % 11) {
                case 0: writer.SetUseDeltaFrames(in.Byte() & 1); break;
                case 1: writer.SetUseDithering(in.Byte() & 1); break;
                case 2: writer.SetDitheringFactor(in.Byte() & 1 ? in.Double() : in.Int(-50, 50) / 10.0); break;
                case 3: writer.SetUseDynamicPalette(in.Byte() & 1); break;
                case 4: {
                    comment.assign(static_cast<size_t>(in.Int(0, 600)), static_cast<char>(in.Byte() | 1));
                    writer.SetComment(in.Byte() & 1 ? comment.c_str() : nullptr);
                    break;
                }
                case 5: written += writer.WriteFullBlankFrame(); break;
                case 6: writer.Finalize(); break;
                case 7: writer.SetUseHighFidelity(in.Byte() & 1); break;
                default: {
                    in.Take(frame.data(), frame.size());
                    written += writer.WriteFrame(in.Byte() == 0 ? nullptr : frame.data(), stride);
                    break;
                }
            }
        }
        writer.Finalize();
        if (constructedOk && !writer.WasError()) ExpectDecodes(path, written);
        if (!constructedOk && written != 0) std::abort();  // a refused writer writes nothing
    }
    std::remove(path.c_str());
    return 0;
}
