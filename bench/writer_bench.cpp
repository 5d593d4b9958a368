// Whole frames through Writer::WriteFrame, with every switch on and with each one off.

#include <Kestrove/Writer.h>

#include "BenchFrames.h"

#include <benchmark/benchmark.h>

namespace {

// Measures how fast a single writer encodes frames held in memory. The constructor takes the
// similar-frame switch and setters take the other three, all before the first frame, so each run
// keeps one configuration throughout.
enum Variant { ALL_ON, NO_DITHER, NO_DYNAMIC_PALETTE, NO_DELTA, NO_SKIP_SIMILAR };

void BM_WriteFrame(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Variant variant = static_cast<Variant>(state.range(2));
    std::vector<std::vector<uint8_t>> frames;
    // Built ahead of the timed loop, so making the pictures is not measured.
    for (int k = 0; k < 8; ++k) frames.push_back(NaturalFrame(w, h, k));
    Kestrove::Writer writer("/dev/null", w, h, 4, 30.0, variant != NO_SKIP_SIMILAR, 0);
    writer.SetUseDithering(variant != NO_DITHER);
    writer.SetUseDynamicPalette(variant != NO_DYNAMIC_PALETTE);
    writer.SetUseDeltaFrames(variant != NO_DELTA);
    size_t k = 0;
    for (auto _ : state) {
        // Iteration nine returns to frame 0 in the same writer.
        benchmark::DoNotOptimize(writer.WriteFrame(frames[k++ % frames.size()].data(), w * 4));
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}
// Two products, since one would also pair 640 with 1080.
BENCHMARK(BM_WriteFrame)
    ->ArgNames({"w", "h", "variant"})
    ->ArgsProduct({{640}, {480}, {ALL_ON, NO_DITHER, NO_DYNAMIC_PALETTE, NO_DELTA, NO_SKIP_SIMILAR}})
    ->ArgsProduct({{1920}, {1080}, {ALL_ON, NO_DITHER, NO_DYNAMIC_PALETTE, NO_DELTA, NO_SKIP_SIMILAR}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
