#pragma once
// What the Csound engine makes of Csound's messages: the first error of a failed compile or
// start, and the latest message of Csound's own threads carried to the engine's thread.
#include <atomic>
#include <cstdarg>
#include <string>

// The longest message shown, with its terminating zero.
static const int MESSAGE_BUFFER_BYTES = 4096;

// Any thread. Csound's first error in the error text it printed, as it reported it (with its
// line number), on one line and without terminal colour codes; empty when there is none.
std::string firstCsoundError(const std::string& errorText);

// The latest message that Csound printed on one of its own threads (a worker thread of a
// script run with -j), kept until the thread that holds the module's lock takes it. Only the
// latest counts, since each message replaces the module's message whole.
class LatestMessage {
public:
    // Any thread. Formats the message, cut to its first 4095 bytes, in place of any not yet
    // taken; waits only for another thread posting at the same time.
    void post(const char* format, va_list args);
    // The engine's thread; never waits. Copies the message not yet taken into text (of
    // MESSAGE_BUFFER_BYTES) and returns true, or returns false when there is none or it is
    // being written.
    bool take(char* text);
    // The engine's thread. Whether a message may be waiting, without taking it.
    bool mayHold() const { return fresh.load(std::memory_order_relaxed); }

private:
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::atomic<bool> fresh{false};
    char latest[MESSAGE_BUFFER_BYTES] = {};
};
