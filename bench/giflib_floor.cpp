// The floor under any GIF writer: giflib alone compressing the exact index data of a GIF.
// Decodes the file, then times only EGifPutImageDesc and EGifPutLine for every frame, and
// prints the milliseconds per frame.
//   giflib_floor FILE.gif

#include <gif_lib.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int error = 0;
    GifFileType* in = DGifOpenFileName(argv[1], &error);
    if (in == nullptr || DGifSlurp(in) != GIF_OK) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    GifFileType* out = EGifOpenFileName("/dev/null", false, &error);
    EGifPutScreenDesc(out, in->SWidth, in->SHeight, 8, 0, nullptr);
    double seconds = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < in->ImageCount; ++i) {
            const SavedImage& image = in->SavedImages[i];
            const GifImageDesc& d = image.ImageDesc;
            std::vector<GifPixelType> rows(image.RasterBits,
                                           image.RasterBits + static_cast<size_t>(d.Width) * d.Height);
            const auto start = std::chrono::steady_clock::now();
            EGifPutImageDesc(out, d.Left, d.Top, d.Width, d.Height, false,
                             d.ColorMap ? d.ColorMap : in->SColorMap);
            for (int y = 0; y < d.Height; ++y)
                EGifPutLine(out, &rows[static_cast<size_t>(y) * d.Width], d.Width);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    std::printf("%.3f\n", 1000.0 * seconds / (3.0 * in->ImageCount));
    EGifCloseFile(out, &error);
    DGifCloseFile(in, &error);
    return 0;
}
