// The module's entry points check the thread that calls them in the tree that the tests use:
// a call from another thread stops the program and names the entry point.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Scriblet.hpp"

namespace {

TEST(ThreadChecks, AUserInterfaceCallFromAnotherThreadStopsAndNamesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Scriblet module;
            std::thread other([&] {
                std::vector<std::string> errors;
                module.takeScriptErrors(errors);
            });
            other.join();
        },
        "Scriblet::takeScriptErrors called on the wrong thread");
    // On its own thread the same call is fine.
    Scriblet module;
    std::vector<std::string> errors;
    EXPECT_EQ(module.takeScriptErrors(errors), 0u);
}

} // namespace
