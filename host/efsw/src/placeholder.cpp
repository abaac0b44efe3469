/*
 * Defines efsw calls that watch nothing: create returns null, addwatch returns -1.
 */
#include <efsw/efsw.h>
extern "C" {
efsw_watcher efsw_create(int) { return nullptr; }
efsw_watchid efsw_addwatch(efsw_watcher, const char*, efsw_pfn_fileaction_callback, int, void*) { return -1; }
void efsw_watch(efsw_watcher) {}
void efsw_release(efsw_watcher) {}
}
