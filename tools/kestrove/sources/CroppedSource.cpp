// A rectangle cut out of every frame of a source, before any scaling.

#include "sources/FrameSource.h"

#include <cstring>

namespace kestrove_tool {

namespace {

// Input_ holds the whole frame while the caller's frame gets only the part cut out: the two differ
// in row length, so the cut is a copy from one buffer to the other.
class CroppedSource : public FrameSource {
public:
    CroppedSource(std::unique_ptr<FrameSource> source, const CropRect& crop)
        : source_(std::move(source)), crop_(crop) {}

    bool Next(Frame& frame) override {
        if (!source_->Next(input_)) return false;
        // Tested on every frame, since the copy below relies on it to stay inside the input's
        // rows. A crop 100 wide at x 20 needs a frame at least 120 wide.
        if (input_.width < crop_.x + crop_.width || input_.height < crop_.y + crop_.height) {
            throw InputError("a frame of " + std::to_string(input_.width) + "x" + std::to_string(input_.height) +
                             " is smaller than the part --crop takes");
        }
        frame.width = crop_.width;
        frame.height = crop_.height;
        frame.bytesPerPixel = input_.bytesPerPixel;
        frame.ticks = input_.ticks;
        frame.microseconds = input_.microseconds;
        // Stride is worked out from width and bytesPerPixel, so both must be set before this.
        frame.pixels.resize(static_cast<size_t>(frame.Stride()) * frame.height);
        const size_t rowBytes = static_cast<size_t>(frame.Stride());
        for (int y = 0; y < crop_.height; ++y) {
            // With a 100-pixel-wide input of 4 bytes a pixel and a crop at (10, 5), the first row
            // starts at byte 5 * 400 + 10 * 4 = 2040.
            const uint8_t* from = input_.pixels.data() + static_cast<size_t>(crop_.y + y) * input_.Stride() +
                                  static_cast<size_t>(crop_.x) * input_.bytesPerPixel;
            std::memcpy(frame.pixels.data() + y * rowBytes, from, rowBytes);
        }
        return true;
    }
    int TotalFrames() const override { return source_->TotalFrames(); }

private:
    std::unique_ptr<FrameSource> source_;
    CropRect crop_;
    Frame input_;
};

}  // namespace

std::unique_ptr<FrameSource> MakeCroppedSource(std::unique_ptr<FrameSource> source, const CropRect& crop) {
    return std::make_unique<CroppedSource>(std::move(source), crop);
}

}  // namespace kestrove_tool
