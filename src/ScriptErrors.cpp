// A bounded queue of error texts with a sequence number per slot: producers claim a slot by
// moving the head, the one consumer frees it by moving the slot's sequence past a lap.
#include "ScriptErrors.hpp"

#include <cstring>

ScriptErrorQueue::ScriptErrorQueue() {
    for (size_t i = 0; i < CAPACITY; ++i)
        slots[i].sequence.store(i, std::memory_order_relaxed);
}

void ScriptErrorQueue::post(const char* text) {
    size_t position = head.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots[position % CAPACITY];
        size_t sequence = slot.sequence.load(std::memory_order_acquire);
        if (sequence == position) {
            if (head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        } else if (sequence < position) {
            // Full: the consumer has not taken the slot of the previous lap.
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        } else {
            position = head.load(std::memory_order_relaxed);
        }
    }
    Slot& slot = slots[position % CAPACITY];
    std::strncpy(slot.text, text ? text : "", TEXT_BYTES - 1);
    slot.text[TEXT_BYTES - 1] = '\0';
    slot.sequence.store(position + 1, std::memory_order_release);
}

size_t ScriptErrorQueue::take(std::vector<std::string>& errors) {
    size_t count = dropped.exchange(0, std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots[tail % CAPACITY];
        if (slot.sequence.load(std::memory_order_acquire) != tail + 1) break;
        errors.emplace_back(slot.text);
        slot.sequence.store(tail + CAPACITY, std::memory_order_release);
        ++tail;
        ++count;
    }
    return count;
}
