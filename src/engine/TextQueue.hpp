#pragma once
// How texts cross threads (and, in the shared record, processes) without a lock or an
// allocation: one fixed-size slot that every carrier keeps its texts in, and one bounded queue
// of such slots for texts that many threads give to one consumer.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A text of at most Bytes - 1 bytes with its length, its terminating zero and a tag (what kind
// of text it is, where the carrier says). Plain numbers and bytes only, so that it keeps its
// layout in shared memory; whoever reads one that another process wrote checks fits() first.
template <size_t Bytes> struct TextSlot {
    static_assert(Bytes >= 1 && Bytes <= UINT32_MAX, "a slot holds at least its terminating zero");
    // The longest text kept, with its terminating zero; longer ones are cut.
    static constexpr size_t BYTES = Bytes;

    uint32_t length = 0;
    uint32_t tag = 0;
    char text[Bytes] = {};

    // The writer. Keeps the first Bytes - 1 of the count bytes at source (none for null).
    void assign(const char* source, size_t count, uint32_t kind = 0) {
        count = source ? std::min(count, Bytes - 1) : 0;
        if (count) std::memcpy(text, source, count);
        text[count] = '\0';
        length = uint32_t(count);
        tag = kind;
    }
    // Whether the length is one that assign could have written: it fits, with its zero.
    bool fits() const { return length < Bytes; }
};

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
        slot.text.assign(text, length, tag);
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
            each(static_cast<const char*>(slot.text.text), size_t(slot.text.length),
                 uint8_t(slot.text.tag));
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
        TextSlot<TextBytes> text;
    };
    Slot slots[Capacity];
    std::atomic<size_t> head{0};
    size_t tail = 0;
    std::atomic<size_t> dropped{0};
};
