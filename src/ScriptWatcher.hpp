#pragma once
// Reading a script file, and watching it: the file, the file it links to and the files it
// includes are reloaded when an editor saves one of them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    bool isWatching() const { return watcher != nullptr; }
    // Any thread. The text that plays now, whose #include lines name the other files whose
    // saves reload it.
    void updateWatchedNames(const std::string& text);
    // efsw's thread, or a test standing in for it: filename in a watched folder changed.
    void noteChange(const char* filename, enum efsw_action action);

private:
    Reload reload;
    SettleClock steadyClock;
    SettleClock* clock;
    efsw_watcher watcher = nullptr;
    // Written by watch before the threads start, read by them.
    std::string path;
    // The file that path links to, when path is a symbolic link: saves through the link change
    // that file, in its own folder.
    std::string linkTarget;

    std::thread reloader;
    std::mutex reloadMutex;
    std::condition_variable reloadWake;
    // Under reloadMutex.
    bool reloadStopping = false;
    bool reloadDue = false;
    SettleClock::TimePoint reloadAt;
    // Under reloadMutex: the names in the script's folder whose change reloads it.
    std::vector<std::string> watchedNames;

    // efsw's thread.
    static void onEvent(efsw_watcher, efsw_watchid, const char* dir, const char* filename,
                        enum efsw_action action, const char* oldFilename, void* param);
    bool isWatchedName(const char* filename);
    void requestReload(enum efsw_action action);
    // The reloader thread.
    void reloadWhenSettled();
};
