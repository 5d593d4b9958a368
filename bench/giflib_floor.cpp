// The floor under any GIF writer: giflib alone compressing the exact index data of a GIF.
// Decodes the file, then times only EGifPutImageDesc and EGifPutLine for every frame, and
// prints the milliseconds per frame. With OUTPUT the frames are written to that file through
// giflib's own file output, and the writes and the closing count too.
//   giflib_floor FILE.gif [OUTPUT]

#include <gif_lib.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    int error = 0;
    GifFileType* in = DGifOpenFileName(argv[1], &error);
    if (in == nullptr || DGifSlurp(in) != GIF_OK) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    GifFileType* out = EGifOpenFileName(argc == 3 ? argv[2] : "/dev/null", false, &error);
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", argc == 3 ? argv[2] : "/dev/null");
        return 1;
    }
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
    const auto closing = std::chrono::steady_clock::now();
    EGifCloseFile(out, &error);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
    std::printf("%.3f\n", 1000.0 * seconds / (3.0 * in->ImageCount));
    DGifCloseFile(in, &error);
    return 0;
}
