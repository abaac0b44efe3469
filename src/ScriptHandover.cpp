/*
 * Hands a new script start over and the old one back, writing each pointer before the release
 * store of the state that announces it.
 */
#include "ScriptHandover.hpp"

void ScriptHandover::enter(State next) {
    state.store(next, std::memory_order_release);
    active.store(next == PUBLISHED || next == FADING, std::memory_order_release);
}

void ScriptHandover::publish(ScriptStart* start) {
    incoming = start;
    enter(PUBLISHED);
}

// The state stays PUBLISHED until fadeOut or finish moves it on.
ScriptStart* ScriptHandover::takePublished() {
    ScriptStart* start = incoming;
    incoming = nullptr;
    return start;
}

void ScriptHandover::fadeOut(ScriptStart* old, int32_t frames) {
    fading = old;
    fadeFrame = 0;
    fadeLength = frames < 1 ? 1 : frames;
    enter(FADING);
}

void ScriptHandover::finish(ScriptStart* old) {
    retired = old;
    enter(DONE);
}

float ScriptHandover::nextFadeGain() {
    // With fadeLength 3 the gains are 0.25, 0.5 and 0.75; the third call ends the fade.
    float gain = float(fadeFrame + 1) / float(fadeLength + 1);
    if (++fadeFrame >= fadeLength) endFade();
    return gain;
}

void ScriptHandover::endFade() {
    ScriptStart* old = fading;
    fading = nullptr;
    finish(old);
}

// Goes to NONE even when retired is null.
ScriptStart* ScriptHandover::takeRetired() {
    ScriptStart* old = retired;
    retired = nullptr;
    enter(NONE);
    return old;
}
