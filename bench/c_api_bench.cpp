// The C interface's cost over the C++ writer on 1080p frames: the same frames through
// Writer::WriteFrame and kestrove_writer_add_frame, in the library's own byte order and in RGB
// (which the interface swaps into a copy), on the default path and in high fidelity.

#include <Kestrove/Writer.h>
#include <Kestrove/kestrove.h>

#include "BenchFrames.h"

#include <benchmark/benchmark.h>

#include <utility>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<std::vector<uint8_t>> Frames(bool rgb) {
    std::vector<std::vector<uint8_t>> frames;
    for (int k = 0; k < 8; ++k) {
        frames.push_back(NaturalFrame(kWidth, kHeight, k));
        if (!rgb) continue;
        for (size_t i = 0; i < frames.back().size(); i += 4) std::swap(frames.back()[i], frames.back()[i + 2]);
    }
    return frames;
}

void BM_CxxWriter(benchmark::State& state) {
    const bool fidelity = state.range(0) != 0;
    const std::vector<std::vector<uint8_t>> frames = Frames(false);
    Kestrove::Writer writer("/dev/null", kWidth, kHeight, 4, 30.0, true, 0);
    writer.SetUseHighFidelity(fidelity);
    size_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(writer.WriteFrame(frames[k++ % frames.size()].data(), kWidth * 4));
    state.SetItemsProcessed(state.iterations());
}

void BM_CInterface(benchmark::State& state) {
    const bool fidelity = state.range(0) != 0;
    const bool rgb = state.range(1) != 0;
    const std::vector<std::vector<uint8_t>> frames = Frames(rgb);
    kestrove_settings s;
    kestrove_settings_init(&s);
    s.width = kWidth;
    s.height = kHeight;
    s.pixel_format = rgb ? KESTROVE_RGBA : KESTROVE_BGRA;
    s.frame_rate = 30.0;
    s.high_fidelity = fidelity;
    kestrove_writer* gif = nullptr;
    if (kestrove_writer_open_path(&s, "/dev/null", &gif) != KESTROVE_OK) {
        state.SkipWithError(kestrove_last_error());
        return;
    }
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestrove_writer_add_frame(gif, frames[k++ % frames.size()].data(), kWidth * 4));
    }
    kestrove_writer_finish(gif);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CxxWriter)->ArgNames({"fidelity"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CInterface)->ArgNames({"fidelity", "rgb"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
