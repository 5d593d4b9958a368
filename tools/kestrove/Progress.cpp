/*
 * Reports a run on standard error: a line redrawn in place on a terminal, separate lines
 * elsewhere, and a summary at the end. FramesDone counts the frames, may warn of a large file, and
 * calls Draw when enough time has passed. ProjectedBytes feeds both the drawn line and the
 * warning. gLineShown records whether an unfinished line stands on the terminal, so that other
 * output can clear it first.
 */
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

constexpr double kLargeFile = 50.0 * 1024 * 1024;

// Bytes as KiB, MiB or GiB, one decimal.
std::string Size(double bytes) {
    char text[32];
    if (bytes < 1024.0 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    } else if (bytes < 1024.0 * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
    }
    return text;
}

// Seconds as m:ss, or h:mm:ss from an hour on.
std::string Clock(double seconds) {
    // Rounds to the nearest second, so 59.6 gives 1:00. Zero and negative times give 0:00, which
    // covers a count that has run past its total.
    const long long whole = seconds > 0 ? static_cast<long long>(seconds + 0.5) : 0;
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

// The columns of the terminal on standard error; 0 when it does not say.
int TerminalColumns() {
    struct winsize size {};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
}  // namespace

bool ProgressLineShown() { return gLineShown != 0; }

Progress::Progress(bool enabled, int totalFrames, double fps, bool warn)
    : enabled_(enabled),
      terminal_(isatty(STDERR_FILENO) != 0),
      total_(totalFrames),
      fps_(fps),
      warn_(warn),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

double Progress::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// frames is added to the count, while bytes replaces the last value: it is the size so far. The
// warning comes before the enabled_ test, so it does not depend on the progress line.
void Progress::FramesDone(int64_t frames, uint64_t bytes) {
    done_ += frames;
    bytes_ = bytes;
    if (warn_ && !warned_) WarnOfALargeFile();
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // On a terminal the bar is redrawn in place; in a log it is a line a second.
    const auto interval = std::chrono::milliseconds(terminal_ ? 100 : 1000);
    // A count that just reaches the total is drawn however soon it comes, so the bar ends full.
    if (now - lastDraw_ < interval && done_ != total_) return;
    lastDraw_ = now;
    Draw();
}

void Progress::Draw() {
    const double seconds = Seconds();
    const double fps = seconds > 0 ? done_ / seconds : 0;
    char line[256];
    if (total_ > 0) {
        // 45 of 120 frames fill 45 * 30 / 120 = 11 of the 30 places. The cap at total_ keeps the
        // bar within its width when more frames come than announced.
        const int filled = static_cast<int>(std::min<int64_t>(done_, total_) * kBarWidth / total_);
        const double left = fps > 0 ? (total_ - done_) / fps : 0;
        // How far: seconds of a video, frames of anything else.
        char done[64];
        if (fps_ > 0) {
            std::snprintf(done, sizeof done, "%.1f/%.1f s of video", done_ / fps_, total_ / fps_);
        } else {
            std::snprintf(done, sizeof done, "%lld/%d frames", static_cast<long long>(done_), total_);
        }
        const double projected = ProjectedBytes();
        const std::string size =
            Size(static_cast<double>(bytes_)) + (projected > 0 ? " of about " + Size(projected) : std::string());
        std::snprintf(line, sizeof line, "[%-*.*s] %s  %.1f fps  %s  %s left", kBarWidth, filled,
                      "##############################", done, fps, size.c_str(), Clock(left).c_str());
    } else {
        std::snprintf(line, sizeof line, "%lld frames  %.1f fps  %s", static_cast<long long>(done_), fps,
                      Size(static_cast<double>(bytes_)).c_str());
    }
    int printed;
    if (terminal_) {
        // Redrawn in place, the line must fit on one row of the terminal, or it would wrap and
        // scroll; the last column stays free for the cursor.
        const int columns = TerminalColumns();
        const int width = columns > 1 ? std::min<int>(columns - 1, sizeof line - 1) : sizeof line - 1;
        // Cuts only a line that is too long: 80 columns leave 79 characters, an unknown width the
        // whole buffer.
        line[std::min<size_t>(std::strlen(line), static_cast<size_t>(width))] = '\0';
        printed = std::fprintf(stderr, "\r%s\033[K", line);
    } else {
        printed = std::fprintf(stderr, "%s\n", line);
    }
    if (printed < 0 || std::fflush(stderr) != 0) failed_ = true;
    gLineShown = terminal_ && !failed_;
}

// Gives 0, for no estimate, until a twentieth of the frames and at least 10 are done: 10 of 100,
// 50 of 1000. From there the size is scaled in proportion, so 2 MiB after 50 of 1000 frames
// projects 40 MiB.
double Progress::ProjectedBytes() const {
    if (total_ <= 0 || done_ < std::max<int64_t>(10, total_ / 20)) return 0;
    return static_cast<double>(bytes_) * total_ / static_cast<double>(done_);
}

void Progress::WarnOfALargeFile() {
    const double projected = ProjectedBytes();
    // A missing estimate is 0 and returns here too, leaving warned_ unset so that the next call
    // tries again.
    if (projected <= kLargeFile) return;
    warned_ = true;
    const int printed =
        std::fprintf(stderr,
                     "%skestrove: warning: the GIF looks to grow to about %s; --width, --fps or --duration "
                     "make it smaller\n",
                     gLineShown ? "\r\033[K" : "", Size(projected).c_str());
    if (printed < 0) failed_ = true;
}

void Progress::Finish(const std::string& output, std::uintmax_t fileSize) {
    if (!enabled_) return;
    // Cleared first, since the summary takes the line's place and ends with a newline.
    gLineShown = 0;
    const double seconds = Seconds();
    std::fprintf(stderr, "%s%s: %lld frames, %s in %.2fs (%.1f fps)\n", terminal_ ? "\r\033[K" : "",
                 output.c_str(), static_cast<long long>(done_), Size(static_cast<double>(fileSize)).c_str(),
                 seconds, seconds > 0 ? done_ / seconds : 0.0);
}

}  // namespace kestrove_tool
