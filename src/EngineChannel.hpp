#pragma once
// The exchange between the host and a helper process that runs a script's engine: one record
// in shared memory, with a request word that the host raises and the helper sleeps on, and a
// reply word that the helper raises once it has done the request. The script's text follows
// the record in the same shared file.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ScriptEngine.hpp"

// What the host asks of the helper.
enum EngineCommand : uint32_t { COMMAND_NONE = 0, COMMAND_RUN, COMMAND_EXCHANGE, COMMAND_QUIT };

// One line that the helper wrote to its log, carried to the host's log.
struct ChannelLogLine {
    int32_t level = 0;
    int32_t line = 0;
    char file[64] = {};
    char text[1024] = {};
};

struct EngineChannel {
    static const uint32_t MAGIC = 0x5342434cu;
    // Path of the script's file, with its terminating zero.
    static const size_t PATH_BYTES = 4096;
    static const size_t MESSAGE_BYTES = 4096;
    static const size_t ERROR_BYTES = 1024;
    // Errors carried per exchange; further ones are counted only.
    static const int ERRORS_PER_EXCHANGE = 8;
    static const uint32_t LOG_LINES = 64;

    uint32_t magic = MAGIC;
    // The latest request's number; the helper sleeps on it (a futex word).
    std::atomic<uint32_t> request{0};
    // The number of the latest request done; the host may sleep on it.
    std::atomic<uint32_t> reply{0};
    // Set while the helper sleeps on request, or the host on reply: the other side then
    // wakes it. Otherwise a request or reply costs no system call.
    std::atomic<uint32_t> helperSleeps{0};
    std::atomic<uint32_t> hostSleeps{0};
    // The command of the latest request (an EngineCommand), written before request is raised.
    std::atomic<uint32_t> command{COMMAND_NONE};

    // Run: the script's file and the length of its text, which follows the record at
    // scriptOffset() in the shared file. The block's rate, knobs and switches are the start's.
    char path[PATH_BYTES] = {};
    uint64_t scriptBytes = 0;
    // Run's reply: what run returned and what the engine set.
    int32_t runResult = 0;
    int32_t bufferSize = 1;
    int32_t frameDivider = 32;

    // Each exchange: the frames handed over (a whole number of the engine's periods).
    int32_t frames = 0;
    float sampleRate = 0.f;
    float sampleTime = 0.f;
    float knobs[ROW_COUNT] = {};
    uint8_t switches[ROW_COUNT] = {};
    float inputs[ROW_COUNT][BUFFER_CAPACITY] = {};
    // Each reply: the outputs of those frames, the knobs that the script moved, the lights.
    float outputs[ROW_COUNT][BUFFER_CAPACITY] = {};
    uint8_t knobMoved[ROW_COUNT] = {};
    float movedKnobs[ROW_COUNT] = {};
    float lights[ROW_COUNT][3] = {};
    float switchLights[ROW_COUNT][3] = {};
    // Whether the engine is inert from now on, and what a step returned when it failed.
    int32_t engineFailed = 0;
    int32_t stepResult = 0;
    // The engine's latest message, when messageSerial has moved since the last reply.
    uint32_t messageSerial = 0;
    char message[MESSAGE_BYTES] = {};
    // The errors that the script raised during the request.
    int32_t errorCount = 0;
    char errors[ERRORS_PER_EXCHANGE][ERROR_BYTES] = {};

    // The helper's log lines, any time: written by the helper, taken by one host thread.
    std::atomic<uint32_t> logHead{0};
    std::atomic<uint32_t> logTail{0};
    ChannelLogLine log[LOG_LINES];
};

// Where the script's text starts in the shared file.
size_t scriptOffset();

// The mapped channel and its file. Owned by whoever made or opened it.
struct ChannelMapping {
    EngineChannel* channel = nullptr;
    int fd = -1;
};

// Any thread. A new shared file holding a fresh channel, mapped; false with the reason in error.
bool createChannel(ChannelMapping& mapping, const char*& error);
// The helper. Maps the channel of the shared file fd.
bool openChannel(int fd, ChannelMapping& mapping);
// Either side. Unmaps and closes.
void closeChannel(ChannelMapping& mapping);

// Either side, never blocks: raises word to value and wakes the other side when it sleeps.
void raiseAndWake(std::atomic<uint32_t>& word, uint32_t value, std::atomic<uint32_t>& sleeps);
// Either side. Sleeps while word holds seen, at most timeoutMs milliseconds (or, below 0, for
// ever); returns at once when it holds anything else.
void sleepWhile(std::atomic<uint32_t>& word, uint32_t seen, std::atomic<uint32_t>& sleeps,
                int timeoutMs);
// Either side. Wakes whoever sleeps on word.
void wakeAll(std::atomic<uint32_t>& word);
