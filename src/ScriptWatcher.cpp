#include "ScriptWatcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <system_error>

#include <norvo/logger.hpp>
#include <norvo/string.hpp>

bool readScriptFile(const std::string& file, std::string& text, std::string* problem) {
    std::string name = norvo::string::filename(file);
    // Only regular files are scripts: a patch may name a device, a pipe or a directory, and
    // reading one could block forever or never end (/dev/zero). Those count as unreadable.
    struct stat status;
    if (::stat(file.c_str(), &status) != 0) {
        if (problem && errno != ENOENT)
            *problem =
                norvo::string::f("Could not read %s: %s", name.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        if (problem)
            *problem = S_ISDIR(status.st_mode)
                           ? norvo::string::f("%s is a folder, not a script file", name.c_str())
                           : norvo::string::f("%s is not a regular file", name.c_str());
        return false;
    }
    try {
        std::ifstream stream;
        stream.exceptions(std::ifstream::failbit | std::ifstream::badbit);
        stream.open(file, std::ios::binary);
        // An empty file sets failbit at its end, which is not an error here.
        stream.exceptions(std::ifstream::badbit);
        text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        if (problem) *problem = norvo::string::f("Could not read %s", name.c_str());
        return false;
    }
    return true;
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
    try {
        reloader = std::thread([this] { reloadWhenSettled(); });
    } catch (const std::system_error& e) {
        // Without the thread that reloads, a save would change nothing: nothing is watched.
        norvo::logger::log(norvo::logger::WARN_LEVEL, "src/ScriptWatcher.cpp", __LINE__,
                           "Cannot watch %s: %s", path.c_str(), e.what());
        return;
    }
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
        std::string text;
        bool readable = readScriptFile(path, text);
        lock.lock();
        // A missing or unreadable file leaves the running script alone.
        if (!readable) continue;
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
