/*
 * Draws a fixed number of frames from nothing but the size and the frame index. Next paints back
 * to front, background, window, then ball, so each covers what came before, and the pixels all go
 * through one clipped write. The index is the only state that changes, so the same arguments give
 * the same pictures.
 */
#include "sources/FrameSource.h"

#include <algorithm>
#include <cmath>

namespace kestrove_tool {

namespace {

// An animation the program draws itself: a sky gradient, a window whose text is typed line
// by line, a ball bouncing across the gradient and a blinking cursor. Most of each frame
// stays still, as in a screen recording.
class DemoSource : public FrameSource {
public:
    DemoSource(int width, int height, int frameCount)
        : width_(width), height_(height), frameCount_(frameCount) {}

    bool Next(Frame& frame) override {
        if (index_ >= frameCount_) return false;
        frame.width = width_;
        frame.height = height_;
        frame.bytesPerPixel = 4;
        // Sets the fourth byte to opaque for the whole frame; Put writes only the other three.
        frame.pixels.assign(static_cast<size_t>(width_) * height_ * 4, 255);
        DrawBackground(frame);
        DrawWindow(frame, index_);
        DrawBall(frame, index_);
        ++index_;
        return true;
    }
    int TotalFrames() const override { return frameCount_; }

private:
    static void Put(Frame& f, int x, int y, int r, int g, int b) {
        if (x < 0 || y < 0 || x >= f.width || y >= f.height) return;
        uint8_t* p = &f.pixels[(static_cast<size_t>(y) * f.width + x) * 4];
        p[0] = static_cast<uint8_t>(b);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(r);
    }

    // Multiplying before dividing keeps the integer gradient from collapsing to zero: red climbs
    // from 40 towards 160 across the width.
    void DrawBackground(Frame& f) const {
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                Put(f, x, y, 40 + 120 * x / width_, 60 + 100 * y / height_, 150 + 90 * (width_ - x) / width_);
    }

    void DrawWindow(Frame& f, int t) const {
        const int left = width_ / 16, top = height_ / 10;
        const int right = width_ / 2, bottom = height_ * 9 / 10;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) Put(f, x, y, 250, 250, 246);
        for (int x = left; x < right; ++x)
            for (int y = top; y < top + 10; ++y) Put(f, x, y, 70, 80, 100);
        // Lines of "text": runs of dark blocks, typed in at two characters a frame.
        const int lineHeight = 9, charWidth = 5;
        const int columns = (right - left - 12) / charWidth;
        int typed = t * 2;
        for (int line = 0; top + 16 + line * lineHeight < bottom - lineHeight && typed > 0; ++line) {
            // The remainder shortens a line by at most half the columns, giving a ragged right
            // edge: with 25 columns the first lines are 25, 18 and 24 long.
            const int length = columns - (line * 7) % (columns / 2 + 1);
            for (int c = 0; c < std::min(length, typed); ++c) {
                if ((c * 7 + line * 3) % 9 == 0) continue;  // spaces between words
                const int x0 = left + 6 + c * charWidth, y0 = top + 16 + line * lineHeight;
                for (int y = y0; y < y0 + 6; ++y)
                    for (int x = x0; x < x0 + 4; ++x) Put(f, x, y, 30, 34, 40);
            }
            // True only on the line being typed; t / 4 shows the cursor for four frames, then
            // hides it for four.
            if (typed <= length && (t / 4) % 2 == 0) {  // the cursor blinks at the end of the line
                const int x0 = left + 6 + typed * charWidth, y0 = top + 15 + line * lineHeight;
                for (int y = y0; y < y0 + 8; ++y) Put(f, x0, y, 200, 30, 40);
            }
            // What is left goes to the next line: at frame 20, 40 characters fill a line of 25 and
            // leave 15.
            typed -= length;
        }
    }

    void DrawBall(Frame& f, int t) const {
        // Phase runs from 0 to just under 1, and both curves below end where they began, so the
        // animation loops smoothly.
        const double phase = t / static_cast<double>(frameCount_);
        const int radius = std::max(4, height_ / 10);
        // Swings out and back once, keeping the ball to the right of the window.
        const int cx = width_ / 2 + radius +
                       static_cast<int>((width_ / 2 - 3 * radius) * (0.5 - 0.5 * std::cos(phase * 2 * M_PI)));
        // The absolute sine makes three bounces: at height 200 the radius is 20 and the centre
        // moves between 178 and 38.
        const int cy = height_ - radius - 2 -
                       static_cast<int>((height_ - 3 * radius) * std::fabs(std::sin(phase * 3 * M_PI)));
        for (int y = -radius; y <= radius; ++y)
            for (int x = -radius; x <= radius; ++x) {
                const int d2 = x * x + y * y;
                if (d2 > radius * radius) continue;
                // Fades from 255 at the centre to 105 at the rim.
                const int shade = 255 - 150 * d2 / (radius * radius);
                Put(f, cx + x, cy + y, shade, shade * 3 / 5, 40);
            }
    }

    int width_, height_, frameCount_;
    int index_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> MakeDemoSource(int width, int height, int frameCount) {
    return std::make_unique<DemoSource>(width, height, frameCount);
}

}  // namespace kestrove_tool
