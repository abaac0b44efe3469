// The MIDI module's queue: order and overflow on one thread, and one writer racing the reader
// (run under ThreadSanitizer with the concurrency label).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host_modules.hpp"
#include "midi_queue.hpp"

using norvo::host::MidiEvent;
using norvo::host::MidiModule;
using norvo::host::MidiQueue;

namespace {

MidiEvent numbered(int64_t n) {
    MidiEvent e;
    e.frame = n;
    e.bytes[0] = 0x90;
    e.bytes[1] = uint8_t(n & 0x7F);
    e.size = 3;
    return e;
}

} // namespace

// A full ring refuses and counts what it cannot take, keeps what it took in order, and takes
// again once read.
TEST(MidiQueue, KeepsOrderAndCountsWhatAFullRingRefuses) {
    auto queue = std::make_unique<MidiQueue>();
    for (size_t i = 0; i < MidiQueue::CAPACITY; ++i)
        ASSERT_TRUE(queue->push(numbered(int64_t(i))));
    EXPECT_FALSE(queue->push(numbered(-5)));
    EXPECT_FALSE(queue->push(numbered(-6)));
    EXPECT_EQ(queue->dropped(), 2u);
    EXPECT_EQ(queue->room(), 0u);
    for (size_t i = 0; i < MidiQueue::CAPACITY / 2; ++i) {
        ASSERT_NE(queue->peek(), nullptr);
        EXPECT_EQ(queue->peek()->frame, int64_t(i));
        queue->pop();
    }
    EXPECT_TRUE(queue->push(numbered(100000)));
    int64_t last = -1;
    size_t read = 0;
    while (const MidiEvent* e = queue->peek()) {
        EXPECT_GT(e->frame, last);
        last = e->frame;
        queue->pop();
        ++read;
    }
    EXPECT_EQ(read, MidiQueue::CAPACITY / 2 + 1);
    EXPECT_EQ(last, 100000);
}

// A message waits for its frame: the module applies each one on the frame it names, and one
// marked NOW on the next frame it processes.
TEST(MidiQueue, TheModuleAppliesEachMessageAtItsFrame) {
    auto module = std::make_unique<MidiModule>();
    MidiEvent noteOn = numbered(5);
    noteOn.bytes[1] = 72;
    noteOn.bytes[2] = 127;
    MidiEvent noteOff = noteOn;
    noteOff.frame = MidiEvent::NOW;
    noteOff.bytes[0] = 0x80;
    ASSERT_TRUE(module->queue.push(noteOn));
    norvo::engine::Module::ProcessArgs args;
    args.sampleRate = 48000;
    for (int64_t frame = 0; frame < 8; ++frame) {
        args.frame = frame;
        module->process(args);
        EXPECT_EQ(module->outputs[MidiModule::GATE].getVoltage(), frame >= 5 ? 10.f : 0.f)
            << "frame " << frame;
    }
    EXPECT_FLOAT_EQ(module->outputs[MidiModule::VOCT].getVoltage(), 1.f);
    ASSERT_TRUE(module->queue.push(noteOff));
    args.frame = 8;
    module->process(args);
    EXPECT_EQ(module->outputs[MidiModule::GATE].getVoltage(), 0.f);
}

// One writer thread against the reader: every event arrives once, in order, with its bytes.
TEST(MidiQueueThreads, AWriterAndAReaderMeetWithoutALock) {
    auto queue = std::make_unique<MidiQueue>();
    constexpr int64_t COUNT = 200000;
    std::thread writer([&] {
        for (int64_t n = 0; n < COUNT;) {
            if (queue->push(numbered(n)))
                ++n;
            else
                std::this_thread::yield();
        }
    });
    int64_t expected = 0;
    while (expected < COUNT) {
        const MidiEvent* e = queue->peek();
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(e->frame, expected);
        ASSERT_EQ(e->bytes[1], uint8_t(expected & 0x7F));
        queue->pop();
        ++expected;
    }
    writer.join();
    EXPECT_EQ(queue->peek(), nullptr);
}
