#include "Progress.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrove_tool {

namespace {
constexpr int kBarWidth = 30;
volatile sig_atomic_t gLineShown = 0;  // read by signal handlers

// The columns of the terminal on standard error; 0 when it does not say.
int TerminalColumns() {
    struct winsize size {};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
}  // namespace

bool ProgressLineShown() { return gLineShown != 0; }

Progress::Progress(bool enabled, int totalFrames, double fps)
    : enabled_(enabled),
      terminal_(isatty(STDERR_FILENO) != 0),
      total_(totalFrames),
      fps_(fps),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

double Progress::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::FramesDone(int64_t frames) {
    done_ += frames;
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // On a terminal the bar is redrawn in place; in a log it is a line a second.
    const auto interval = std::chrono::milliseconds(terminal_ ? 100 : 1000);
    if (now - lastDraw_ < interval && done_ != total_) return;
    lastDraw_ = now;
    Draw();
}

void Progress::Draw() {
    const double seconds = Seconds();
    const double fps = seconds > 0 ? done_ / seconds : 0;
    char line[256];
    if (total_ > 0) {
        const int filled = static_cast<int>(std::min<int64_t>(done_, total_) * kBarWidth / total_);
        const double left = fps > 0 ? (total_ - done_) / fps : 0;
        // How far: seconds of a video, frames of anything else.
        char done[64];
        if (fps_ > 0) {
            std::snprintf(done, sizeof done, "%.1f/%.1f s of video", done_ / fps_, total_ / fps_);
        } else {
            std::snprintf(done, sizeof done, "%lld/%d frames", static_cast<long long>(done_), total_);
        }
        std::snprintf(line, sizeof line, "[%-*.*s] %s  %.1f fps  %.0fs left", kBarWidth, filled,
                      "##############################", done, fps, left);
    } else {
        std::snprintf(line, sizeof line, "%lld frames  %.1f fps", static_cast<long long>(done_), fps);
    }
    int printed;
    if (terminal_) {
        // Redrawn in place, the line must fit on one row of the terminal, or it would wrap and
        // scroll; the last column stays free for the cursor.
        const int columns = TerminalColumns();
        const int width = columns > 1 ? std::min<int>(columns - 1, sizeof line - 1) : sizeof line - 1;
        line[std::min<size_t>(std::strlen(line), static_cast<size_t>(width))] = '\0';
        printed = std::fprintf(stderr, "\r%s\033[K", line);
    } else {
        printed = std::fprintf(stderr, "%s\n", line);
    }
    if (printed < 0 || std::fflush(stderr) != 0) failed_ = true;
    gLineShown = terminal_ && !failed_;
}

void Progress::Finish(const std::string& output, std::uintmax_t fileSize) {
    if (!enabled_) return;
    gLineShown = 0;
    const double seconds = Seconds();
    std::fprintf(stderr, "%s%s: %lld frames, %.1f KiB in %.2fs (%.1f fps)\n", terminal_ ? "\r\033[K" : "",
                 output.c_str(), static_cast<long long>(done_), fileSize / 1024.0, seconds,
                 seconds > 0 ? done_ / seconds : 0.0);
}

}  // namespace kestrove_tool
