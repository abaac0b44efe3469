#pragma once
// The hand-over of a prepared start from the thread that prepared it (the starting thread) to
// the thread that steps the module: at most one at a time. Its states and the moves between
// them are the table MOVES; a move that the table does not hold is refused and leaves the
// state alone (logged at once on the starting thread, otherwise counted and logged by the
// starting thread at the end of its start). The state is one atomic: the starting thread
// publishes a start through it, and the switcher hands the old engine's record back through it.
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include <norvo/engine.hpp>

struct PreparedStart;

class ScriptHandover {
public:
    enum State : uint8_t { NONE, PUBLISHED, SWITCHING, FADING, DONE, STATE_COUNT };
    enum Event : uint8_t {
        PUBLISH,
        TAKE_PUBLISHED,
        FADE_OUT,
        FINISH,
        END_FADE,
        KEEP_PLAYING,
        TAKE_RETIRED,
        EVENT_COUNT
    };
    struct Move {
        State from;
        Event event;
        State to;
    };
    // Every move that the hand-over makes, and the thread that makes it.
    static constexpr Move MOVES[] = {
        // The starting thread: the start waits for the thread that steps to switch to it.
        {NONE, PUBLISH, PUBLISHED},
        // The starting thread: a reload that did not start leaves the old engine playing.
        {NONE, KEEP_PLAYING, DONE},
        // The thread that steps, at the old engine's period boundary (at once when nothing
        // plays), or the starting thread when no thread steps: the one that switches.
        {PUBLISHED, TAKE_PUBLISHED, SWITCHING},
        // The switcher: the old engine fades out.
        {SWITCHING, FADE_OUT, FADING},
        // The switcher: nothing to fade.
        {SWITCHING, FINISH, DONE},
        // The thread that steps after the last fade frame (or when the old engine fails), or
        // the starting thread once no thread steps.
        {FADING, END_FADE, DONE},
        // The starting thread: the old engine's record comes back to be retired.
        {DONE, TAKE_RETIRED, NONE},
    };
    // Where event leads from, or STATE_COUNT when the table has no such move.
    static constexpr State next(State from, Event event) {
        for (const Move& move : MOVES)
            if (move.from == from && move.event == event) return move.to;
        return STATE_COUNT;
    }
    static const char* stateName(State state);
    static const char* eventName(Event event);

    // Any thread. Makes the move of event from the current state; false, leaving the state
    // alone, when the table has none.
    bool move(Event event);
    // Any thread.
    State current() const { return State(state.load(std::memory_order_acquire)); }

    // The starting thread. NONE to PUBLISHED, with the start that the switcher takes.
    bool publish(PreparedStart* start);
    // The thread that steps, or the starting thread when none does. PUBLISHED to SWITCHING:
    // the start that the caller now switches to; null when nothing is published (another
    // thread took it first).
    PreparedStart* takePublished();
    // The switcher. SWITCHING to FADING: the old engine fades out over frames, its share
    // held whole until beginFadeIn.
    bool fadeOut(int32_t frames);
    // The switcher. SWITCHING to DONE.
    bool finish() { return move(FINISH); }
    // FADING, the thread that steps, once per frame: the new engine's share of this frame's
    // output. It stays 0 until the new engine's first step since the switch, from which its
    // first period plays.
    float nextFadeGain();
    // FADING, the thread that steps: whether the frame of the last gain was the fade's last,
    // so that the caller, done with the old engine's frame, ends the fade.
    bool fadeComplete() const { return fadeFrame >= fadeLength; }
    // FADING, the thread that steps: the new engine has taken that step.
    void beginFadeIn() { fadeHeld = false; }
    // FADING to DONE.
    bool endFade() { return move(END_FADE); }
    // The starting thread. DONE to NONE.
    bool takeRetired() { return move(TAKE_RETIRED); }
    // Any thread.
    bool isPublished() const { return current() == PUBLISHED; }
    bool isFading() const { return current() == FADING; }
    bool isDone() const { return current() == DONE; }
    // Any thread: whether a start is on its way from publish to DONE, so that the frames go
    // through the hand-over.
    bool isActive() const {
        uint8_t s = state.load(std::memory_order_acquire);
        return s == PUBLISHED || s == SWITCHING || s == FADING;
    }
    // Refused moves so far, on any thread.
    uint32_t refusedMoves() const { return refusals.load(std::memory_order_relaxed); }

    // Any thread. Whether a thread of the host steps the modules now, live or offline, so that
    // a start may leave its switch to it.
    static bool aThreadSteps() {
        return norvo::engine::isAudioRunning() || norvo::engine::isSteppedOffline();
    }
    // The starting thread, startMutex held: around the whole of one start. endStart logs the
    // moves that other threads had refused meanwhile.
    void beginStart();
    void endStart();
    // The thread that steps: around each engine step it takes (every period, so once a frame
    // at ksmps 1: written here, inline).
    void beginStep() {
        steppingThread.store(pthread_self(), std::memory_order_relaxed);
        steppedWithAudio.store(aThreadSteps(), std::memory_order_relaxed);
        insideStep.store(true, std::memory_order_relaxed);
    }
    void endStep() { insideStep.store(false, std::memory_order_relaxed); }
    // Any thread. Why a start asked for on this thread would wait for this very thread, or
    // null when it would not: inside a start (an engine's run or first step, an old engine's
    // destructor), inside an engine step, or on the audio thread while it plays an engine
    // (enginePlays) that the start would wait for it to switch from.
    const char* whyStartWouldWaitForItself(bool enginePlays) const;
    // Any thread. Whether this thread runs a start now, or takes an engine step now.
    bool isStartingThread() const;
    bool isInsideStep() const;

private:
    std::atomic<uint8_t> state{NONE};
    // Written before the move to PUBLISHED, read after the move from it.
    PreparedStart* incoming = nullptr;
    // The fade's frames, the switcher's and then the stepping thread's.
    int32_t fadeFrame = 0;
    int32_t fadeLength = 0;
    bool fadeHeld = false;
    std::atomic<uint32_t> refusals{0};
    std::atomic<uint32_t> refusalsLogged{0};
    // The latest refused move off the starting thread: (from << 8) | event.
    std::atomic<uint32_t> lastRefused{0};
    std::atomic<pthread_t> startingThread{};
    std::atomic<pthread_t> steppingThread{};
    std::atomic<bool> insideStep{false};
    // Whether the host's audio ran at the stepping thread's last step: a thread that stepped
    // before (a host priming its buffers, or one whose id a later thread now has) is no audio
    // thread.
    std::atomic<bool> steppedWithAudio{false};

    void refuse(State from, Event event);
    static void logRefusal(uint32_t from, uint32_t event, uint32_t count);
};
