/*
 * File change notification with efsw's C interface, implemented on Linux inotify.
 *
 * A watcher reports changes to the entries of the directories added to it, on a thread of its
 * own that efsw_watch starts. Reports follow the order of the changes:
 *   EFSW_ADD       a name appeared in the directory (created, hard-linked);
 *   EFSW_DELETE    a name went away (deleted, or moved out of the directory);
 *   EFSW_MODIFIED  a writer closed the file: one report per save, however many write(2) calls;
 *   EFSW_MOVED     a name was moved into place, as an editor's atomic save does. old_filename is
 *                  the name it had in the same directory, or "" when it came from elsewhere.
 * Changes from efsw_addwatch on are kept until efsw_watch starts the thread, then reported.
 *
 * generic_mode is ignored. recursive is ignored: a watch covers the directory's own entries,
 * not those of its subdirectories. A second efsw_watch does nothing. efsw_release called from a
 * callback returns at once; that callback is the last, and the thread frees the watcher as it
 * ends. Every function accepts a NULL watcher and then does nothing (or returns -1).
 */
#ifndef EFSW_EFSW_H
#define EFSW_EFSW_H

#ifdef __cplusplus
extern "C" {
#endif

/* One watcher: its own inotify instance and, once efsw_watch runs, its own thread. */
typedef void* efsw_watcher;

/* A watch made by efsw_addwatch (positive), or -1: the directory cannot be watched. */
typedef long efsw_watchid;

enum efsw_action { EFSW_ADD = 1, EFSW_DELETE = 2, EFSW_MODIFIED = 3, EFSW_MOVED = 4 };

/*
 * Runs on the watcher's thread, one call at a time. dir is the watched directory as given to
 * efsw_addwatch, ending in '/'; filename is the entry's name within it. The strings belong to
 * the watcher and last only for the call.
 */
typedef void (*efsw_pfn_fileaction_callback)(efsw_watcher watcher, efsw_watchid watchid,
                                             const char* dir, const char* filename,
                                             enum efsw_action action, const char* old_filename,
                                             void* param);

/* Any thread. Returns a watcher the caller owns and frees with efsw_release; NULL on failure. */
efsw_watcher efsw_create(int generic_mode);

/* Any thread, also after efsw_watch. Returns a plain id (nothing to free), -1 on failure. */
efsw_watchid efsw_addwatch(efsw_watcher watcher, const char* directory,
                           efsw_pfn_fileaction_callback callback_fn, int recursive, void* param);

/* Any thread, once. Starts the watcher's thread, which the watcher owns; returns nothing. */
void efsw_watch(efsw_watcher watcher);

/* Any thread, or a callback. Frees the watcher; no callback runs after it returns. */
void efsw_release(efsw_watcher watcher);

#ifdef __cplusplus
}
#endif

#endif
