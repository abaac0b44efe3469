#pragma once
// The exchange between the host and a helper process that runs a script's engine: one record
// in shared memory, with a request word that the host raises and the helper sleeps on, and a
// reply word that the helper raises once it has done the request. The script's text follows
// the record in the same shared file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ScriptEngine.hpp"
#include "ScriptLabels.hpp"
#include "TextQueue.hpp"

// One line that the helper wrote to its log, carried to the host's log.
struct ChannelLogLine {
    int32_t level = 0;
    int32_t line = 0;
    char file[64] = {};
    TextSlot<1024> text;
};

// One line of the engine's messages, its kind (MESSAGE_*) in the tag, carried to the host's log
// and the module's history; and one error that the script raised.
typedef TextSlot<1024> ChannelMessageLine;
typedef TextSlot<1024> ChannelError;

// A ring of the shared record: written by the helper alone, taken by one host thread, which
// keeps its own count of what it took, since the helper may write anything here.
template <class Entry, uint32_t Capacity> struct ChannelRing {
    static constexpr uint32_t CAPACITY = Capacity;
    // Entries written, and entries taken as the host last said.
    std::atomic<uint32_t> head{0};
    std::atomic<uint32_t> tail{0};
    Entry entries[Capacity];

    // The helper. The entry to write next, or null while the host has not taken the one a lap
    // before; written, it goes out with publish.
    Entry* claim() {
        uint32_t at = head.load(std::memory_order_relaxed);
        if (at - tail.load(std::memory_order_acquire) >= Capacity) return nullptr;
        return &entries[at % Capacity];
    }
    void publish() {
        head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // The host. How many entries wait after the taken ones, or -1 when the helper's head says
    // more than the ring can hold: it broke the exchange.
    int64_t pending(uint32_t taken) const {
        uint32_t count = head.load(std::memory_order_acquire) - taken;
        return count > Capacity ? -1 : int64_t(count);
    }
    const Entry& entry(uint32_t n) const { return entries[n % Capacity]; }
    // The host. Hands the entries up to taken back to the helper.
    void release(uint32_t taken) { tail.store(taken, std::memory_order_release); }
};

// The panel's values that an exchange (or the start) hands over, and what comes back.
struct ExchangeControls {
    float sampleRate = 0.f;
    float sampleTime = 0.f;
    float knobs[ROW_COUNT] = {};
    uint8_t switches[ROW_COUNT] = {};
    // Back: the knobs that the script moved, the lights, and whether the engine has failed
    // (performs nothing from now on).
    uint8_t knobMoved[ROW_COUNT] = {};
    float movedKnobs[ROW_COUNT] = {};
    float lights[ROW_COUNT][3] = {};
    float switchLights[ROW_COUNT][3] = {};
    int32_t failed = 0;
    // The rows of this exchange that are silence (bit j for row j), and are therefore not
    // written to the ring: each side fills them with zeros itself. A script seldom uses every
    // jack, and rows that no side copies stay in the cache of the side that reads them.
    uint8_t silentInputs = 0;
    uint8_t silentOutputs = 0;
};

// Whether a row's frames are all +0.0, bit for bit: -0.0 and NaNs are copied as they are, so
// that a row left out reads exactly as if it had been copied.
inline bool isSilentRow(const float* row, int frames) {
    uint32_t bits = 0;
    for (int i = 0; i < frames; ++i) {
        uint32_t sample;
        std::memcpy(&sample, row + i, sizeof sample);
        bits |= sample;
    }
    return bits == 0;
}

// Requests are numbered: 1 starts the script, and each later one hands over one exchange of
// one period, so that several may be on their way while the helper catches up. Exchange n
// (counted from 0) is request n + 2 and lives in slot n % slotCount, its samples at
// slotFrames(n) in the rows.
struct EngineChannel {
    static constexpr uint32_t MAGIC = 0x5342434cu;
    static constexpr uint32_t RUN_REQUEST = 1;
    // Path of the script's file, with its terminating zero.
    static constexpr size_t PATH_BYTES = 4096;
    static constexpr size_t MESSAGE_BYTES = 4096;
    static constexpr uint32_t ERROR_SLOTS = 128;
    static constexpr uint32_t LOG_LINES = 64;
    // The frames of every exchange on their way, per row, and the most exchanges at once.
    static constexpr int RING_FRAMES = 16384;
    static constexpr int MAX_SLOTS = 4096;

    uint32_t magic = MAGIC;
    // The latest request's number; the helper sleeps on it (a futex word).
    std::atomic<uint32_t> request{0};
    // The number of the latest request done; the host may sleep on it.
    std::atomic<uint32_t> reply{0};
    // Set while the helper sleeps on request, or the host on reply: the other side then
    // wakes it. Otherwise a request or reply costs no system call.
    std::atomic<uint32_t> helperSleeps{0};
    std::atomic<uint32_t> hostSleeps{0};
    // Set by the host, with request raised, when the helper is to end.
    std::atomic<uint32_t> quit{0};
    // Set by the host while it waits for each exchange (offline): the helper then looks for
    // the next request for a moment before it sleeps, since it comes within microseconds.
    std::atomic<uint32_t> hostWaits{0};
    // Set by the host: the real-time priority (SCHED_FIFO) that the helper's exchange thread
    // is to run at, just below the host's audio thread; 0 for the ordinary policy. The helper
    // follows it as it changes, before the next exchange.
    std::atomic<int32_t> wantedPriority{0};

    // The start: the script's file and the length of its text, which follows the record at
    // scriptOffset() in the shared file; the panel as the start sees it.
    char path[PATH_BYTES] = {};
    uint64_t scriptBytes = 0;
    // Set for a script from a patch (CONFINED_FROM_PATCH), or for every script as a setting asks
    // (CONFINED_EVERY_SCRIPT): the helper confines itself before it compiles, with writing
    // allowed only in this folder, and says which where it names what the sandbox refuses.
    enum : int32_t { CONFINED_FROM_PATCH = 1, CONFINED_EVERY_SCRIPT = 2 };
    int32_t confined = 0;
    char writableFolder[PATH_BYTES] = {};
    ExchangeControls atStart;
    // The start's reply (whether it failed is atStart.failed): what the engine set.
    int32_t bufferSize = 1;
    int32_t frameDivider = 32;
    // What the started script says about its panel; the host checks it as it copies it out.
    ScriptLabels labels;

    // Set by the host after the start: the frames of each exchange (the engine's period) and
    // the slots in use.
    int32_t frames = 0;
    int32_t slotCount = 1;
    ExchangeControls slots[MAX_SLOTS];
    float inputs[ROW_COUNT][RING_FRAMES] = {};
    float outputs[ROW_COUNT][RING_FRAMES] = {};

    // The engine's latest message: odd while the helper writes it, moved on by two each time.
    std::atomic<uint32_t> messageSerial{0};
    TextSlot<MESSAGE_BYTES> message;
    // The errors that the script raised, in order.
    ChannelRing<ChannelError, ERROR_SLOTS> errors;
    // The helper's log lines, any time.
    ChannelRing<ChannelLogLine, LOG_LINES> log;
    // The lines of the engine's messages, in order; and the lines and errors that the helper
    // had no room for, counted only.
    static constexpr uint32_t MESSAGE_LINES = 512;
    ChannelRing<ChannelMessageLine, MESSAGE_LINES> lines;
    std::atomic<uint32_t> linesLost{0};
    std::atomic<uint32_t> errorsLost{0};

    // Where exchange n's samples start in each row.
    int slotFrames(uint32_t n) const { return int(n % uint32_t(slotCount)) * frames; }
};

// Where the script's text starts in the shared file.
size_t scriptOffset();

// The mapped channel and its file. Owned by whoever made or opened it.
struct ChannelMapping {
    EngineChannel* channel = nullptr;
    int fd = -1;
};

// Any thread. A new shared file holding a fresh channel, mapped; false with the reason in error
// (the call that failed and why).
bool createChannel(ChannelMapping& mapping, std::string& error);
// The helper. Maps the channel of the shared file fd.
bool openChannel(int fd, ChannelMapping& mapping);
// Either side. Unmaps and closes.
void closeChannel(ChannelMapping& mapping);

// Either side, never blocks: raises word to value and wakes the other side when it sleeps.
void raiseAndWake(std::atomic<uint32_t>& word, uint32_t value, std::atomic<uint32_t>& sleeps);
// Either side, never blocks, no system call: raises word to value for a side that looks at it
// by itself.
void raise(std::atomic<uint32_t>& word, uint32_t value);
// Either side. Sleeps while word holds seen, at most timeoutUs microseconds (or, below 0, for
// ever); returns at once when it holds anything else.
void sleepWhile(std::atomic<uint32_t>& word, uint32_t seen, std::atomic<uint32_t>& sleeps,
                long timeoutUs);
// Either side. Wakes whoever sleeps on word.
void wakeAll(std::atomic<uint32_t>& word);
// Either side, never blocks: wakes whoever sleeps on word when sleeps says that it does.
void wakeSleeper(std::atomic<uint32_t>& word, std::atomic<uint32_t>& sleeps);
// Either side. Looks at word for up to spinUs microseconds, then sleeps while it holds seen
// (for ever when timeoutUs is below 0): a reply that comes soon costs no system call.
void spinThenSleepWhile(std::atomic<uint32_t>& word, uint32_t seen, std::atomic<uint32_t>& sleeps,
                        long spinUs, long timeoutUs);
// Either side, on the thread to move (a helper's exchange thread, a watchdog, a waker): to the
// real-time priority wanted (0: the ordinary policy) once it differs from applied, the last one
// tried, which it then becomes. 0, or the error of a refusal, which leaves the thread where it
// was; each change is tried once.
int followPriority(int wanted, int& applied);
