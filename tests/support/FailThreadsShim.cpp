// Preloaded into the tool by a test: from the N-th call on (N in KESTROVE_TEST_FAIL_THREADS_FROM),
// pthread_create fails as it does when the system has no more threads to give.

#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <pthread.h>

namespace {
int gCalls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attributes,
                                                                     void* (*start)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* from = std::getenv("KESTROVE_TEST_FAIL_THREADS_FROM");
    if (from != nullptr && ++gCalls >= std::atoi(from)) return EAGAIN;
    return real(thread, attributes, start, argument);
}
