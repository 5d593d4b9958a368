// Fatal assertions: the message of a broken internal rule, then the end of the process.

#include "FatalAssert.h"

#include <cstdio>
#include <cstdlib>

namespace Kestrove {

void FatalAssertionFailed(const char* expression, const char* function, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expression);
    std::fflush(stderr);
    std::abort();
}

}  // namespace Kestrove
