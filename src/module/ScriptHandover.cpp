#include "ScriptHandover.hpp"

#include <norvo/engine.hpp>

void ScriptHandover::enter(State next) {
    state.store(next, std::memory_order_release);
    active.store(next == PUBLISHED || next == FADING, std::memory_order_release);
}

void ScriptHandover::publish(ScriptStart* start) {
    incoming = start;
    enter(PUBLISHED);
}

ScriptStart* ScriptHandover::takePublished() {
    ScriptStart* start = incoming;
    incoming = nullptr;
    return start;
}

void ScriptHandover::fadeOut(ScriptStart* old, int32_t frames) {
    fading = old;
    fadeFrame = 0;
    fadeLength = frames < 1 ? 1 : frames;
    fadeHeld = true;
    enter(FADING);
}

void ScriptHandover::finish(ScriptStart* old) {
    retired = old;
    enter(DONE);
}

float ScriptHandover::nextFadeGain() {
    if (fadeHeld) return 0.f;
    float gain = float(fadeFrame + 1) / float(fadeLength + 1);
    if (++fadeFrame >= fadeLength) endFade();
    return gain;
}

void ScriptHandover::endFade() {
    ScriptStart* old = fading;
    fading = nullptr;
    finish(old);
}

ScriptStart* ScriptHandover::takeRetired() {
    ScriptStart* old = retired;
    retired = nullptr;
    enter(NONE);
    return old;
}

void ScriptHandover::beginStart() {
    startingThread.store(pthread_self(), std::memory_order_relaxed);
}

void ScriptHandover::endStart() {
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
