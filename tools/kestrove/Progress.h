#ifndef KESTROVE_TOOL_PROGRESS_H
#define KESTROVE_TOOL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrove_tool {

// A one-line progress bar on standard error, redrawn at most ten times a second.
class Progress {
public:
    // With fps, a known total is shown as the seconds of video done of the seconds in all.
    // warn: say once, progress shown or not, when the file looks to grow past 50 MiB.
    Progress(bool enabled, int totalFrames, double fps = 0, bool warn = false);
    // Frames of the output clock done (one frame, or one held for several), and the bytes
    // written so far.
    void FramesDone(int64_t frames, uint64_t bytes = 0);
    // Ends the bar and prints the summary line.
    void Finish(const std::string& output, std::uintmax_t fileSize);
    double Seconds() const;
    // Standard error could not take the progress line (a closed pipe, say).
    bool Failed() const { return failed_; }

private:
    void Draw();
    // The size the whole file looks to reach, from the bytes per frame so far; 0 when the total
    // is not known or too little is done to tell.
    double ProjectedBytes() const;
    void WarnOfALargeFile();

    bool enabled_;
    bool failed_ = false;
    bool terminal_;
    int total_;
    double fps_;
    int64_t done_ = 0;
    uint64_t bytes_ = 0;
    bool warn_;
    bool warned_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

// Whether a progress bar stands unfinished on a terminal, so that a message must clear it first.
bool ProgressLineShown();

}  // namespace kestrove_tool

#endif
