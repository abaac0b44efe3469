#include "ScriptWatcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <norvo/string.hpp>

namespace {

// The name of a file as messages show it.
std::string shownName(const std::string& file) {
    return norvo::string::printable(norvo::string::filename(file));
}

// What a path names when it is no regular file, as a message says it.
const char* kindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string notAScript(const std::string& file, mode_t mode) {
    const char* kind = kindOfFile(mode);
    if (std::strcmp(kind, "not a regular file") == 0)
        return norvo::string::f("%s is not a regular file", shownName(file).c_str());
    return norvo::string::f("%s is %s, not a script file", shownName(file).c_str(), kind);
}

// A size in bytes as a message shows it, to a tenth of the unit.
std::string sizeText(unsigned long long bytes) {
    if (bytes >= 1ull << 30) return norvo::string::f("%.1f GB", double(bytes) / double(1ull << 30));
    return norvo::string::f("%.1f MB", double(bytes) / double(1ull << 20));
}

std::string tooLarge(const std::string& file, unsigned long long bytes) {
    return norvo::string::f("%s is too large for a script file: %s, over the %s that one may hold",
                            shownName(file).c_str(), sizeText(bytes).c_str(),
                            SCRIPT_FILE_LIMIT_TEXT);
}

std::string couldNotRead(const std::string& file, int error) {
    return norvo::string::f("Could not read %s: %s", shownName(file).c_str(), std::strerror(error));
}

// Whether status is a file that may be read as a script; problem says why not.
bool readable(const std::string& file, const struct stat& status, std::string& problem) {
    if (!S_ISREG(status.st_mode)) {
        problem = notAScript(file, status.st_mode);
        return false;
    }
    if (status.st_size < 0 ||
        static_cast<unsigned long long>(status.st_size) > SCRIPT_FILE_LIMIT_BYTES) {
        problem = tooLarge(file, static_cast<unsigned long long>(status.st_size));
        return false;
    }
    return true;
}

// Up to SCRIPT_FILE_LIMIT_BYTES + 1 bytes of fd into text (one more than may be kept, so that a
// file that grew while it was read shows as too large); the errno of a failed read, or 0.
int readUpToLimit(int fd, size_t expected, std::string& text) {
    text.clear();
    text.reserve(expected);
    char buffer[65536];
    while (text.size() <= SCRIPT_FILE_LIMIT_BYTES) {
        size_t wanted = std::min(sizeof buffer, SCRIPT_FILE_LIMIT_BYTES + 1 - text.size());
        ssize_t count = ::read(fd, buffer, wanted);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) break;
        text.append(buffer, size_t(count));
    }
    return 0;
}

} // namespace

ScriptRead readScriptFile(const std::string& file, std::string& text, std::string& problem,
                          const std::string& refusal) {
    text.clear();
    problem.clear();
    // Only regular files are scripts: a patch may name a device, a pipe or a folder, and
    // opening or reading one could block for ever, never end (/dev/zero) or act on a device.
    // So the path is looked at first, and what was opened is looked at again: the file may
    // have been replaced in between.
    struct stat status;
    if (::stat(file.c_str(), &status) != 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            problem = norvo::string::f("Script file %s not found", shownName(file).c_str());
            return ScriptRead::MISSING;
        }
        problem = couldNotRead(file, error);
        return ScriptRead::REFUSED;
    }
    // What is there is said first: a device is a device, whatever its name.
    if (S_ISREG(status.st_mode) && !refusal.empty()) {
        problem = refusal;
        return ScriptRead::REFUSED;
    }
    if (!readable(file, status, problem)) return ScriptRead::REFUSED;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) {
            problem = norvo::string::f("Script file %s not found", shownName(file).c_str());
            return ScriptRead::MISSING;
        }
        problem = couldNotRead(file, error);
        return ScriptRead::REFUSED;
    }
    int error = 0;
    if (::fstat(fd, &status) != 0)
        error = errno;
    else if (readable(file, status, problem))
        error = readUpToLimit(fd, size_t(status.st_size), text);
    if (::close(fd) != 0 && error == 0 && problem.empty() && errno != EINTR) error = errno;
    if (error != 0) problem = couldNotRead(file, error);
    if (problem.empty() && text.size() > SCRIPT_FILE_LIMIT_BYTES)
        problem = norvo::string::f("%s grew past the %s that a script file may hold as it was read",
                                   shownName(file).c_str(), SCRIPT_FILE_LIMIT_TEXT);
    if (problem.empty()) return ScriptRead::TEXT;
    // Nothing of a file that is not read is kept.
    std::string().swap(text);
    return ScriptRead::REFUSED;
}

// A file that was just created, or found empty, is usually still being written: its writer
// closing it (a modification) follows and reloads sooner. A creation alone (a link made in
// place), or a file that stays empty, reloads after this.
static const auto CREATED_FILE_SETTLE = std::chrono::milliseconds(100);
// The events of one save arrive within this of each other.
static const auto SAVED_FILE_SETTLE = std::chrono::milliseconds(2);

// path with every link and ".." resolved, or empty when it cannot be.
static std::string resolvedPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return "";
    std::string whole = resolved;
    std::free(resolved);
    return whole;
}

