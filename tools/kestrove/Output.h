#ifndef KESTROVE_TOOL_OUTPUT_H
#define KESTROVE_TOOL_OUTPUT_H

#include <string>

namespace kestrove_tool {

// A temporary file beside the output that takes its place only when committed, so that a
// failed run leaves no partial file and never damages a file of that name.
class AtomicOutput {
public:
    explicit AtomicOutput(std::string finalPath);
    ~AtomicOutput();  // removes the temporary file unless committed
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    bool Ok() const { return !tempPath_.empty(); }
    const std::string& Error() const { return error_; }
    const std::string& TempPath() const { return tempPath_; }
    bool Commit();

private:
    std::string finalPath_;
    std::string tempPath_;
    std::string error_;
    bool committed_ = false;
};

} // namespace kestrove_tool

#endif
