#ifndef KESTROVE_TOOL_PROGRESS_H
#define KESTROVE_TOOL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrove_tool {

// A one-line progress bar on standard error, redrawn at most ten times a second.
class Progress {
public:
    Progress(bool enabled, int totalFrames);
    void FrameDone();
    // Ends the bar and prints the summary line.
    void Finish(const std::string& output, std::uintmax_t fileSize);
    double Seconds() const;

private:
    void Draw();

    bool enabled_;
    bool terminal_;
    int total_;
    int done_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

} // namespace kestrove_tool

#endif
