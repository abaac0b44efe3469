#pragma once
// Checks of the thread that calls an entry point, for the host and its plug-ins alike. They run
// where the build defines NORVO_THREAD_CHECKS (every tree but a release one) and in debug and
// sanitizer builds whatever it says; a release build leaves them out, condition and all.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#if !defined(NORVO_THREAD_CHECKS) &&                                                               \
    (!defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define NORVO_THREAD_CHECKS 1
#endif

#ifdef NORVO_THREAD_CHECKS
// Stops the program, naming the entry point, when it was called on a thread it must not be.
#define NORVO_EXPECT_THREAD(condition, entry)                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: %s called on the wrong thread (%s)\n", __FILE__,          \
                         __LINE__, entry, #condition);                                             \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
#else
#define NORVO_EXPECT_THREAD(condition, entry) ((void)0)
#endif

namespace norvo::threads {

// Any thread. Whether the caller is the host's main (user-interface) thread: the one that
// loaded the host library, which starts the program.
bool isMainThread();
// How many threads step the modules now, and how deep the calling thread is in its own steps.
// The host library is loaded with the program, never later, so its thread-local variable sits in
// the program's static block and a check that runs every frame finds it with one load.
namespace stepping {
extern std::atomic<int> threads;
extern thread_local int depth __attribute__((tls_model("initial-exec")));
} // namespace stepping
// Any thread. Whether the caller may do what only the audio thread does (step the modules, end
// a buffer): while a thread of the host steps them (the audio callback's, the clock's, a
// render's), that thread alone; while none does, any thread (a test that steps them itself).
inline bool mayStep() {
    return stepping::depth > 0 || stepping::threads.load(std::memory_order_acquire) == 0;
}
// Host only, on the thread that steps the modules: from begin to end that thread alone may.
// Nested calls count; never allocates, never blocks.
void beginStepping();
void endStepping();

} // namespace norvo::threads

#ifdef NORVO_THREAD_CHECKS
namespace norvo::threads {
// Marks the enclosing block's thread as the one that steps the modules.
struct SteppingScope {
    SteppingScope() { beginStepping(); }
    ~SteppingScope() { endStepping(); }
    SteppingScope(const SteppingScope&) = delete;
    SteppingScope& operator=(const SteppingScope&) = delete;
};
} // namespace norvo::threads
#define NORVO_STEPPING_SCOPE() ::norvo::threads::SteppingScope norvoSteppingScope
#else
#define NORVO_STEPPING_SCOPE() ((void)0)
#endif

// The two tags that the host's interface names most.
#define NORVO_EXPECT_MAIN_THREAD(entry) NORVO_EXPECT_THREAD(::norvo::threads::isMainThread(), entry)
#define NORVO_EXPECT_STEPPING_THREAD(entry) NORVO_EXPECT_THREAD(::norvo::threads::mayStep(), entry)
