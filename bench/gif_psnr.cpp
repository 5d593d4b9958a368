// PSNR of a GIF against the raw frames it was made from, as a viewer shows it: frames are
// composited (disposal, transparency) and each source frame is compared with the GIF frame on
// screen at its time, so that encoders that merge or drop frames are judged fairly.
//   gif_psnr FILE.gif SOURCE.raw WIDTH HEIGHT bgr24|bgra FPS

#include "support/GifDecoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    const KestroveTest::DecodedGif gif = KestroveTest::DecodeGif(argv[1]);
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
    const int bpp = std::strcmp(argv[5], "bgra") == 0 ? 4 : 3;
    const double fps = std::atof(argv[6]);
    std::FILE* raw = std::fopen(argv[2], "rb");
    if (!gif.ok || raw == nullptr || gif.width != width || gif.height != height) {
        std::fprintf(stderr, "cannot compare %s with %s\n", argv[1], argv[2]);
        return 1;
    }
    std::vector<double> starts;  // hundredths of a second
    double t = 0;
    for (const auto& f : gif.frames) {
        starts.push_back(t);
        t += f.delay;
    }
    std::vector<unsigned char> frame(static_cast<size_t>(width) * height * bpp);
    double squared = 0;
    long long samples = 0;
    size_t shown = 0;
    for (int i = 0; std::fread(frame.data(), 1, frame.size(), raw) == frame.size(); ++i) {
        const double at = 100.0 * i / fps + 0.5;
        while (shown + 1 < starts.size() && starts[shown + 1] <= at) ++shown;
        const auto& canvas = gif.frames[shown].canvas;
        for (size_t p = 0; p < canvas.size(); ++p) {
            const unsigned char* s = &frame[p * bpp];
            const double db = canvas[p].b - s[0], dg = canvas[p].g - s[1], dr = canvas[p].r - s[2];
            squared += db * db + dg * dg + dr * dr;
        }
        samples += 3LL * static_cast<long long>(canvas.size());
    }
    std::fclose(raw);
    const double mse = squared / static_cast<double>(samples);
    std::printf("%.2f\n", mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse));
    return 0;
}
