/*
 * Serves a list of PNG files as frames, one file a call, in the order given. Next picks the path
 * and hands it to Decode, which fills the caller's frame with four bytes a pixel; the first
 * frame's size then binds the later ones. A file that cannot be opened or decoded, or whose size
 * differs, ends in an InputError that begins with its path.
 */
#include "FrameSource.h"

#include <spng.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kestrove_tool {

namespace {

constexpr uint32_t kMaxPngSide = 65535;  // what a GIF can hold

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct ContextFreer {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

class PngSource : public FrameSource {
public:
    explicit PngSource(std::vector<std::string> paths) : paths_(std::move(paths)) {}

    bool Next(Frame& frame) override {
        if (next_ >= paths_.size()) return false;
        // The index moves on before decoding, so a file that throws is not tried again by a later
        // call, and next_ == 1 below means that the first file was just decoded.
        const std::string& path = paths_[next_++];
        Decode(path, frame);
        if (next_ == 1) {
            width_ = frame.width;
            height_ = frame.height;
        } else if (frame.width != width_ || frame.height != height_) {
            throw InputError(path + ": the frame is " + Size(frame.width, frame.height) +
                             " but the first frame is " + Size(width_, height_));
        }
        return true;
    }
    int TotalFrames() const override { return static_cast<int>(paths_.size()); }

private:
    static std::string Size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

    static void Decode(const std::string& path, Frame& frame) {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
        if (!file) throw InputError(path + ": cannot open: " + std::strerror(errno));
        // Declared after the file, so it is freed before the file it reads from is closed.
        std::unique_ptr<spng_ctx, ContextFreer> ctx(spng_ctx_new(0));
        if (!ctx) throw std::bad_alloc();
        spng_set_image_limits(ctx.get(), kMaxPngSide, kMaxPngSide);
        spng_set_png_file(ctx.get(), file.get());
        auto fail = [&](int error) {
            return InputError(path + ": not a readable PNG: " + spng_strerror(error));
        };
        spng_ihdr ihdr;
        if (int e = spng_get_ihdr(ctx.get(), &ihdr)) throw fail(e);
        size_t size = 0;
        if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) throw fail(e);
        frame.width = static_cast<int>(ihdr.width);
        frame.height = static_cast<int>(ihdr.height);
        frame.bytesPerPixel = 4;
        frame.pixels.resize(size);
        if (int e = spng_decode_image(ctx.get(), frame.pixels.data(), size, SPNG_FMT_RGBA8,
                                      SPNG_DECODE_TRNS)) {
            throw fail(e);
        }
        // spng gives red, green, blue, alpha; swapping the first and third bytes makes it blue,
        // green, red, alpha: 10 20 30 255 becomes 30 20 10 255.
        for (size_t i = 0; i + 3 < size; i += 4) std::swap(frame.pixels[i], frame.pixels[i + 2]);
    }

    std::vector<std::string> paths_;
    size_t next_ = 0;
    int width_ = 0, height_ = 0;
};

} // namespace

std::unique_ptr<FrameSource> MakePngSource(std::vector<std::string> paths) {
    return std::make_unique<PngSource>(std::move(paths));
}

} // namespace kestrove_tool
