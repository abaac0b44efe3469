// The engine's view of Csound's own CSOUND structure matches the library it runs with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <malloc.h>
#include <thread>

#include <csound/csound.h>

#include "CsoundInstance.hpp"

namespace {

void quiet(CSOUND*, int, const char*, va_list) {}

TEST(CsoundInstance, TheExitJumpIsArmedByEachPeriodAfterARearm) {
    // As the engine does: an idle instance keeps Csound's plug-in libraries loaded, so that
    // what they keep for the process stays where the leak checker can name it.
    static CSOUND* const keeper = csoundCreate(nullptr);
    (void)keeper;
    CSOUND* instance = csoundCreate(nullptr);
    // Csound allocates the structure whole: its size is the one compiled here, to malloc's
    // rounding.
    size_t allocated = malloc_usable_size(instance);
    EXPECT_GE(allocated, csoundStructureBytes());
    EXPECT_LT(allocated, csoundStructureBytes() + 16);
    csoundSetMessageCallback(instance, quiet);
    csoundSetOption(instance, "-n");
    ASSERT_EQ(csoundCompileOrc(instance, "instr 1\nendin\n"), 0);
    csoundReadScore(instance, "i1 0 10");
    ASSERT_EQ(csoundStart(instance), 0);
    EXPECT_FALSE(exitJumpArmed(instance));
    for (int period = 0; period < 3; ++period) {
        ASSERT_EQ(csoundPerformKsmps(instance), 0);
        EXPECT_TRUE(exitJumpArmed(instance)) << "period " << period;
        *exitJumpFlag(instance) = 0;
        EXPECT_FALSE(exitJumpArmed(instance));
    }
    // Csound's channel count follows the channels made, by the host or by the script.
    EXPECT_EQ(channelCount(instance), 0);
    MYFLT* value = nullptr;
    for (const char* name : {"made by the host", "and another"}) {
        int before = channelCount(instance);
        csoundGetChannelPtr(instance, &value, name, CSOUND_CONTROL_CHANNEL | CSOUND_INPUT_CHANNEL);
        EXPECT_EQ(channelCount(instance), before + 1);
        ASSERT_NE(channelCounter(instance), nullptr);
        EXPECT_EQ(*channelCounter(instance), before + 1);
    }
    csoundDestroy(instance);
}

// A script that ends itself jumps out of its period with Csound's lock held; once released
// on the performing thread, another thread can destroy the instance.
TEST(CsoundInstance, TheLockThatTheExitJumpKeptIsReleased) {
    static CSOUND* const keeper = csoundCreate(nullptr);
    (void)keeper;
    CSOUND* instance = csoundCreate(nullptr);
    csoundSetMessageCallback(instance, quiet);
    csoundSetOption(instance, "-n");
    ASSERT_EQ(csoundCompileOrc(instance, "instr 1\nendin\ninstr 2\n  exitnow\nendin\n"), 0);
    csoundReadScore(instance, "i1 0 10\ni2 0.01 1");
    ASSERT_EQ(csoundStart(instance), 0);
    int performed = 0;
    for (int period = 0; period < 1000 && performed == 0; ++period) {
        *exitJumpFlag(instance) = 0;
        performed = csoundPerformKsmps(instance);
    }
    ASSERT_EQ(performed, CSOUND_EXITJMP_SUCCESS);
    ASSERT_TRUE(releaseLockAfterExitJump(instance));
    std::atomic<bool> destroyed{false};
    std::thread other([&] {
        csoundDestroy(instance);
        destroyed = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!destroyed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (!destroyed) {
        other.detach();
        FAIL() << "the destroying thread waits for Csound's lock";
    }
    other.join();
}

} // namespace
