// The whole writer driven by the input: sizes up to 65535 a side (few pixels in all), bytes
// per pixel, stride, every setter in any order, a few frames, blank frames and Finalize at
// any point. Whatever the writer reports as written must decode with the frames it reported,
// and the pictures must be what the settings promise: unchanged pixels left transparent, one
// colour shown for each source colour without diffusion, exact colours from an exact
// high-fidelity palette; with an alpha threshold, exactly the pixels below it transparent; below
// quality 100, exact colours held or coded within their levels.

#include <Kestrove/PixelHold.h>
#include <Kestrove/Writer.h>

#include "FuzzInput.h"
#include "support/GifDecoder.h"
#include "support/TestFrames.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kMaxPixels = 4096;
constexpr int kMaxFrameCalls = 4;  // frames and blank frames per input: palette builds are slow

std::string OutputPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/kestrove-fuzz-" + std::to_string(getpid()) + ".gif";
}

struct Settings {
    bool delta = true, dither = true, highFidelity = false, dynamicPalette = true;
    int quality = 100;
    // The most levels a pixel may have been held or coded away from its source by, since the
    // last full blank frame (the writer holds against the held frame before).
    int levels = 0;
};

// A frame the writer took, with what it needs to judge the picture shown for it.
struct Taken {
    bool blank = false;
    Settings settings;
    std::vector<uint8_t> pixels;    // packed BGR of the host frame
    std::vector<uint8_t> previous;  // the host frame before it, empty when none
    std::vector<uint8_t> opaque;    // with an alpha threshold: 1 where the pixel is to be shown
};

KestroveTest::RGB SourceAt(const std::vector<uint8_t>& bgr, size_t pixel) {
    return KestroveTest::RGB{bgr[3 * pixel + 2], bgr[3 * pixel + 1], bgr[3 * pixel]};
}

void Check(bool condition) {
    if (!condition) std::abort();
}

void JudgeFrame(const KestroveTest::DecodedFrame& f, const Taken& t, int width) {
    if (t.blank) return;
    const bool unchangedFrame = !t.previous.empty() && t.previous == t.pixels;
    if (unchangedFrame && f.width * f.height == 1) return;  // the placeholder of a skipped frame
    std::map<uint32_t, KestroveTest::RGB> shownFor;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            const size_t pixel = static_cast<size_t>(f.top + y) * width + (f.left + x);
            const uint8_t index = f.indices[static_cast<size_t>(y) * f.width + x];
            const KestroveTest::RGB source = SourceAt(t.pixels, pixel);
            if (t.settings.levels > 0) {
                // Held or coded a few levels away: opaque pixels of an exact palette lie within
                // the hold's levels (one more in some rows) and the coder's of their source, or
                // in the colour shown, within half the levels of the pixel's held colour. Below
                // 30 a palette cut from more colours has a table of 128 entries, as an exact one
                // of 64 to 127 colours does, so neither is judged.
                if (index == f.transparentIndex) continue;
                const bool cutBelow30 = t.settings.quality < 30 && f.colorCount == 128;
                if (t.settings.highFidelity && t.settings.dynamicPalette && f.colorCount < 256 && !cutBelow30)
                    Check(KestroveTest::ChannelDistance(f.colors[index], source) <= 2 * t.settings.levels + 1);
                continue;
            }
            const bool unchanged =
                t.settings.delta && !t.previous.empty() && SourceAt(t.previous, pixel) == source;
            Check((index == f.transparentIndex) == unchanged);
            if (unchanged) continue;
            const KestroveTest::RGB shown = f.colors[index];
            if (t.settings.highFidelity && t.settings.dynamicPalette && f.colorCount < 256)
                Check(shown == source);
            if (!t.settings.dither) {
                const uint32_t key = source.r << 16 | source.g << 8 | source.b;
                const auto [at, fresh] = shownFor.emplace(key, shown);
                Check(fresh || at->second == shown);
            }
        }
}

// With an alpha threshold the canvas is judged as shown: a full blank frame covers it all.
void JudgeCoverage(const KestroveTest::DecodedFrame& f, const Taken& t) {
    for (size_t pixel = 0; pixel < f.opaque.size(); ++pixel) Check(f.opaque[pixel] == (t.blank ? 1 : t.opaque[pixel]));
}

void ExpectPictures(const std::string& path, const std::vector<Taken>& taken, int width, bool alpha) {
    if (taken.empty()) return;  // giflib's decoder refuses a file without images
    const KestroveTest::DecodedGif gif = KestroveTest::DecodeGif(path);
    Check(gif.ok && gif.frames.size() == taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        if (alpha) {
            JudgeCoverage(gif.frames[i], taken[i]);
        } else {
            JudgeFrame(gif.frames[i], taken[i], width);
        }
    }
}

