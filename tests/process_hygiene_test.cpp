// What a script engine must leave alone in the host's process: the signal handlers, other
// threads' floating-point modes and the C locale's number format.
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <signal.h>
#include <xmmintrin.h>

#include "module_drivers.hpp"
#include "numbers.hpp"

namespace {

const char* const ORCHESTRA = "instr 1\n  chnset a(0.25), \"out1\"\nendin\n";

struct Handler {
    void* function = nullptr;
    int flags = 0;
    bool operator==(const Handler& other) const {
        return function == other.function && flags == other.flags;
    }
};

Handler currentHandler(int signal) {
    struct sigaction action = {};
    sigaction(signal, nullptr, &action);
    Handler handler;
    handler.flags = action.sa_flags;
    handler.function = (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(action.sa_sigaction)
                                                      : reinterpret_cast<void*>(action.sa_handler);
    return handler;
}

// A thread's floating-point modes: rounding, exception masks, flush-to-zero and denormals.
struct FloatModes {
    unsigned mxcsrControl = 0; // without the sticky exception flags
    unsigned short x87Control = 0;
    int rounding = 0;
};

FloatModes currentFloatModes() {
    FloatModes modes;
    modes.mxcsrControl = _mm_getcsr() & ~0x3fu;
    __asm__ volatile("fnstcw %0" : "=m"(modes.x87Control));
    modes.rounding = std::fegetround();
    return modes;
}

// A module that loaded a script, ran it on its own audio thread and then had it removed.
void runAndRemoveScript(const std::function<void()>& whileRunning) {
    csoundtest::ModuleDriver driver;
    driver.load(csoundtest::document(ORCHESTRA));
    std::thread audio([&] { driver.run(512); });
    whileRunning();
    audio.join();
    ASSERT_EQ(driver.engineName(), "Csound");
    driver.module->setPath("");
}

const int SIGNALS[] = {SIGINT, SIGTERM, SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGBUS, SIGPIPE};

std::map<int, Handler> currentHandlers() {
    std::map<int, Handler> handlers;
    for (int signal : SIGNALS)
        handlers[signal] = currentHandler(signal);
    return handlers;
}

// Taken before main, so before any test of this program has created a Csound instance (Csound
// installs its handlers with the first one, whatever order the tests run in).
const std::map<int, Handler> HANDLERS_AT_START = currentHandlers();

TEST(ProcessHygiene, SignalHandlersStayTheHosts) {
    runAndRemoveScript([] {});
    std::map<int, Handler> after = currentHandlers();
    for (int signal : SIGNALS) {
        EXPECT_TRUE(after[signal] == HANDLERS_AT_START.at(signal))
            << strsignal(signal) << ": handler " << after[signal].function << " flags "
            << after[signal].flags;
    }
}

TEST(ProcessHygiene, OtherThreadsKeepTheirFloatingPointModes) {
    // A host thread that owns its modes and reads them again once the script has run.
    std::atomic<int> stage{0};
    FloatModes before, during, after;
    std::thread observer([&] {
        before = currentFloatModes();
        stage = 1;
        testfiles::waitFor([&] { return stage.load() == 2; });
        during = currentFloatModes();
        stage = 3;
        testfiles::waitFor([&] { return stage.load() == 4; });
        after = currentFloatModes();
    });
    ASSERT_TRUE(testfiles::waitFor([&] { return stage.load() == 1; }));
    runAndRemoveScript([&] {
        stage = 2;
        testfiles::waitFor([&] { return stage.load() == 3; });
    });
    stage = 4;
    observer.join();
    for (const FloatModes* modes : {&during, &after}) {
        EXPECT_EQ(modes->mxcsrControl, before.mxcsrControl);
        EXPECT_EQ(modes->x87Control, before.x87Control);
        EXPECT_EQ(modes->rounding, before.rounding);
    }
}

TEST(ProcessHygiene, NumbersStayLocaleIndependent) {
    runAndRemoveScript([] {});
    EXPECT_STREQ(std::localeconv()->decimal_point, ".");
    char chars[32];
    auto end = std::to_chars(chars, chars + sizeof chars, 0.5).ptr;
    char printed[32];
    std::snprintf(printed, sizeof printed, "%g", 0.5);
    // The host's own writer (the CSV columns), the C library and the locale-free conversion.
    for (const std::string& text :
         {norvo::host::formatNumber(0.5), std::string(printed), std::string(chars, end)})
        EXPECT_EQ(text, "0.5");
}

} // namespace
