// The one file that sees Csound's own CSOUND structure (csoundCore.h, with the stand-ins of
// csound-internal/ for the headers that Debian does not ship).
#include <sndfile.h>
#define __BUILDING_LIBCSOUND
#include <csound/csoundCore.h>
#undef __BUILDING_LIBCSOUND
#include <csound/version.h>

#include "CsoundInstance.hpp"

// The structure's layout is this version's; another needs the stand-ins checked again.
static_assert(CS_VERSION == 6 && CS_SUBVER == 18, "CsoundInstance.cpp knows Csound 6.18");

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
