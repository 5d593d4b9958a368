/*
 * Wraps another frame source and resizes each frame it yields to one fixed size, one frame out for
 * one in, so timing and frame count pass through unchanged.
 */
#include "sources/FrameSource.h"

#include <stb_image_resize.h>

namespace kestrove_tool {

namespace {

class ScaledSource : public FrameSource {
public:
    ScaledSource(std::unique_ptr<FrameSource> source, int width, int height, bool alpha)
        : source_(std::move(source)), width_(width), height_(height), alpha_(alpha) {}

    bool Next(Frame& frame) override {
        // The source fills input_, not frame, so at the end the caller's frame is left as it was.
        if (!source_->Next(input_)) return false;
        frame.width = width_;
        frame.height = height_;
        frame.bytesPerPixel = input_.bytesPerPixel;
        frame.ticks = input_.ticks;
        frame.microseconds = input_.microseconds;
        // Widened before multiplying, so that a large frame's byte count does not overflow an int.
        frame.pixels.resize(static_cast<size_t>(frame.Stride()) * height_);
        // The box filter averages the area each output pixel covers: right for shrinking
        // screen recordings, where it keeps text legible without ringing.
        if (!stbir_resize_uint8_generic(input_.pixels.data(), input_.width, input_.height, input_.Stride(),
                                        frame.pixels.data(), width_, height_, frame.Stride(),
                                        input_.bytesPerPixel, AlphaChannel(), 0, STBIR_EDGE_CLAMP,
                                        STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr)) {
            throw std::bad_alloc();
        }
        return true;
    }
    int TotalFrames() const override { return source_->TotalFrames(); }

private:
    // Depends on input_, so call it only after the source has filled that. Naming byte 3 as alpha
    // makes the resizer weight colours by it: an opaque 200 averaged with a fully transparent 0
    // gives 200, not 100.
    int AlphaChannel() const { return alpha_ && input_.bytesPerPixel == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE; }

    std::unique_ptr<FrameSource> source_;
    int width_, height_;
    bool alpha_;
    Frame input_;
};

}  // namespace

std::unique_ptr<FrameSource> MakeScaledSource(std::unique_ptr<FrameSource> source, int width, int height,
                                              bool alpha) {
    return std::make_unique<ScaledSource>(std::move(source), width, height, alpha);
}

}  // namespace kestrove_tool