// 1 for each pixel whose fourth byte reaches the threshold.
std::vector<uint8_t> CoverageOf(const std::vector<uint8_t>& frame, int width, int height, int stride, int bpp,
                                int threshold) {
    std::vector<uint8_t> opaque;
    opaque.reserve(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            opaque.push_back(frame[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bpp + 3] >= threshold);
    return opaque;
}

// Packed blue, green and red of the frame's pixels.
std::vector<uint8_t> ColoursOf(const std::vector<uint8_t>& frame, int width, int height, int stride,
                               int bpp) {
    std::vector<uint8_t> bgr;
    bgr.reserve(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = &frame[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bpp];
            bgr.insert(bgr.end(), p, p + 3);
        }
    return bgr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // One side anywhere up to 65535, the other as long as the frame stays small.
    const int longSide = in.Int(-2, 65535);
    const int shortSide = in.Int(-2, kMaxPixels / std::max(1, std::abs(longSide)));
    const bool wide = in.Byte() & 1;
    const int width = wide ? longSide : shortSide, height = wide ? shortSide : longSide;
    const int bpp = in.Int(0, 8);
    const int padding = in.Int(-4, 16);
    const double fps = in.Byte() < 240 ? in.Int(1, 120) : in.Double();
    const bool skip = in.Byte() & 1;
    const int playback = in.Int(-2, 70000);

    const std::string path = OutputPath();
    std::vector<Taken> taken;
    bool constructedOk = false;
    {
        Kestrove::Writer writer(path.c_str(), width, height, bpp, fps, skip, playback);
        constructedOk = !writer.WasError();
        const int asked = in.Byte() < 64 ? in.Int(-1, 256) : 0;
        const bool alpha = writer.SetAlphaThreshold(asked) && asked > 0;
        if (alpha && bpp < 4) std::abort();  // only 4-byte frames have a fourth byte
        const int rowBytes = (width > 0 && bpp > 0) ? width * bpp : 0;
        const int stride = rowBytes + padding;
        std::vector<uint8_t> frame(
            static_cast<size_t>(std::max(stride, rowBytes)) * static_cast<size_t>(std::max(height, 0)) + 1);
        std::string comment;
        Settings settings;
        std::vector<uint8_t> previous;
        bool finalized = false;
        int frameCalls = 0;
        while (!in.Empty() && frameCalls < kMaxFrameCalls) {
            switch (in.Byte() % 12) {
                case 0: writer.SetUseDeltaFrames(settings.delta = in.Byte() & 1); break;
                case 1: writer.SetUseDithering(settings.dither = in.Byte() & 1); break;
                case 2:
                    writer.SetDitheringFactor(in.Byte() & 1 ? in.Double() : in.Int(-50, 50) / 10.0);
                    break;
                case 3: writer.SetUseDynamicPalette(settings.dynamicPalette = in.Byte() & 1); break;
                case 4: {
                    comment.assign(static_cast<size_t>(in.Int(0, 600)), static_cast<char>(in.Byte() | 1));
                    writer.SetComment(in.Byte() & 1 ? comment.c_str() : nullptr);
                    break;
                }
                case 5:
                    ++frameCalls;
                    // The next frame is then written whole: none of it may show the blank.
                    if (constructedOk && !finalized) {
                        previous.clear();
                        settings.levels = Kestrove::PixelHold::LevelsAt(settings.quality);
                    }
                    if (writer.WriteFullBlankFrame()) taken.push_back(Taken{true, settings, {}, {}, {}});
                    break;
                case 6: writer.Finalize(), finalized = true; break;
                case 7: writer.SetUseHighFidelity(settings.highFidelity = in.Byte() & 1); break;
                case 8:
                    settings.quality = in.Int(-5, 110);
                    writer.SetQuality(settings.quality);
                    settings.levels = std::max(settings.levels, Kestrove::PixelHold::LevelsAt(settings.quality));
                    break;
                default: {
                    ++frameCalls;
                    in.Take(frame.data(), frame.size());
                    const bool null = in.Byte() == 0;
                    const bool accepted = !null && constructedOk && !finalized && stride >= rowBytes;
                    const std::vector<uint8_t> colours =
                        accepted ? ColoursOf(frame, width, height, stride, bpp) : std::vector<uint8_t>();
                    if (writer.WriteFrame(null ? nullptr : frame.data(), stride)) {
                        taken.push_back(Taken{false, settings, colours, previous,
                                              alpha ? CoverageOf(frame, width, height, stride, bpp, asked)
                                                    : std::vector<uint8_t>()});
                    }
                    if (accepted) previous = colours;  // kept as the previous frame, written or not
                    break;
                }
            }
        }
        writer.Finalize();
        if (!constructedOk && !taken.empty()) std::abort();  // a refused writer writes nothing
        if (constructedOk && !writer.WasError()) ExpectPictures(path, taken, width, alpha);
    }
    std::remove(path.c_str());
    return 0;
}
