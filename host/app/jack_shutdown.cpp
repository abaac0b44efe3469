#include "jack_shutdown.hpp"

#include <atomic>

#ifdef NORVO_HAVE_JACK
#include <jack/jack.h>
#endif

namespace norvo::host::jack {
namespace {

std::atomic<bool> serverShutDown{false};

#ifdef NORVO_HAVE_JACK
// libjack's thread, as in a signal handler: only the flag.
void noteShutdown(jack_status_t, const char*, void*) {
    serverShutDown.store(true);
}
#endif

} // namespace

void forgetShutdown() {
    serverShutDown.store(false);
}

bool shutDown() {
    return serverShutDown.load();
}

} // namespace norvo::host::jack

#ifdef NORVO_HAVE_JACK
// RtAudio registers its handler through this function when it opens a JACK stream. The
// program's definition takes the place of libjack's (the executable exports it) and registers
// the program's handler instead, as an info handler: the kind libjack calls when a client has
// both.
extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback, void*) {
    jack_on_info_shutdown(client, norvo::host::jack::noteShutdown, nullptr);
}
#endif
