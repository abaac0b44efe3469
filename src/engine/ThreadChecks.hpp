#pragma once
// Checks of the thread that calls an entry point. They run in every build but a release one
// (the build defines SCRIBLET_THREAD_CHECKS; the tests' tree is one of them), and in debug
// and sanitizer builds whatever it says; a release build leaves them out.
#include <cstdio>
#include <cstdlib>

#if !defined(SCRIBLET_THREAD_CHECKS) &&                                                            \
    (!defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define SCRIBLET_THREAD_CHECKS 1
#endif

#ifdef SCRIBLET_THREAD_CHECKS
// Stops the program, naming the entry point, when it was called on a thread it must not be.
#define SCRIBLET_EXPECT_THREAD(condition, entry)                                                   \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: %s called on the wrong thread (%s)\n", __FILE__,          \
                         __LINE__, entry, #condition);                                             \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
#else
#define SCRIBLET_EXPECT_THREAD(condition, entry) ((void)0)
#endif
