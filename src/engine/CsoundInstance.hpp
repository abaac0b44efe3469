#pragma once
// What the engine needs of a Csound instance's internals that Csound's public interface does
// not reach: where the instance's exit jump lands, and how many channels it has.
#include <cstddef>

#include <csound/csound.h>

// The thread that performs instance. The flag that, set to 0 right before a
// csoundPerformKsmps, has that call arm Csound's exit jump (taken by exitnow and by every
// fatal error) in its own frame. Csound arms the jump only on an instance's first period and
// keeps it, so that a jump in any later period would otherwise land in a frame that has
// returned, or on another thread's stack. Owned by the instance.
int* exitJumpFlag(CSOUND* instance);

// The thread whose csoundPerformKsmps just took the exit jump. Releases Csound's own lock,
// which the jump left held by this thread at every level it had taken it; false when the lock
// is not of the recursive kind that Csound makes, and so was left alone.
bool releaseLockAfterExitJump(CSOUND* instance);

// The thread that performs instance. How many named channels it has: the number grows
// whenever the script (or the host) makes one, and channels are never removed.
int channelCount(const CSOUND* instance);
// The thread that performs instance. Where Csound counts the channels, once it has made its
// first (null before then); owned by the instance and valid for its life.
const int* channelCounter(const CSOUND* instance);

// Any thread, for the layout check of the tests. Whether the instance's exit jump is armed.
bool exitJumpArmed(const CSOUND* instance);
// Any thread, for the layout check of the tests. The size of the CSOUND structure as this
// file compiles it.
size_t csoundStructureBytes();
