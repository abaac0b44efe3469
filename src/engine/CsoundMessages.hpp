#pragma once
// What the Csound engine makes of Csound's messages: the first error of a failed compile or
// start, the script's own voice and the errors that it raises while it runs, and the latest
// message of Csound's own threads carried to the engine's thread.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "TextQueue.hpp"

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
    // Any thread. The text (length bytes, not terminated), cut to its first 4095 bytes, in
    // place of any not yet taken; waits only for another thread posting at the same time.
    void postText(const char* text, size_t length);
    // The engine's thread; never waits. Copies the message not yet taken into text (of
    // MESSAGE_BUFFER_BYTES) and returns true, or returns false when there is none or it is
    // being written.
    bool take(char* text);
    // The engine's thread. Whether a message may be waiting, without taking it.
    bool mayHold() const { return fresh.load(std::memory_order_relaxed); }

private:
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::atomic<bool> fresh{false};
    TextSlot<MESSAGE_BUFFER_BYTES> latest;
};

// Sorts the messages that Csound prints while a script runs into what its author should see
// (the script's own output, Csound's warnings and errors) and Csound's progress chatter
// (instrument allocation, score events, "Score finished"), and joins the pieces in which
// Csound prints one run-time error (INIT ERROR, PERF ERROR, a note deleted for an error) into
// one line. Fixed storage: the audio thread uses it, never allocating.
class CsoundMessageSorter {
public:
    enum Verdict {
        // Csound's chatter: only the host's log may want it.
        CHATTER,
        // The script's voice or a warning: the display shows it.
        SHOWN,
        // A piece of a run-time error, joined with the others.
        ERROR_PIECE,
    };
    // The engine's thread. The verdict on one formatted message of Csound's, with the
    // attributes (CSOUNDMSG_*) that it came with.
    Verdict sort(int attr, const char* text);
    // Any thread. Whether a message that is not an error is the script's voice or a warning
    // (shown), rather than Csound's chatter.
    static bool isShown(int attr, const char* text);
    // The engine's thread. Ends the error being joined, if any, as once its period is over;
    // then takeError gives it.
    void finish() {
        if (collecting) complete();
    }
    // The engine's thread. Whether a whole error (or a count of lost ones) waits for
    // takeErrors.
    bool holdsError() const { return whole.mayHold(); }
    // The engine's thread. Calls each(text, length, tag) for every whole error not yet taken,
    // oldest first, and returns how many whole errors were dropped for want of room since the
    // last call.
    template <class Each> size_t takeErrors(Each&& each) { return whole.take(each); }
    // The engine's thread. The last message that Csound printed as an error since forget, as
    // printed (a fatal error's reason, when Csound then ended the script); empty when none.
    const char* lastError() const { return last; }
    void forget() { last[0] = '\0'; }

private:
    void startError(const char* text);
    void append(const char* text);
    void complete();
    // The error being joined and its length; empty while none is.
    char joining[MESSAGE_BUFFER_BYTES] = {};
    size_t joined = 0;
    bool collecting = false;
    // The whole errors not yet taken, at most a few per period; more are dropped.
    BoundedTextQueue<4, MESSAGE_BUFFER_BYTES> whole;
    char last[MESSAGE_BUFFER_BYTES] = {};
};

// Joins the pieces in which Csound prints a message ("WARNING: ", the warning, "\n") into
// whole lines. Fixed storage: the audio thread uses it, never allocating.
// Any thread. Whether a whole line is Csound's warning that an opcode in the header (global
// space) ran at init only: what a script that names its controls with chnset there means, so
// it is chatter, not something for the panel.
bool isHeaderOnlyWarning(const char* line);

class MessageLines {
public:
    // The thread that owns the joiner. Adds a piece of kind (MESSAGE_*); hands each run of
    // whole lines that it completes to done(text, length, kind). A piece of another kind than
    // the line begun ends that line: Csound follows a warning with its chatter on the same
    // line ("...No action.new alloc for instr 2:").
    template <class Done> void add(uint8_t pieceKind, const char* text, Done&& done) {
        if (length > 0 && pieceKind != kind) flush(done);
        kind = pieceKind;
        size_t size = std::strlen(text);
        const char* end = static_cast<const char*>(memrchr(text, '\n', size));
        if (!end) {
            append(text, size, done);
            return;
        }
        append(text, size_t(end - text) + 1, done);
        flush(done);
        kind = pieceKind;
        const char* rest = end + 1;
        if (*rest) append(rest, std::strlen(rest), done);
    }
    // The same thread. Hands over the line begun, if any, as though it ended.
    template <class Done> void flush(Done&& done) {
        if (length == 0) return;
        pending[length] = '\0';
        done(static_cast<const char*>(pending), length, kind);
        length = 0;
    }

private:
    template <class Done> void append(const char* text, size_t size, Done& done) {
        while (size > 0) {
            // A line longer than the joiner holds goes in parts.
            if (length == sizeof pending - 1) flush(done);
            size_t room = sizeof pending - 1 - length;
            size_t part = size < room ? size : room;
            std::memcpy(pending + length, text, part);
            length += part;
            text += part;
            size -= part;
        }
    }
    char pending[MESSAGE_BUFFER_BYTES] = {};
    size_t length = 0;
    uint8_t kind = 0;
};
