#pragma once
// MIDI messages on their way to a MIDI module's audio thread: a ring of fixed storage with one
// writer (a MIDI input's thread, or the offline render's own thread ahead of its frames) and
// one reader (the thread that steps the module). No allocation, no lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace norvo::host {

struct MidiEvent {
    // The frame at which the message takes effect; NOW for as soon as the reader sees it (a
    // live port, whose messages come as they are played).
    static constexpr int64_t NOW = -1;
    int64_t frame = NOW;
    // A channel message or a one-byte system real-time message; size bytes of it are used.
    uint8_t bytes[3] = {};
    uint8_t size = 0;
};

class MidiQueue {
public:
    static constexpr size_t CAPACITY = 1024;

    // Writer thread. Appends event; false when the ring is full (the event is dropped and
    // counted).
    bool push(const MidiEvent& event) {
        size_t h = head.load(std::memory_order_relaxed);
        if (h - tail.load(std::memory_order_acquire) >= CAPACITY) {
            droppedCount.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        ring[h % CAPACITY] = event;
        head.store(h + 1, std::memory_order_release);
        return true;
    }
    // Reader thread. The oldest event, left in the ring, or null when there is none; valid
    // until pop.
    const MidiEvent* peek() const {
        size_t t = tail.load(std::memory_order_relaxed);
        if (t == head.load(std::memory_order_acquire)) return nullptr;
        return &ring[t % CAPACITY];
    }
    // Reader thread, after a peek that found an event. Lets it go.
    void pop() { tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    // Writer thread. The room left for push.
    size_t room() const {
        return CAPACITY -
               (head.load(std::memory_order_relaxed) - tail.load(std::memory_order_acquire));
    }
    // Any thread. The events that push refused so far.
    uint64_t dropped() const { return droppedCount.load(std::memory_order_relaxed); }

private:
    std::array<MidiEvent, CAPACITY> ring;
    // Apart, so that the writer's and the reader's stores do not share a cache line.
    alignas(64) std::atomic<size_t> head{0};
    alignas(64) std::atomic<size_t> tail{0};
    std::atomic<uint64_t> droppedCount{0};
};

} // namespace norvo::host
