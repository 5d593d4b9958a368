#ifndef KESTROVE_TOOL_MESSAGES_H
#define KESTROVE_TOOL_MESSAGES_H

// How the tool speaks: its exit statuses, one line for a failure, the cause of a failed output.

#include <unistd.h>

#include <string>

namespace kestrove_tool {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// -q and --progress.
struct Verbosity {
    bool quiet = false;
    bool progress = false;
    bool ShowProgress() const { return !quiet && (progress || isatty(STDERR_FILENO)); }
};

// "kestrove: message" on standard error, over the progress line when one is shown.
void Fail(const std::string& message);
// ": " and the system's text for an error number, or nothing for none.
std::string Reason(int errorNumber);
// A bad option: the message and where to read more; the usage status.
int UsageError(const std::string& message);

}  // namespace kestrove_tool

#endif
