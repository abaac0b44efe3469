#pragma once
/* Placeholder until the inotify implementation lands. */
#ifdef __cplusplus
extern "C" {
#endif
typedef void* efsw_watcher;
typedef long efsw_watchid;
enum efsw_action { EFSW_ADD = 1, EFSW_DELETE = 2, EFSW_MODIFIED = 3, EFSW_MOVED = 4 };
typedef void (*efsw_pfn_fileaction_callback)(efsw_watcher watcher, efsw_watchid watchid,
                                             const char* dir, const char* filename,
                                             enum efsw_action action, const char* old_filename,
                                             void* param);
efsw_watcher efsw_create(int generic_mode);
efsw_watchid efsw_addwatch(efsw_watcher watcher, const char* directory,
                           efsw_pfn_fileaction_callback callback_fn, int recursive, void* param);
void efsw_watch(efsw_watcher watcher);
void efsw_release(efsw_watcher watcher);
#ifdef __cplusplus
}
#endif
