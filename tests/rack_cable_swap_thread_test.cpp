// Cables changed on the main thread while another thread steps the rack, as the window will
// patch them while the audio plays.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "rack.hpp"

using norvo::host::Cable;
using norvo::host::Rack;

namespace {

constexpr int FRAMES = 100000;
constexpr int FRAMES_PER_SWAP = 50;

// Out 1 is the frame plus base.
struct Counter : norvo::engine::Module {
    float base;
    explicit Counter(float b) : base(b) { config(0, 6, 6, 0); }
    void process(const ProcessArgs& args) override {
        outputs[0].setVoltage(float(args.frame) + base);
    }
};

// Keeps what in 1 read each frame, in room made beforehand.
struct Recorder : norvo::engine::Module {
    std::vector<float> seen = std::vector<float>(FRAMES, -1.f);
    std::atomic<int> frames{0};
    Recorder() { config(0, 6, 6, 0); }
    void process(const ProcessArgs& args) override {
        seen[size_t(args.frame)] = inputs[0].getVoltage();
        frames.store(int(args.frame) + 1, std::memory_order_release);
    }
};

bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
    auto giveUp = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

// Every frame reads one whole cable's value of the frame before, from one source or the other,
// never a value of neither; and each new set is taken while the stepping goes on.
TEST(RackConcurrency, CablesSwappedWhileSteppingAreTakenWhole) {
    Counter low(1000.f), high(500000.f);
    Recorder recorder;
    Rack rack({&low, &high, &recorder});
    const std::vector<Cable> fromLow = {{1, 1, 3, 1}}, fromHigh = {{2, 1, 3, 1}};
    std::string error;
    ASSERT_TRUE(rack.setCables(fromLow, error)) << error;
    // The stepping thread runs the frames that the main thread allows, so that each swap
    // falls among frames being stepped.
    std::atomic<int> allowed{0};
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        norvo::engine::Module::ProcessArgs args;
        for (int f = 0; f < FRAMES && !stop.load(std::memory_order_relaxed);) {
            if (f >= allowed.load(std::memory_order_acquire)) {
                std::this_thread::yield();
                continue;
            }
            args.frame = f++;
            rack.step(args);
        }
    });
    const int swaps = FRAMES / FRAMES_PER_SWAP - 2;
    for (int s = 0; s < swaps; ++s) {
        // Published while the stepping waits, at the frame it stopped at or just past it; the
        // frames allowed next then take it.
        ASSERT_TRUE(rack.setCables(s % 2 ? fromLow : fromHigh, error)) << error;
        int until = allowed.fetch_add(FRAMES_PER_SWAP) + FRAMES_PER_SWAP;
        ASSERT_TRUE(
            waitFor([&] { return recorder.frames.load(std::memory_order_acquire) >= until; },
                    std::chrono::seconds(30)));
    }
    // Frames after the last set, so that it is heard too.
    int last = allowed.fetch_add(FRAMES_PER_SWAP) + FRAMES_PER_SWAP;
    EXPECT_TRUE(waitFor([&] { return recorder.frames.load(std::memory_order_acquire) >= last; },
                        std::chrono::seconds(30)));
    stop.store(true);
    audio.join();
    rack.collect();
    const int frames = recorder.frames.load();
    int changes = 0;
    // The set given before the stepping began feeds from the low counter.
    bool wasHigh = false;
    for (int f = 1; f < frames; ++f) {
        float v = recorder.seen[size_t(f)];
        bool fromLow = v == 1000.f + float(f - 1), fromHigh = v == 500000.f + float(f - 1);
        ASSERT_TRUE(fromLow || fromHigh) << "frame " << f << " read " << v;
        if (fromHigh != wasHigh) ++changes;
        wasHigh = fromHigh;
    }
    // Each set was taken before the frames allowed with it ran out: every swap is heard.
    EXPECT_EQ(changes, swaps);
}

namespace {

// Counts the frames it processes after it was marked let go of.
struct Watched : norvo::engine::Module {
    std::atomic<bool> letGo{false};
    std::atomic<int> processedAfter{0};
    Watched() { config(0, 6, 6, 0); }
    void process(const ProcessArgs&) override {
        if (letGo.load(std::memory_order_relaxed)) processedAfter.fetch_add(1);
        outputs[0].setVoltage(1.f);
    }
};

} // namespace

// Modules come and go while another thread steps the rack, as the window adds and removes
// them while the audio plays: once the rack says that the set without a module was taken, the
// module is never touched again (its inputs are not written either), and the stepping thread
// never waited for the main thread.
TEST(RackConcurrency, AModuleLeftOutIsLetGoOfOnceItsSetIsTaken) {
    Recorder recorder;
    Rack rack({&recorder});
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread audio([&] {
        norvo::engine::Module::ProcessArgs args;
        while (!stop.load(std::memory_order_relaxed)) {
            args.frame = frames.load(std::memory_order_relaxed) % FRAMES;
            rack.step(args);
            frames.fetch_add(1, std::memory_order_release);
            if (rack.heardModule()) (void)rack.heardModule()->outputs[0].getVoltage();
        }
    });
    std::string error;
    std::vector<std::unique_ptr<Watched>> gone;
    for (int round = 0; round < 200; ++round) {
        auto added = std::make_unique<Watched>();
        // Added, heard and patched into the recorder, then taken out with its cable.
        ASSERT_TRUE(
            rack.setPatch({&recorder, added.get()}, {{2, 1, 1, 1}}, &recorder, added.get(), error))
            << error;
        int seen = frames.load(std::memory_order_acquire);
        ASSERT_TRUE(waitFor(
            [&] {
                rack.collect();
                return frames.load(std::memory_order_acquire) > seen + 2;
            },
            std::chrono::seconds(30)));
        ASSERT_TRUE(rack.setPatch({&recorder}, {}, &recorder, &recorder, error)) << error;
        const uint64_t ticket = rack.publishedSets();
        ASSERT_TRUE(waitFor(
            [&] {
                rack.collect();
                return rack.takenSets() >= ticket;
            },
            std::chrono::seconds(30)));
        added->letGo.store(true);
        gone.push_back(std::move(added));
    }
    int seen = frames.load(std::memory_order_acquire);
    EXPECT_TRUE(waitFor([&] { return frames.load(std::memory_order_acquire) > seen + 100; },
                        std::chrono::seconds(30)));
    stop.store(true);
    audio.join();
    for (const auto& module : gone)
        EXPECT_EQ(module->processedAfter.load(), 0);
    // The input that lost its cable reads nothing once the last set is taken.
    EXPECT_EQ(recorder.inputs[0].getVoltage(), 0.f);
    EXPECT_FALSE(recorder.inputs[0].isConnected());
}
