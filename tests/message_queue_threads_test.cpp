// The bounded text queue with several producers (an engine's thread and Csound's worker
// threads) and one consumer at once: every text is either taken, whole and in its producer's
// order, or counted as dropped. Run under ThreadSanitizer with the concurrency tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ScriptErrors.hpp"

namespace {

TEST(MessageQueueThreads, EveryTextIsTakenOrCountedWhileProducersRace) {
    const int producers = 4;
    const int perProducer = 20000;
    // A small ring, so that it is full, wraps and empties over and over.
    BoundedTextQueue<4, 32> queue;
    std::atomic<int> running{producers};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            char text[32];
            for (int n = 0; n < perProducer; ++n) {
                int length = std::snprintf(text, sizeof text, "%d:%d", p, n);
                queue.post(text, size_t(length), uint8_t(p));
            }
            running.fetch_sub(1);
        });
    }
    size_t taken = 0, dropped = 0;
    std::vector<int> lastSeen(producers, -1);
    bool whole = true, ordered = true;
    auto takeOnce = [&] {
        dropped += queue.take([&](const char* text, size_t length, uint8_t tag) {
            int p = -1, n = -1;
            whole = whole && std::sscanf(std::string(text, length).c_str(), "%d:%d", &p, &n) == 2 &&
                    p == tag && p >= 0 && p < producers;
            if (!whole) return;
            ordered = ordered && n > lastSeen[p];
            lastSeen[p] = n;
            ++taken;
        });
    };
    while (running.load() > 0)
        takeOnce();
    for (std::thread& thread : threads)
        thread.join();
    takeOnce();
    EXPECT_TRUE(whole);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(taken + dropped, size_t(producers * perProducer));
    EXPECT_GT(taken, 0u);
}

} // namespace
