#ifndef KESTROVE_TESTS_TOOLRUN_H
#define KESTROVE_TESTS_TOOLRUN_H

// Running the built kestrove tool from a test, as a shell line in a scratch directory. The
// including test defines KESTROVE_TOOL_PATH.

#include "support/GifDecoder.h"
#include "support/TempDir.h"

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace KestroveTest {

struct Result {
    int status;
    std::string err;
};

inline std::string Slurp(const std::string& path) {
    const std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell line in the directory with $K naming the tool; standard error is captured.
inline Result RunShell(const TempDir& dir, const std::string& line) {
    const std::string err = dir.File("stderr.txt");
    // The line ends before the brace, so that a comment at its end comments out nothing else.
    const std::string command = "cd '" + dir.Path().string() + "' && K='" + KESTROVE_TOOL_PATH + "' && { " +
                                line + "\n} 2> '" + err + "'";
    const int raw = std::system(command.c_str());
    return Result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(err)};
}

// Whether a run left one of the tool's temporary files (name.partial-...) in the directory.
inline bool LeftPartialFiles(const TempDir& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        if (entry.path().string().find(".partial-") != std::string::npos) return true;
    return false;
}

}  // namespace KestroveTest

#endif
