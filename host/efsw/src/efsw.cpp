// efsw's C interface over InotifyWatcher.
#include "inotify_watcher.hpp"

#include <efsw/efsw.h>

using efsw_inotify::InotifyWatcher;

namespace {

// The handle is the InotifyWatcher pointer that efsw_create returned, so the cast is valid for no
// other pointer.
InotifyWatcher* impl(efsw_watcher watcher) {
    return static_cast<InotifyWatcher*>(watcher);
}

} // namespace

extern "C" {

efsw_watcher efsw_create(int /*generic_mode*/) {
    return InotifyWatcher::create();
}

efsw_watchid efsw_addwatch(efsw_watcher watcher, const char* directory,
                           efsw_pfn_fileaction_callback callback_fn, int /*recursive*/,
                           void* param) {
    return watcher ? impl(watcher)->addWatch(directory, callback_fn, param) : -1;
}

void efsw_watch(efsw_watcher watcher) {
    if (watcher) impl(watcher)->start();
}

// Deletes the watcher after joining its thread or, inside one of its callbacks, leaves that to the
// thread; the handle must not be used afterwards.
void efsw_release(efsw_watcher watcher) {
    if (watcher) impl(watcher)->release();
}

} // extern "C"
