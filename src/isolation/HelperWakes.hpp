#pragma once
// The wakes of the helpers at the end of each host buffer. The audio thread lists the helpers
// that it handed a period as it goes, and at the buffer's end wakes a few directly; a longer
// list it leaves to threads of the host's own (wakers, just below the audio thread's priority),
// the first of which it wakes and which wake each other in a tree, so that the audio thread
// makes one wake where it made one a helper, and the list is woken by several cores at once.
#include <cstdint>

#include "EngineChannel.hpp"

// The preparing thread, before an engine's first live step (any thread but the audio thread):
// starts the wakers once; until they run, or when they cannot start, the audio thread wakes
// every helper itself.
void startHelperWakers();
// The audio thread, as it hands a helper its first exchange of a buffer: wakes it at the
// buffer's end (at once when the list is full).
void askForWake(EngineChannel* channel);
// The audio thread, after the last frame of each buffer (a buffer-end handler).
void wakeHelpersAtBufferEnd();
// Buffers whose wakes are handed out; any thread.
uint64_t buffersEnded();
// An engine's destructor, off the audio thread: takes channel off the lists, then waits (a
// bounded time) until neither the audio thread nor a waker is still waking it.
void forgetWake(EngineChannel* channel, bool audioMayRun);
