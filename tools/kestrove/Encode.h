#ifndef KESTROVE_TOOL_ENCODE_H
#define KESTROVE_TOOL_ENCODE_H

// The encoding itself: every frame of a source through the library's writer (on several
// threads when asked) into the output, which appears only when the whole file was written.

#include "Messages.h"
#include "Output.h"
#include "cli/Options.h"
#include "sources/FrameSource.h"

#include <cstdint>
#include <string>

namespace kestrove_tool {

struct InputPolicy {
    bool partialOk = false;  // keep the frames before the damage
    bool timed = false;      // the input is a video: progress counts its seconds
};

// Pulls every frame from source into a GIF at outputPath; the exit status.
int Encode(FrameSource& source, Output& output, const std::string& outputPath, const WriterSettings& settings,
           const Verbosity& verbosity, const InputPolicy& policy);
// Opens the output for outputPath: 0, or the exit status of a refusal, said in a line.
int OpenOutput(Output& output, const std::string& outputPath);
// Encode into an output opened already.
int EncodeOpened(FrameSource& source, Output& output, const std::string& outputPath, const WriterSettings& settings,
                 const Verbosity& verbosity, const InputPolicy& policy);
// The same GIF written nowhere, quietly but for errors: its size in bytes and the frames read
// for it; the exit status.
int MeasureGif(FrameSource& source, const WriterSettings& settings, const InputPolicy& policy,
               unsigned long long& bytes, int64_t& frames);

}  // namespace kestrove_tool

#endif
