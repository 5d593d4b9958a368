// What the C interface adds to the C++ writer on 1080p frames, measured in alternating rounds
// so that a machine whose speed drifts affects both alike: each round writes the same eight
// frames through Writer::WriteFrame, through kestrove_writer_add_frame in BGRA, and in RGBA
// (swapped into a copy), and the medians of the per-round ratios are printed.
//   kestrove_c_api_overhead [ROUNDS] [fidelity] [--frames-to FILE]
// --frames-to writes the eight RGBA frames to FILE (raw) for bench/python_overhead.py.

#include <Kestrove/Writer.h>
#include <Kestrove/kestrove.h>

#include "BenchFrames.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 8;

double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

kestrove_writer* OpenC(bool rgb, bool fidelity) {
    kestrove_settings s;
    kestrove_settings_init(&s);
    s.width = kWidth;
    s.height = kHeight;
    s.pixel_format = rgb ? KESTROVE_RGBA : KESTROVE_BGRA;
    s.frame_rate = 30.0;
    s.high_fidelity = fidelity;
    kestrove_writer* gif = nullptr;
    if (kestrove_writer_open_path(&s, "/dev/null", &gif) != KESTROVE_OK) {
        std::fprintf(stderr, "%s\n", kestrove_last_error());
        std::exit(1);
    }
    return gif;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const bool fidelity = argc > 2 && std::strcmp(argv[2], "fidelity") == 0;
    std::vector<std::vector<uint8_t>> bgra, rgba;
    for (int k = 0; k < kFrames; ++k) {
        bgra.push_back(NaturalFrame(kWidth, kHeight, k));
        rgba.push_back(bgra.back());
        for (size_t i = 0; i < rgba.back().size(); i += 4) std::swap(rgba.back()[i], rgba.back()[i + 2]);
    }
    for (int a = 1; a + 1 < argc; ++a) {
        if (std::strcmp(argv[a], "--frames-to") != 0) continue;
        FILE* out = std::fopen(argv[a + 1], "wb");
        for (const auto& f : rgba) std::fwrite(f.data(), 1, f.size(), out);
        std::fclose(out);
        return 0;
    }
    std::vector<double> cxx, c, cRgb;
    for (int r = 0; r < rounds; ++r) {
        cxx.push_back(Seconds([&] {
            Kestrove::Writer writer("/dev/null", kWidth, kHeight, 4, 30.0, true, 0);
            writer.SetUseHighFidelity(fidelity);
            writer.SetComment("");
            for (const auto& f : bgra) static_cast<void>(writer.WriteFrame(f.data(), kWidth * 4));
        }));
        c.push_back(Seconds([&] {
            kestrove_writer* gif = OpenC(false, fidelity);
            for (const auto& f : bgra) kestrove_writer_add_frame(gif, f.data(), kWidth * 4);
            kestrove_writer_finish(gif);
        }));
        cRgb.push_back(Seconds([&] {
            kestrove_writer* gif = OpenC(true, fidelity);
            for (const auto& f : rgba) kestrove_writer_add_frame(gif, f.data(), kWidth * 4);
            kestrove_writer_finish(gif);
        }));
    }
    std::vector<double> ratio, ratioRgb;
    for (int r = 0; r < rounds; ++r) {
        ratio.push_back(c[r] / cxx[r]);
        ratioRgb.push_back(cRgb[r] / cxx[r]);
    }
    std::printf("%s, %d rounds of %d frames 1920x1080: C++ %.1f ms/frame; C BGRA %.1f (x%.3f); C RGBA %.1f (x%.3f)\n",
                fidelity ? "high fidelity" : "default path", rounds, kFrames, 1000 * Median(cxx) / kFrames,
                1000 * Median(c) / kFrames, Median(ratio), 1000 * Median(cRgb) / kFrames, Median(ratioRgb));
    return 0;
}
