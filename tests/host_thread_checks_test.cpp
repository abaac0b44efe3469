// The host's entry points check the thread that calls them in the tree that the tests use: a
// main-thread call from another thread, or a step of the modules beside the thread that steps
// them, stops the program and names the entry point.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include <norvo/engine.hpp>
#include <norvo/thread_checks.hpp>

#include "rack.hpp"

using norvo::host::Rack;

namespace {

// Runs call on a thread of its own and waits for it.
void onAnotherThread(const std::function<void()>& call) {
    std::thread other(call);
    other.join();
}

// Runs call on this thread while another thread of the host steps the modules.
void besideAStepper(const std::function<void()>& call) {
    std::promise<void> stepping, done;
    std::thread stepper([&] {
        norvo::threads::beginStepping();
        stepping.set_value();
        done.get_future().wait();
        norvo::threads::endStepping();
    });
    stepping.get_future().wait();
    call();
    done.set_value();
    stepper.join();
}

struct WrongThreadCase {
    const char* entry;
    std::function<void(Rack&)> call;
};

const WrongThreadCase WRONG_THREAD_CASES[] = {
    {"Rack::collect", [](Rack& rack) { onAnotherThread([&] { rack.collect(); }); }},
    {"engine::setSampleRate",
     [](Rack&) { onAnotherThread([] { norvo::engine::setSampleRate(48000.f); }); }},
    {"Rack::step", [](Rack& rack) { besideAStepper([&] { rack.step({}); }); }},
    {"engine::endBuffer", [](Rack&) { besideAStepper([] { norvo::engine::endBuffer(); }); }},
};

TEST(HostThreadChecks, AWrongThreadCallStopsAndNamesTheEntryPoint) {
#ifndef NORVO_THREAD_CHECKS
    GTEST_SKIP() << "a release build checks no thread";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const WrongThreadCase& c : WRONG_THREAD_CASES) {
        SCOPED_TRACE(c.entry);
        EXPECT_DEATH(
            {
                Rack rack({});
                c.call(rack);
            },
            std::string(c.entry) + " called on the wrong thread");
    }
}

} // namespace