// The file that a symbolic link finally names, or empty for a path that is no link.
static std::string linkedFile(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return "";
    return resolvedPath(path);
}

// The folder that path names, so that one folder reached two ways is watched once.
static std::string canonicalFolder(const std::string& path) {
    std::string folder = resolvedPath(path);
    return folder.empty() ? path : folder;
}

ScriptWatcher::ScriptWatcher(Reload onReload, SettleClock* settleClock)
    : reload(std::move(onReload)), clock(settleClock ? settleClock : &steadyClock) {}

ScriptWatcher::~ScriptWatcher() {
    unwatch();
}

void ScriptWatcher::watch(const std::string& file, const std::string& text) {
    path = file;
    std::string dir = norvo::string::directory(path);
    linkTarget = linkedFile(path);
    updateWatchedNames(text);
    {
        std::lock_guard<std::mutex> lock(reloadMutex);
        reloadStopping = false;
        reloadDue = false;
    }
    reloader = std::thread([this] { reloadWhenSettled(); });
    watcher = efsw_create(0);
    efsw_addwatch(watcher, dir.c_str(), onEvent, 0, this);
    std::string targetDir = norvo::string::directory(linkTarget);
    if (!linkTarget.empty() && canonicalFolder(targetDir) != canonicalFolder(dir))
        efsw_addwatch(watcher, targetDir.c_str(), onEvent, 0, this);
    efsw_watch(watcher);
}

void ScriptWatcher::unwatch() {
    if (watcher) {
        // Joins efsw's thread, so no event arrives past this point.
        efsw_release(watcher);
        watcher = nullptr;
    }
    if (!reloader.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(reloadMutex);
        reloadStopping = true;
    }
    reloadWake.notify_all();
    reloader.join();
}

void ScriptWatcher::reloadWhenSettled() {
    std::unique_lock<std::mutex> lock(reloadMutex);
    // Whether the file was found empty once already in this save.
    bool foundEmpty = false;
    for (;;) {
        reloadWake.wait(lock, [this] { return reloadStopping || reloadDue; });
        // Each further event of the same save moves the time on.
        while (!reloadStopping && clock->now() < reloadAt)
            clock->waitUntil(reloadWake, lock, reloadAt);
        if (reloadStopping) return;
        reloadDue = false;
        lock.unlock();
        std::string text, problem;
        bool read = readScriptFile(path, text, problem) == ScriptRead::TEXT;
        lock.lock();
        // A missing or unreadable file leaves the running script alone.
        if (!read) continue;
        // An editor that creates the file before it writes it closes it empty first; an empty
        // file that stays empty stops the script.
        if (text.empty() && !foundEmpty) {
            foundEmpty = true;
            reloadAt = clock->now() + CREATED_FILE_SETTLE;
            reloadDue = true;
            continue;
        }
        foundEmpty = false;
        lock.unlock();
        reload(text);
        lock.lock();
    }
}

void ScriptWatcher::requestReload(enum efsw_action action) {
    {
        std::lock_guard<std::mutex> lock(reloadMutex);
        reloadAt = clock->now() + (action == EFSW_ADD ? CREATED_FILE_SETTLE : SAVED_FILE_SETTLE);
        reloadDue = true;
    }
    reloadWake.notify_all();
}

// The names that #include "name" gives, for names in the script's own folder.
static std::vector<std::string> includedNames(const std::string& text) {
    static const std::string directive = "#include";
    std::vector<std::string> names;
    for (size_t at = text.find(directive); at != std::string::npos;
         at = text.find(directive, at + directive.size())) {
        size_t open = text.find_first_not_of(" \t", at + directive.size());
        if (open == std::string::npos || text[open] != '"') continue;
        size_t close = text.find_first_of("\"\n", open + 1);
        if (close == std::string::npos || text[close] != '"') continue;
        std::string name = text.substr(open + 1, close - open - 1);
        if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
        if (!name.empty() && name.find('/') == std::string::npos) names.push_back(name);
    }
    return names;
}

void ScriptWatcher::updateWatchedNames(const std::string& text) {
    std::vector<std::string> names = includedNames(text);
    names.push_back(norvo::string::filename(path));
    if (!linkTarget.empty()) names.push_back(norvo::string::filename(linkTarget));
    std::lock_guard<std::mutex> lock(reloadMutex);
    watchedNames.swap(names);
}

bool ScriptWatcher::isWatchedName(const char* filename) {
    std::lock_guard<std::mutex> lock(reloadMutex);
    return std::find(watchedNames.begin(), watchedNames.end(), filename) != watchedNames.end();
}

void ScriptWatcher::onEvent(efsw_watcher, efsw_watchid, const char*, const char* filename,
                            enum efsw_action action, const char*, void* param) {
    if (param) static_cast<ScriptWatcher*>(param)->noteChange(filename, action);
}

void ScriptWatcher::noteChange(const char* filename, enum efsw_action action) {
    if (action < EFSW_ADD || action > EFSW_MOVED || !filename) return;
    // A deleted file has nothing to read: the running script plays on until it is back.
    if (action == EFSW_DELETE) return;
    if (isWatchedName(filename)) requestReload(action);
}
