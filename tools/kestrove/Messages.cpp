/*
 * Formats failures for standard error; UsageError prints through Fail and hands back the exit
 * status.
 */
#include "Messages.h"

#include "Progress.h"

#include <cstdio>
#include <cstring>

namespace kestrove_tool {

void Fail(const std::string& message) {
    std::fprintf(stderr, "%skestrove: %s\n", ProgressLineShown() ? "\r\033[K" : "", message.c_str());
}

std::string Reason(int errorNumber) {
    // Empty for 0, so callers can append it unconditionally.
    return errorNumber != 0 ? std::string(": ") + std::strerror(errorNumber) : std::string();
}

int UsageError(const std::string& message) {
    Fail(message + "\nRun with --help for more information.");
    return kExitUsage;
}

}  // namespace kestrove_tool
