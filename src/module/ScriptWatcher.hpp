#pragma once
// Reading a script file, and watching it: the file, the file it links to and the files it
// includes are reloaded when an editor saves one of them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <efsw/efsw.h>

// The most that a script file may hold, and how a message says it: a larger file is not read.
constexpr size_t SCRIPT_FILE_LIMIT_BYTES = size_t(16) << 20;
constexpr const char* SCRIPT_FILE_LIMIT_TEXT = "16 MB";

// What became of reading a script file.
enum class ScriptRead {
    // The file's whole text was read (it may be empty).
    TEXT,
    // Nothing is at the path (or a folder on the way is no folder).
    MISSING,
    // Something is there that is not read: no regular file, too large, or the system refused.
    REFUSED,
};

// Any thread. The whole file into text when it is a regular file of at most
// SCRIPT_FILE_LIMIT_BYTES; otherwise text is left empty and problem says why, naming the file
// as a panel shows it ("Script file x.csd not found", "x.csd is a named pipe (FIFO), not a
// script file", "Could not read x.csd: Permission denied"). A pipe or a device is never read,
// and opening the file never waits. A regular file is not read either when refusal is given:
// problem is then refusal (the caller's reason, as no engine for the file's name).
ScriptRead readScriptFile(const std::string& file, std::string& text, std::string& problem,
                          const std::string& refusal = std::string());

// The time by which the reloader lets a save settle: the steady clock, or in a test a clock
// moved by hand.
class SettleClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~SettleClock() = default;
    // Any thread.
    virtual TimePoint now() const { return std::chrono::steady_clock::now(); }
    // The reloader thread, holding lock on wake's mutex: returns when woken, or at deadline by
    // this clock's time.
    virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) {
        wake.wait_until(lock, deadline);
    }
};

// Watches one script file on two threads of its own: efsw's, which only notes that a watched
// name changed, and the reloader, which reads the file once the save has settled (so that the
// events of one save give one reload of the whole text) and hands the text on.
//
// The folder above the script's is watched too, for the script's folder alone: a folder that
// is deleted (or moved away) and made again is a new folder, whose changes the old watch never
// sees. Once the folder has gone the reloader looks for it now and then, and when a folder is
// there again it watches that one and reads the script, which may have come back before the
// new watch.
class ScriptWatcher {
public:
    // The reloader thread. The watched file's new text, whole; empty for an empty file.
    using Reload = std::function<void(const std::string& text)>;

    // Any thread. clock, when given, is the caller's and outlives the watcher.
    explicit ScriptWatcher(Reload reload, SettleClock* clock = nullptr);
    // The owner's thread. Stops watching first.
    ~ScriptWatcher();
    ScriptWatcher(const ScriptWatcher&) = delete;
    ScriptWatcher& operator=(const ScriptWatcher&) = delete;

    // User-interface thread, not watching. Watches path (its folder, and the folder of the
    // file it links to), whose text is text.
    void watch(const std::string& path, const std::string& text);
    // User-interface thread. No event arrives and no reload runs past its return.
    void unwatch();
    // User-interface thread.
    bool isWatching() const { return watcher.load() != nullptr; }
    // Any thread. The text that plays now, whose #include lines name the other files whose
    // saves reload it.
    void updateWatchedNames(const std::string& text);
    // efsw's thread, or a test standing in for it: filename in a watched folder changed.
    void noteChange(const char* filename, enum efsw_action action);
    // efsw's thread, or a test standing in for it: filename (or oldFilename, for a move)
    // changed in the folder above the script's.
    void noteParentChange(const char* filename, enum efsw_action action, const char* oldFilename);

private:
    Reload reload;
    SettleClock steadyClock;
    SettleClock* clock;
    // Made by watch and replaced by the reloader when the folder comes back; released by
    // unwatch once the reloader has ended.
    std::atomic<efsw_watcher> watcher{nullptr};
    // Written by watch before the threads start, read by them.
    std::string path;
    // The file that path links to, when path is a symbolic link: saves through the link change
    // that file, in its own folder.
    std::string linkTarget;
    // The script's folder, the folder above it (empty when there is none to watch) and the
    // folder's name in it.
    std::string folder;
    std::string parentFolder;
    std::string folderName;
    // The reloader thread (watch, before it starts): the folder that the watch is on.
    dev_t folderDevice = 0;
    ino_t folderInode = 0;

    std::thread reloader;
    std::mutex reloadMutex;
    std::condition_variable reloadWake;
    // Under reloadMutex.
    bool reloadStopping = false;
    bool reloadDue = false;
    SettleClock::TimePoint reloadAt;
    // Under reloadMutex: the folder's name changed in the folder above, so the reloader looks
    // at what is there now; the folder was gone when it last looked.
    bool folderCheckDue = false;
    bool folderGone = false;
    // Under reloadMutex: how often the folder's name has gone from the folder above.
    unsigned folderRemovals = 0;
    // Under reloadMutex: the reload due is only the look at the script that follows a new
    // watch (no save in the folder asked for it since).
    bool lookingAfterRenewal = false;
    // Under reloadMutex: a hash of the text that plays, as updateWatchedNames was last given.
    size_t playingHash = 0;
    // Under reloadMutex: the names in the script's folder whose change reloads it.
    std::vector<std::string> watchedNames;

    // efsw's thread.
    static void onEvent(efsw_watcher, efsw_watchid, const char* dir, const char* filename,
                        enum efsw_action action, const char* oldFilename, void* param);
    static void onParentEvent(efsw_watcher, efsw_watchid, const char* dir, const char* filename,
                              enum efsw_action action, const char* oldFilename, void* param);
    bool isWatchedName(const char* filename);
    void requestReload(enum efsw_action action);
    // The owner's thread in watch, then the reloader thread. A new efsw watcher on the
    // script's folder, the folder above it and the linked file's folder, started; null (after
    // logging why) when the script's folder cannot be watched.
    efsw_watcher startWatcher();
    // The reloader thread, without reloadMutex. Looks at the folder's path: gone when no folder
    // is there; true when a new folder is (a folder that is not the watched one, or any folder
    // once removed is set), which is then watched in place of the old one.
    bool lookAtFolder(bool removed, bool& gone);
    // The reloader thread.
    void reloadWhenSettled();
};
