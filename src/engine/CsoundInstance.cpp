// The one file that sees Csound's own CSOUND structure (csoundCore.h, with the stand-ins of
// csound-internal/ for the headers that Debian does not ship).
#include <pthread.h>
#include <sndfile.h>
#define __BUILDING_LIBCSOUND
#include <csound/csoundCore.h>
#undef __BUILDING_LIBCSOUND
#include <csound/version.h>

#include "CsoundInstance.hpp"

// The structure's layout is this version's; another needs the stand-ins checked again.
static_assert(CS_VERSION == 6 && CS_SUBVER == 18, "CsoundInstance.cpp knows Csound 6.18");

bool releaseLockAfterExitJump(CSOUND* instance) {
    // In its real-time mode Csound performs without the lock.
    if (instance->oparms->realtime || !instance->API_lock) return true;
    pthread_mutex_t* lock = static_cast<pthread_mutex_t*>(instance->API_lock);
    // glibc's recursive mutex: the jump happened inside the period, on this thread, so the
    // lock is this thread's and its count is the levels the jump skipped.
    if ((lock->__data.__kind & 0x7f) != PTHREAD_MUTEX_RECURSIVE_NP) return false;
    for (unsigned levels = lock->__data.__count; levels > 0; --levels)
        pthread_mutex_unlock(lock);
    return true;
}

int channelCount(const CSOUND* instance) {
    return instance->chn_db ? instance->chn_db->count : 0;
}

int* exitJumpFlag(CSOUND* instance) {
    return &instance->jumpset;
}

const int* channelCounter(const CSOUND* instance) {
    return instance->chn_db ? &instance->chn_db->count : nullptr;
}

bool exitJumpArmed(const CSOUND* instance) {
    return instance->jumpset != 0;
}

size_t csoundStructureBytes() {
    return sizeof(CSOUND);
}
