#pragma once
// The playing engine's latest display, from the thread that steps it to the threads that show
// the module's message, without a lock: three buffers, one the writer's, one the reader's and
// one in between, traded through an atomic index.
#include <atomic>
#include <cstdint>

#include "ScriptEngine.hpp"
#include "TextQueue.hpp"

class DisplaySlot {
public:
    // The thread that steps the playing engine (one at a time); never allocates, never waits.
    // Text (length bytes, cut to DISPLAY_TEXT_BYTES - 1) replaces the one before, tagged with
    // the generation of the engine that showed it.
    void write(const char* text, size_t length, uint32_t generation) {
        entries[back].assign(text, length, generation);
        back = middle.exchange(back | FRESH, std::memory_order_acq_rel) & INDEX;
    }
    // A text, tagged with the generation of the engine that showed it.
    using Entry = TextSlot<DISPLAY_TEXT_BYTES>;
    // One reader at a time (the module's texts' lock held): the latest text not yet taken, or
    // null. A text of a later generation than current waits; an earlier one is dropped.
    // The entry stays the reader's until the next call.
    const Entry* take(uint32_t current) {
        if (middle.load(std::memory_order_relaxed) & FRESH) {
            front = middle.exchange(front, std::memory_order_acq_rel) & INDEX;
            frontUnread = true;
        }
        if (!frontUnread || entries[front].tag > current) return nullptr;
        frontUnread = false;
        return entries[front].tag == current ? &entries[front] : nullptr;
    }
    // The reader, as take: drops what was shown so far.
    void discard(uint32_t current) { take(current); }

private:
    static constexpr uint32_t INDEX = 3;
    static constexpr uint32_t FRESH = 4;
    Entry entries[3];
    // The writer's buffer, and the reader's.
    uint32_t back = 0;
    uint32_t front = 2;
    bool frontUnread = false;
    std::atomic<uint32_t> middle{1};
};
