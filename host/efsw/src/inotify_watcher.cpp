#include "inotify_watcher.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace efsw_inotify {
namespace {

constexpr efsw_watchid kCannotWatch = -1;

// IN_ONLYDIR makes a path that is no directory fail at once instead of watching a file.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// The kernel queues a rename's IN_MOVED_FROM and IN_MOVED_TO one after the other, but a read
// can fall between them; this long a quiet spell means the name left the directory.
constexpr int kMovePairWaitMs = 50;

// The thread whose loop is running, so that release can tell it is called from a callback.
thread_local const InotifyWatcher* tRunning = nullptr;

std::string withTrailingSlash(const char* dir) {
    std::string result(dir);
    if (result.back() != '/') result += '/';
    return result;
}

// EFSW_MOVED for IN_MOVED_TO stands for a move from outside; a paired one is handled before.
bool actionFor(uint32_t mask, efsw_action& action) {
    if (mask & IN_CREATE)
        action = EFSW_ADD;
    else if (mask & IN_DELETE)
        action = EFSW_DELETE;
    else if (mask & IN_CLOSE_WRITE)
        action = EFSW_MODIFIED;
    else if (mask & IN_MOVED_TO)
        action = EFSW_MOVED;
    else
        return false;
    return true;
}

} // namespace

InotifyWatcher* InotifyWatcher::create() noexcept {
    const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return nullptr;
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd >= 0) {
        try {
            return new InotifyWatcher(inotifyFd, wakeFd);
        } catch (...) {
        }
        close(wakeFd);
    }
    close(inotifyFd);
    return nullptr;
}

InotifyWatcher::~InotifyWatcher() {
    close(wakeFd_);
    close(inotifyFd_);
}

efsw_watchid InotifyWatcher::addWatch(const char* dir, efsw_pfn_fileaction_callback callback,
                                      void* param) noexcept {
    if (!dir || !*dir || !callback) return kCannotWatch;
    // Watching a directory twice yields the same wd; both registrations then get its events.
    const int wd = inotify_add_watch(inotifyFd_, dir, kWatchMask);
    if (wd < 0) return kCannotWatch;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        const efsw_watchid id = nextId_++;
        watches_[wd].push_back(Registration{id, withTrailingSlash(dir), callback, param});
        return id;
    } catch (...) {
        return kCannotWatch;
    }
}

void InotifyWatcher::start() noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        thread_ = std::thread([this] { run(); });
        started_ = true;
    } catch (...) {
        // Without a thread the watcher reports nothing, which is all a failure here can mean.
    }
}

void InotifyWatcher::release() noexcept {
    stop_.store(true);
    wake();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        thread = std::move(thread_);
        started_ = true; // a late efsw_watch must not start a thread now
    }
    if (tRunning == this) {
        // Joining ourselves would deadlock: the loop ends after this callback and deletes us.
        deleteOnExit_ = true;
        thread.detach();
        return;
    }
    if (thread.joinable()) {
        try {
            thread.join();
        } catch (...) {
            thread.detach();
        }
    }
    delete this;
}

void InotifyWatcher::wake() const noexcept {
    const uint64_t one = 1;
    // Failure means the counter is already set, which wakes the loop just the same.
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void InotifyWatcher::run() noexcept {
    {
        // start() holds the lock until thread_ is assigned; release may touch it after this.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    tRunning = this;
    while (!stop_.load()) {
        const Wait wait = waitForEvents(pending_.active ? kMovePairWaitMs : -1);
        if (wait == Wait::Stop || stop_.load()) break;
        try {
            if (wait == Wait::Timeout)
                flushPendingMove();
            else
                readEvents();
        } catch (...) {
            // Out of memory while reporting: those reports are lost, later ones still come.
            pending_.active = false;
        }
    }
    tRunning = nullptr;
    if (deleteOnExit_) delete this;
}

InotifyWatcher::Wait InotifyWatcher::waitForEvents(int timeoutMs) const {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, timeoutMs);
        if (ready > 0) return fds[1].revents ? Wait::Stop : Wait::Ready;
        if (ready == 0) return Wait::Timeout;
        if (errno != EINTR) return Wait::Stop;
    }
}

void InotifyWatcher::readEvents() {
    alignas(inotify_event) char buffer[16 * 1024];
    const ssize_t length = read(inotifyFd_, buffer, sizeof buffer);
    if (length <= 0) return; // EAGAIN or EINTR: poll again
    for (ssize_t offset = 0; offset < length && !stop_.load();) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*event);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
}

void InotifyWatcher::handle(const inotify_event& event) {
    const char* name = event.len ? event.name : "";
    if (pending_.active) {
        if ((event.mask & IN_MOVED_TO) && event.cookie == pending_.cookie &&
            event.wd == pending_.wd) {
            pending_.active = false;
            dispatch(event.wd, name, EFSW_MOVED, pending_.name.c_str());
            return;
        }
        flushPendingMove();
    }
    if (event.mask & IN_IGNORED) return forget(event.wd);
    if (event.mask & IN_MOVED_FROM) {
        pending_.name = name;
        pending_.wd = event.wd;
        pending_.cookie = event.cookie;
        pending_.active = true;
        return;
    }
    // Nameless events concern the directory itself, or a queue overflow whose losses cannot be
    // named; neither is reported.
    efsw_action action;
    if (event.len && actionFor(event.mask, action)) dispatch(event.wd, name, action, "");
}

void InotifyWatcher::flushPendingMove() {
    if (!pending_.active) return;
    pending_.active = false;
    dispatch(pending_.wd, pending_.name.c_str(), EFSW_DELETE, "");
}

// The directory is gone or unmounted; the kernel has dropped its watch.
void InotifyWatcher::forget(int wd) {
    std::lock_guard<std::mutex> lock(mutex_);
    watches_.erase(wd);
}

std::vector<Registration> InotifyWatcher::registrationsOf(int wd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = watches_.find(wd);
    return found == watches_.end() ? std::vector<Registration>{} : found->second;
}

void InotifyWatcher::dispatch(int wd, const char* name, efsw_action action, const char* oldName) {
    // A copy, so that callbacks run without the lock and may add watches or release.
    for (const Registration& reg : registrationsOf(wd)) {
        if (stop_.load()) return;
        try {
            reg.callback(this, reg.id, reg.dir.c_str(), name, action, oldName, reg.param);
        } catch (...) {
            // A callback's exception must not end the thread or cross the C interface.
        }
    }
}

} // namespace efsw_inotify
