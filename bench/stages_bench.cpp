// Each stage of a frame's way through the writer, per frame of realistic content.

#include <Kestrove/ChangedRegion.h>
#include <Kestrove/FloydSteinbergDithering.h>
#include <Kestrove/GifBitmap.h>
#include <Kestrove/MMCQ.h>

#include "BenchFrames.h"

#include <benchmark/benchmark.h>

#include <gif_lib.h>

#include <unistd.h>

using namespace Kestrove;

namespace {

// Width and height must come first in the arguments, because SetPixels and the benchmarks read
// them as range 0 and range 1.
void Sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1920, 1080}); }

// Counts pixels as items, so the reported rate is pixels per second and can be compared between
// sizes.
void SetPixels(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

// Takes each group of four bytes as one BGRA, which matches the blue-first layout of NaturalFrame.
void FeedEveryPixel(MMCQ& palette, const std::vector<uint8_t>& frame) {
    for (size_t i = 0; i < frame.size(); i += 4) palette.AddEntry(*reinterpret_cast<const BGRA*>(&frame[i]));
}

void BM_HistogramFeed(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::vector<uint8_t> frame = NaturalFrame(w, h, 0);
    MMCQ palette;
    for (auto _ : state) {
        state.PauseTiming();
        // Without clearing, the colours of earlier iterations would pile up in the palette. It
        // happens with the clock stopped, so only the feeding is measured.
        palette.Clear();
        state.ResumeTiming();
        FeedEveryPixel(palette, frame);
    }
    SetPixels(state);
}
BENCHMARK(BM_HistogramFeed)->Apply(Sizes);

void BM_CreatePalette255(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::vector<uint8_t> frame = NaturalFrame(w, h, 0);
    MMCQ palette;
    for (auto _ : state) {
        state.PauseTiming();
        palette.Clear();
        // Each iteration gets a freshly fed palette, so CreatePalette always starts from the same
        // colours; the feeding is kept out of the time.
        FeedEveryPixel(palette, frame);
        state.ResumeTiming();
        palette.CreatePalette(255);
    }
}
BENCHMARK(BM_CreatePalette255)->Apply(Sizes);

void BM_ChangedRegion(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<uint8_t> a = NaturalFrame(w, h, 0), b = a;
    // Flips the lowest bit of one blue byte in the middle of the frame, the smallest difference
    // there can be. At 640 x 480 that is pixel (320, 240), byte 615680. Without it the two frames
    // are identical.
    if (state.range(2)) b[(static_cast<size_t>(h / 2) * w + w / 2) * 4] ^= 1;  // one changed pixel
    const GifBitmap frame(a.data(), w, h, w * 4, 4), prev(b.data(), w, h, w * 4, 4);
    for (auto _ : state) benchmark::DoNotOptimize(FindBoundingBoxOfChangedPixels(frame, prev));
    SetPixels(state);
}
BENCHMARK(BM_ChangedRegion)
    ->ArgNames({"w", "h", "changed"})
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1});

void BM_Convert(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bool dither = state.range(2) != 0;
    const std::vector<uint8_t> frame = NaturalFrame(w, h, 0);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    MMCQ palette;
    // The converter is given a pointer to the palette, so the palette is declared first and
    // outlives it. Both are reused by all iterations.
    FloydSteinbergDithering converter(&palette, dither, 1.0);
    for (auto _ : state) {
        // The null pointer and zero stride stand for no previous frame; BM_ConvertAgainstPrevious
        // passes one.
        converter.Convert(w, h, frame.data(), w * 4, 4, nullptr, 0, out.data(), w, true);
    }
    SetPixels(state);
}
BENCHMARK(BM_Convert)
    ->ArgNames({"w", "h", "dither"})
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1});

std::vector<uint8_t> ThreeBytesPerPixel(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> out;
    out.reserve(frame.size() / 4 * 3);
    // The end of the range is exclusive, so blue, green and red are copied and the fourth byte is
    // left out.
    for (size_t i = 0; i < frame.size(); i += 4) out.insert(out.end(), &frame[i], &frame[i + 3]);
    return out;
}

// The way the command-line tool converts a raw bgr24 stream: 3-byte pixels, each frame
// against the one before it.
void BM_ConvertAgainstPrevious(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::vector<uint8_t> prev = ThreeBytesPerPixel(NaturalFrame(w, h, 0));
    // Frame 1 differs from frame 0 in its noise as well as in its shapes, so changes are spread
    // over the whole picture rather than confined to a moving object.
    const std::vector<uint8_t> frame = ThreeBytesPerPixel(NaturalFrame(w, h, 1));
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    MMCQ palette;
    FloydSteinbergDithering converter(&palette, true, 1.0);
    for (auto _ : state) {
        converter.Convert(w, h, frame.data(), w * 3, 3, prev.data(), w * 3, out.data(), w, true);
    }
    SetPixels(state);
}
BENCHMARK(BM_ConvertAgainstPrevious)->Apply(Sizes);

void BM_CopyIntoPrevious(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<uint8_t> a = NaturalFrame(w, h, 0);
    const GifBitmap frame(a.data(), w, h, w * 4, 4);
    // Lives outside the loop, so from the second iteration on the copy goes into a bitmap that
    // already holds a frame of this size, as it does between the frames of a clip.
    GifBitmap previous;
    for (auto _ : state) previous.Copy(frame);
    SetPixels(state);
}
BENCHMARK(BM_CopyIntoPrevious)->Apply(Sizes);

// giflib alone compressing one frame of indices, the floor under any GIF writer.
void BM_GiflibCompression(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::vector<uint8_t> frame = NaturalFrame(w, h, 0);
    std::vector<uint8_t> indices(static_cast<size_t>(w) * h);
    MMCQ palette;
    // The indices come from a real dithered conversion, because the compression time depends on
    // how the indices repeat. This happens once, before the timed loop.
    FloydSteinbergDithering(&palette, true, 1.0)
        .Convert(w, h, frame.data(), w * 4, 4, nullptr, 0, indices.data(), w, true);
    // The colours may stay black, since giflib compresses the indices and not the colours they
    // stand for.
    GifColorType colors[256] = {};
    ColorMapObject* map = GifMakeMapObject(256, colors);
    GifFileType* gif = EGifOpenFileName("/dev/null", false, nullptr);
    EGifPutScreenDesc(gif, w, h, 8, 0, nullptr);
    for (auto _ : state) {
        // Each iteration adds another image to the same open file, so opening and closing are not
        // timed; the local colour map is written each time and does count.
        EGifPutImageDesc(gif, 0, 0, w, h, false, map);
        for (int y = 0; y < h; ++y) EGifPutLine(gif, &indices[static_cast<size_t>(y) * w], w);
    }
    EGifCloseFile(gif, nullptr);
    GifFreeMapObject(map);
    SetPixels(state);
}
BENCHMARK(BM_GiflibCompression)->Apply(Sizes);

}  // namespace
