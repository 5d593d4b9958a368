#ifndef KESTROVE_TOOL_SOURCESELECTION_H
#define KESTROVE_TOOL_SOURCESELECTION_H

// Which source the options and inputs ask for: the demo, a video, raw frames or PNG files, cut
// by --crop and scaled by --width and --height.

#include "Messages.h"
#include "cli/Options.h"
#include "sources/FrameSource.h"
#include "sources/VideoSource.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrove_tool {

// Whether the inputs are one video: standard input without --raw, a single file that does not
// start like a PNG (the content decides, not the name) or is an animated one, or a single pipe
// or device, which is told by its content as standard input is (a pipe cannot be read twice).
bool IsVideoInput(const std::vector<std::string>& inputs);

// The source of the frames, from the options (video: the inputs are one video, as IsVideoInput
// found); null with a usage error that says why there is none. videoSource is the video behind
// the source, when it is one.
std::unique_ptr<FrameSource> MakeSource(bool demo, bool video, const std::string& rawSize,
                                        const std::string& pixFmt, const std::vector<std::string>& inputs,
                                        const std::vector<std::string>& pngFiles,
                                        const NumberOptions& given, const TimeOptions& times,
                                        const PngOptions& png, WriterSettings& settings,
                                        const Verbosity& verbosity, const VideoSource*& videoSource,
                                        std::string& usage);

}  // namespace kestrove_tool

#endif
