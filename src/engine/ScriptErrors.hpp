#pragma once
// The errors that a script's engine raises while it runs, carried from the threads that make
// them (the audio thread and Csound's worker threads included) to the user-interface thread
// without a lock or an allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TextQueue.hpp"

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
