#include "ScriptHandover.hpp"

#include <norvo/engine.hpp>
#include <norvo/logger.hpp>

constexpr ScriptHandover::Move ScriptHandover::MOVES[];

// Each state reaches every other through the table and back to NONE.
static_assert(ScriptHandover::next(ScriptHandover::NONE, ScriptHandover::PUBLISH) ==
                  ScriptHandover::PUBLISHED,
              "a start is published from NONE");
static_assert(ScriptHandover::next(ScriptHandover::DONE, ScriptHandover::TAKE_RETIRED) ==
                  ScriptHandover::NONE,
              "the retirement closes the hand-over");

const char* ScriptHandover::stateName(State s) {
    static const char* const names[] = {"NONE", "PUBLISHED", "SWITCHING", "FADING", "DONE"};
    return s < STATE_COUNT ? names[s] : "?";
}

const char* ScriptHandover::eventName(Event e) {
    static const char* const names[] = {"publish", "takePublished", "fadeOut",    "finish",
                                        "endFade", "keepPlaying",   "takeRetired"};
    return e < EVENT_COUNT ? names[e] : "?";
}

bool ScriptHandover::move(Event event) {
    uint8_t from = state.load(std::memory_order_acquire);
    for (;;) {
        State to = next(State(from), event);
        if (to == STATE_COUNT) {
            refuse(State(from), event);
            return false;
        }
        // Another thread may move first (two that would take a publication): then the move
        // is judged again from where that one led.
        if (state.compare_exchange_weak(from, to, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
            return true;
    }
}

void ScriptHandover::refuse(State from, Event event) {
    uint32_t count = refusals.fetch_add(1, std::memory_order_relaxed) + 1;
    if (isStartingThread()) {
        refusalsLogged.store(count, std::memory_order_relaxed);
        logRefusal(from, event, 1);
        return;
    }
    // The thread that steps writes no log line: the starting thread does, at the end of its
    // start.
    lastRefused.store(uint32_t(from) << 8 | event, std::memory_order_relaxed);
}

void ScriptHandover::logRefusal(uint32_t from, uint32_t event, uint32_t count) {
    norvo::logger::log(2, "src/module/ScriptHandover.cpp", __LINE__,
                       "The script hand-over refused %s in state %s%s", eventName(Event(event)),
                       stateName(State(from)), count > 1 ? " (and other moves)" : "");
}

bool ScriptHandover::publish(PreparedStart* start) {
    // Written before the release of the move, so the taker sees it.
    if (current() == NONE) incoming = start;
    return move(PUBLISH);
}

PreparedStart* ScriptHandover::takePublished() {
    uint8_t expected = PUBLISHED;
    // Only the winner of the publication reads it; a loser finds another state and is not
    // refused: it asked whether there was a start to take.
    if (!state.compare_exchange_strong(expected, next(PUBLISHED, TAKE_PUBLISHED),
                                       std::memory_order_acq_rel, std::memory_order_acquire))
        return nullptr;
    PreparedStart* start = incoming;
    incoming = nullptr;
    return start;
}

bool ScriptHandover::fadeOut(int32_t frames) {
    if (current() != SWITCHING) return move(FADE_OUT);
    fadeFrame = 0;
    fadeLength = frames < 1 ? 1 : frames;
    fadeHeld = true;
    return move(FADE_OUT);
}

float ScriptHandover::nextFadeGain() {
    if (fadeHeld) return 0.f;
    float gain = float(fadeFrame + 1) / float(fadeLength + 1);
    ++fadeFrame;
    return gain;
}

void ScriptHandover::beginStart() {
    startingThread.store(pthread_self(), std::memory_order_relaxed);
}

void ScriptHandover::endStart() {
    uint32_t count = refusals.load(std::memory_order_relaxed);
    uint32_t logged = refusalsLogged.exchange(count, std::memory_order_relaxed);
    if (count != logged) {
        uint32_t last = lastRefused.load(std::memory_order_relaxed);
        logRefusal(last >> 8, last & 0xff, count - logged);
    }
    startingThread.store(pthread_t(), std::memory_order_relaxed);
}

const char* ScriptHandover::whyStartWouldWaitForItself(bool enginePlays) const {
    pthread_t self = pthread_self();
    if (pthread_equal(startingThread.load(std::memory_order_relaxed), self))
        return "inside a script's start";
    if (!pthread_equal(steppingThread.load(std::memory_order_relaxed), self)) return nullptr;
    if (insideStep.load(std::memory_order_relaxed)) return "inside an engine step";
    if (steppedWithAudio.load(std::memory_order_relaxed) && aThreadSteps() && enginePlays)
        return "on the audio thread";
    return nullptr;
}

bool ScriptHandover::isStartingThread() const {
    return pthread_equal(startingThread.load(std::memory_order_relaxed), pthread_self());
}

bool ScriptHandover::isInsideStep() const {
    return insideStep.load(std::memory_order_relaxed) &&
           pthread_equal(steppingThread.load(std::memory_order_relaxed), pthread_self());
}
