#include "Progress.h"

#include <cstdio>

namespace kestrove_tool {

namespace {
constexpr int kBarWidth = 30;
}

Progress::Progress(bool enabled, int totalFrames)
    : enabled_(enabled), total_(totalFrames), start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

double Progress::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::FrameDone() {
    ++done_;
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(100) && done_ != total_) return;
    lastDraw_ = now;
    Draw();
}

void Progress::Draw() {
    const double seconds = Seconds();
    const double fps = seconds > 0 ? done_ / seconds : 0;
    if (total_ > 0) {
        const int filled = done_ * kBarWidth / total_;
        const double left = fps > 0 ? (total_ - done_) / fps : 0;
        std::fprintf(stderr, "\r[%-*.*s] %d/%d frames  %.1f fps  %.0fs left ", kBarWidth, filled,
                     "##############################", done_, total_, fps, left);
    } else {
        std::fprintf(stderr, "\r%d frames  %.1f fps ", done_, fps);
    }
    std::fflush(stderr);
}

void Progress::Finish(const std::string& output, std::uintmax_t fileSize) {
    if (!enabled_) return;
    const double seconds = Seconds();
    std::fprintf(stderr, "\r\033[K%s: %d frames, %.1f KiB in %.2fs (%.1f fps)\n", output.c_str(),
                 done_, fileSize / 1024.0, seconds, seconds > 0 ? done_ / seconds : 0.0);
}

} // namespace kestrove_tool
