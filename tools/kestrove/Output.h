#ifndef KESTROVE_TOOL_OUTPUT_H
#define KESTROVE_TOOL_OUTPUT_H

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>

namespace kestrove_tool {

// Where the GIF goes, decided before the first frame is encoded:
// - "-": standard output;
// - an existing file that is not a regular file (a device, a pipe): written in place;
// - otherwise a new file beside the path (beside the file a symbolic link names) that takes
//   the path's place only when committed, with the permissions (and, for root, the owner) of
//   the file it replaces. A failed or interrupted run leaves no partial file and never
//   damages the file of that name.
class Output {
public:
    // Where the new file is made before it takes the path's place: unnamed where the system
    // can give it a name later (nothing of it is left whatever ends the process), else beside
    // the path under a temporary name that the signal handlers remove.
    enum class Temporary { kUnnamedWherePossible, kNamed };
    explicit Output(Temporary temporary = Temporary::kUnnamedWherePossible) : temporary_(temporary) {}
    ~Output();  // removes the new file unless committed
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    enum class Refusal { kNone, kUsage, kFailed };
    // Opens the output for path. On refusal, error says why.
    Refusal Open(const std::string& path, std::string& error);
    // A descriptor for the writer to own.
    int WriterDescriptor() const;
    // Starts writing what has reached the file so far to the disk, without waiting, so that
    // the flush at commit has little left to wait for. Nothing where the system has no such call.
    void StartFlush() const;
    // Makes the written file the output's: flushed to the disk, then put in place.
    bool Commit(std::string& error);

private:
    Refusal OpenReplacement(const std::string& target, std::string& error);
    bool Link(std::string& error);

    std::string name_;    // as the user gave it
    std::string target_;  // the file that is replaced (a symbolic link resolved)
    std::string directory_;
    int fd_ = -1;
    bool unnamed_ = false;  // an unnamed file in the directory, given a name only at commit
    std::string tempPath_;  // the named temporary file, when there is one
    bool committed_ = false;
    Temporary temporary_;
};

// Why the output path must not be written, when it names one of the input files (after
// patterns and directories are resolved) or the file on standard input, if that is read:
// replacing it would lose the input.
std::optional<std::string> OutputIsAnInput(const std::string& path, const std::vector<std::string>& inputs,
                                           bool readsStandardInput);

// Makes every signal whose default ends the process quietly (an interrupt, a hang-up, a
// terminate, the user signals, the timers, the CPU limit, ...) remove the temporary output
// and then end the process by the same signal, so that a shell sees what ended it. A signal
// the process inherited as ignored stays ignored (nohup). A closed pipe and a file-size limit
// become failed writes. beforeDying, when given, runs in the handler first; it must be safe to
// call there. Faults of the tool's own (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS,
// SIGTRAP) keep their default, a core dump, and SIGKILL and SIGSTOP cannot be caught: where
// /proc is mounted the new file has no name until it is complete, so none of them leaves one.
void HandleTerminatingSignals(void (*beforeDying)() = nullptr);

// For --partial-ok: the first interrupt (SIGINT) only asks the run to finish with the frames so
// far, and reads that wait for input stop; the next one ends the run as above. An interrupt the
// process inherited as ignored stays ignored. Call after HandleTerminatingSignals.
void FinishOnFirstInterrupt();
// Whether an interrupt asked the run to finish.
bool InterruptAsked();

// Holds those signals back on this thread for the life of the object. The temporary file's name
// changes under it, so that a handler never sees a name half published or one that is not the
// tool's; and threads are started under it, so that they inherit the mask and the signals come
// to the main thread alone, where the changes are made.
class TerminatingSignalsBlocked {
public:
    TerminatingSignalsBlocked();
    ~TerminatingSignalsBlocked();
    TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
    TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// A thread that the terminating signals never come to.
template <class Work>
std::thread ThreadWithoutTerminatingSignals(Work&& work) {
    const TerminatingSignalsBlocked blocked;
    return std::thread(std::forward<Work>(work));
}

}  // namespace kestrove_tool

#endif
