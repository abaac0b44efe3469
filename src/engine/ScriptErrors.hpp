#pragma once
// The errors and messages that a script's engine gives while it runs, carried from the threads
// that make them (the audio thread and Csound's worker threads included) to one consumer
// thread without a lock or an allocation.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A bounded queue of texts, each with a tag byte. Producers claim a slot by moving the head;
// the one consumer frees it by moving the slot's sequence on a lap. A slot's sequence is twice
// the position that may claim it while free, one more once written: a ring of one slot tells
// a written slot from a free one too. Texts that find the queue full are counted only.
template <size_t Capacity, size_t TextBytes> class BoundedTextQueue {
    static_assert(Capacity >= 1 && TextBytes >= 1, "a queue holds at least one text");

public:
    // The longest text kept, with its terminating zero; longer ones are cut.
    static constexpr size_t TEXT_BYTES = TextBytes;
    // Texts held until the consumer takes them; further ones are counted only.
    static constexpr size_t CAPACITY = Capacity;

    BoundedTextQueue() {
        for (size_t i = 0; i < Capacity; ++i)
            slots[i].sequence.store(2 * i, std::memory_order_relaxed);
    }
    // Any thread (several at once); never waits, never allocates. Queues a copy of the
    // length bytes at text with tag; false when the queue was full and the text only counted.
    bool post(const char* text, size_t length, uint8_t tag = 0) {
        size_t position = head.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots[position % Capacity];
            size_t sequence = slot.sequence.load(std::memory_order_acquire);
            if (sequence == 2 * position) {
                if (head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                    break;
            } else if (sequence < 2 * position) {
                // Full: the consumer has not taken the slot of the previous lap.
                dropped.fetch_add(1, std::memory_order_relaxed);
                return false;
            } else {
                position = head.load(std::memory_order_relaxed);
            }
        }
        Slot& slot = slots[position % Capacity];
        length = text ? std::min(length, TextBytes - 1) : 0;
        if (length) std::memcpy(slot.text, text, length);
        slot.text[length] = '\0';
        slot.length = length;
        slot.tag = tag;
        slot.sequence.store(2 * position + 1, std::memory_order_release);
        return true;
    }
    bool post(const char* text) { return post(text, text ? std::strlen(text) : 0); }
    // Any thread; never waits. Counts texts lost before they reached the queue.
    void countDropped(size_t count) { dropped.fetch_add(count, std::memory_order_relaxed); }
    // The consumer thread only. Calls each(text, length, tag) for every queued text, oldest
    // first (a text that a producer is still writing waits for the next take, with those after
    // it), and returns how many texts were dropped since the last take.
    template <class Each> size_t take(Each&& each) {
        size_t count = dropped.exchange(0, std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots[tail % Capacity];
            if (slot.sequence.load(std::memory_order_acquire) != 2 * tail + 1) break;
            each(static_cast<const char*>(slot.text), slot.length, slot.tag);
            slot.sequence.store(2 * (tail + Capacity), std::memory_order_release);
            ++tail;
        }
        return count;
    }
    // The consumer thread; never waits. Whether a text or a count waits for take.
    bool mayHold() const {
        const Slot& slot = slots[tail % Capacity];
        return slot.sequence.load(std::memory_order_acquire) == 2 * tail + 1 ||
               dropped.load(std::memory_order_relaxed) != 0;
    }

private:
    struct Slot {
        std::atomic<size_t> sequence{0};
        size_t length = 0;
        uint8_t tag = 0;
        char text[TextBytes] = {};
    };
    Slot slots[Capacity];
    std::atomic<size_t> head{0};
    size_t tail = 0;
    std::atomic<size_t> dropped{0};
};

class ScriptErrorQueue : public BoundedTextQueue<128, 1024> {
public:
    // One consumer thread at a time (the user-interface thread). Appends the queued texts to
    // errors, oldest first, and returns how many errors were posted since the last take,
    // those whose text did not fit in the queue (or was lost before it) included.
    size_t take(std::vector<std::string>& errors) {
        size_t taken = 0;
        size_t lost = BoundedTextQueue::take([&](const char* text, size_t length, uint8_t) {
            errors.emplace_back(text, length);
            ++taken;
        });
        return taken + lost;
    }
};
