#pragma once
// The hand-over of a prepared start from the thread that prepared it to the module: at most one
// at a time, under the module's engineMutex except where a line says otherwise.
//
//   state      entered by (thread)                              left by (thread)
//   NONE       takeRetired (starting)                           publish (starting), or the
//                                                               starting thread's own switch,
//                                                               straight to DONE
//   PUBLISHED  publish (starting), while the host's audio runs  takePublished: the audio
//                                                               thread at the old engine's
//                                                               period boundary, or the
//                                                               starting thread once the
//                                                               host's audio has stopped
//   FADING     fadeOut (audio): the old engine fades out        endFade: the audio thread
//                                                               after the last fade frame, or
//                                                               the starting thread once the
//                                                               host's audio has stopped
//   DONE       finish (either) or endFade: the old engine's     takeRetired (starting), which
//              record waits to be retired                       hands that record back
//
// The starting thread waits, without the lock, from PUBLISHED until DONE. So that no thread
// waits for itself, the hand-over also knows the thread that starts and the thread that steps.
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include <norvo/engine.hpp>

struct ScriptStart;

class ScriptHandover {
public:
    enum State { NONE, PUBLISHED, FADING, DONE };

    // NONE to PUBLISHED.
    void publish(ScriptStart* start);
    bool isPublished() const { return state.load(std::memory_order_relaxed) == PUBLISHED; }
    // PUBLISHED: the start that the caller now switches to.
    ScriptStart* takePublished();
    // After a switch, the old engine in its record: fading out over frames (FADING), or done
    // with at once (DONE).
    void fadeOut(ScriptStart* old, int32_t frames);
    void finish(ScriptStart* old);
    // FADING: the record of the engine that fades out, or null.
    ScriptStart* fadingStart() const { return fading; }
    // FADING, the audio thread, once per frame: the new engine's share of this frame's output;
    // the fade ends after its last frame. It stays 0 until the new engine's first step since the
    // switch, from which its first period plays.
    float nextFadeGain();
    // FADING, the audio thread: the new engine has taken that step.
    void beginFadeIn() { fadeHeld = false; }
    // FADING to DONE.
    void endFade();
    // DONE to NONE: the old engine's record, which the starting thread retires; null when
    // there was none.
    ScriptStart* takeRetired();
    // Without the lock, the starting thread: whether the switch and any fade are over.
    bool isDone() const { return state.load(std::memory_order_acquire) == DONE; }
    // Without the lock, the audio thread: whether its frames go through the hand-over.
    bool isActive() const { return active.load(std::memory_order_acquire); }

    // Any thread. Whether a thread of the host steps the modules now, live or offline, so that
    // a start may leave its switch to it.
    static bool aThreadSteps() {
        return norvo::engine::isAudioRunning() || norvo::engine::isSteppedOffline();
    }
    // The starting thread, startMutex held: around the whole of one start.
    void beginStart();
    void endStart();
    // The thread that steps, engineMutex held: around each engine step it takes (every
    // period, so once a frame at ksmps 1: written here, inline).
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
    // First: read at every frame, beside the module's own per-frame fields.
    std::atomic<bool> active{false};
    std::atomic<int> state{NONE};
    ScriptStart* incoming = nullptr;
    ScriptStart* fading = nullptr;
    ScriptStart* retired = nullptr;
    int32_t fadeFrame = 0;
    bool fadeHeld = false;
    int32_t fadeLength = 0;
    std::atomic<pthread_t> startingThread{};
    std::atomic<pthread_t> steppingThread{};
    std::atomic<bool> insideStep{false};
    // Whether the host's audio ran at the stepping thread's last step: a thread that stepped
    // before (a host priming its buffers, or one whose id a later thread now has) is no audio
    // thread.
    std::atomic<bool> steppedWithAudio{false};

    void enter(State next);
};
