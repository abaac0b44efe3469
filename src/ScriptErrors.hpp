#pragma once
// The errors that a script raises while it runs, carried from the thread that steps its engine
// (the audio thread included) to the user-interface thread without a lock or an allocation.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ScriptErrorQueue {
public:
    // The longest error text kept, with its terminating zero; longer ones are cut.
    static const size_t TEXT_BYTES = 1024;
    // Errors held until the user-interface thread takes them; further ones are counted only.
    static const size_t CAPACITY = 32;

    ScriptErrorQueue();
    // Any thread (several at once); never waits, never allocates. Queues a copy of text.
    void post(const char* text);
    // One consumer thread at a time (the user-interface thread). Appends the queued texts to
    // errors, oldest first, and returns how many errors were posted since the last take,
    // those whose text did not fit in the queue included.
    size_t take(std::vector<std::string>& errors);

private:
    struct Slot {
        std::atomic<size_t> sequence{0};
        char text[TEXT_BYTES] = {};
    };
    Slot slots[CAPACITY];
    std::atomic<size_t> head{0};
    size_t tail = 0;
    std::atomic<size_t> dropped{0};
};
