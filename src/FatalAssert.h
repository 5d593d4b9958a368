#ifndef KESTROVE_FATALASSERT_H
#define KESTROVE_FATALASSERT_H

// An assertion for internal invariants that stays active in every build (NDEBUG does not
// turn it off): it reports the expression, the function, the source file and the line on
// standard error and aborts the process.

namespace Kestrove {
[[noreturn]] void FatalAssertionFailed(const char* expression, const char* function, const char* file,
                                       int line);
}

#define KESTROVE_FATAL_ASSERT(expression) \
    ((expression) ? static_cast<void>(0)  \
                  : ::Kestrove::FatalAssertionFailed(#expression, __func__, __FILE__, __LINE__))

#endif
