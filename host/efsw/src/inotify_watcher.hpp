// A watcher on one inotify instance, with the thread that turns its events into callbacks.
#pragma once

#include <efsw/efsw.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct inotify_event;

namespace efsw_inotify {

struct Registration {
    efsw_watchid id;
    std::string dir; // as given, ending in '/'
    efsw_pfn_fileaction_callback callback;
    void* param;
};

// An IN_MOVED_FROM held back until the next event shows whether its IN_MOVED_TO follows.
struct PendingMove {
    bool active = false;
    int wd = -1;
    uint32_t cookie = 0;
    std::string name;
};

class InotifyWatcher {
public:
    // Any thread. nullptr when the system refuses an inotify instance or an eventfd.
    static InotifyWatcher* create() noexcept;
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    // Any thread. A positive id, or -1.
    efsw_watchid addWatch(const char* dir, efsw_pfn_fileaction_callback callback,
                          void* param) noexcept;
    // Any thread; only the first call starts the thread.
    void start() noexcept;
    // Any thread or a callback of this watcher; deletes this, now or as the thread ends.
    void release() noexcept;

private:
    enum class Wait { Ready, Timeout, Stop };

    InotifyWatcher(int inotifyFd, int wakeFd) : inotifyFd_(inotifyFd), wakeFd_(wakeFd) {}
    ~InotifyWatcher();

    void run() noexcept;
    Wait waitForEvents(int timeoutMs) const;
    void readEvents();
    void handle(const inotify_event& event);
    void flushPendingMove();
    void forget(int wd);
    void dispatch(int wd, const char* name, efsw_action action, const char* oldName);
    std::vector<Registration> registrationsOf(int wd);
    void wake() const noexcept;

    const int inotifyFd_;
    const int wakeFd_; // eventfd that release signals so that poll returns
    std::atomic<bool> stop_{false};

    std::mutex mutex_; // guards what follows, up to the watcher thread's own members
    std::unordered_map<int, std::vector<Registration>> watches_;
    efsw_watchid nextId_ = 1;
    std::thread thread_;
    bool started_ = false;

    // Watcher thread only.
    PendingMove pending_;
    bool deleteOnExit_ = false;
};

} // namespace efsw_inotify
