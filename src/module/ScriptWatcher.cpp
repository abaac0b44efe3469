#include "ScriptWatcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <norvo/logger.hpp>
#include <norvo/string.hpp>

// Log lines name the source as the tree does.
static const char* const SOURCE_NAME = "src/ScriptWatcher.cpp";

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

// While the script's folder is gone, how often the reloader looks whether it is back.
static const auto GONE_FOLDER_POLL = std::chrono::milliseconds(250);

// The folder above folder and folder's name in it; both empty when there is none to watch (the
// root). A folder named "." or ".." is taken as it resolves.
static void folderAbove(const std::string& folder, std::string& parent, std::string& name) {
    std::string named = folder;
    std::string last = norvo::string::filename(named);
    if (last.empty() || last == "." || last == "..") named = canonicalFolder(named);
    last = norvo::string::filename(named);
    parent.clear();
    name.clear();
    if (last.empty() || last == "." || last == "..") return;
    parent = norvo::string::directory(named);
    name = last;
}

ScriptWatcher::ScriptWatcher(Reload onReload, SettleClock* settleClock)
    : reload(std::move(onReload)), clock(settleClock ? settleClock : &steadyClock) {}

ScriptWatcher::~ScriptWatcher() {
    unwatch();
}

void ScriptWatcher::watch(const std::string& file, const std::string& text) {
    path = file;
    folder = norvo::string::directory(path);
    folderAbove(folder, parentFolder, folderName);
    linkTarget = linkedFile(path);
    struct stat status;
    bool found = ::stat(folder.c_str(), &status) == 0;
    folderDevice = found ? status.st_dev : 0;
    folderInode = found ? status.st_ino : 0;
    updateWatchedNames(text);
    {
        std::lock_guard<std::mutex> lock(reloadMutex);
        reloadStopping = false;
        reloadDue = false;
        folderCheckDue = false;
        folderGone = false;
        folderRemovals = 0;
        lookingAfterRenewal = false;
    }
    try {
        reloader = std::thread([this] { reloadWhenSettled(); });
    } catch (const std::system_error& e) {
        // Without the thread that reloads, a save would change nothing: nothing is watched.
        norvo::logger::log(norvo::logger::WARN_LEVEL, SOURCE_NAME, __LINE__,
                           "Cannot watch script %s: %s", norvo::string::printable(path).c_str(),
                           e.what());
        return;
    }
    watcher.store(startWatcher());
}

efsw_watcher ScriptWatcher::startWatcher() {
    std::string shownPath = norvo::string::printable(path);
    efsw_watcher made = efsw_create(0);
    if (!made) {
        norvo::logger::log(norvo::logger::WARN_LEVEL, SOURCE_NAME, __LINE__,
                           "Cannot watch script %s: the system gave no file watcher, so its "
                           "saves do not reload it",
                           shownPath.c_str());
        return nullptr;
    }
    if (efsw_addwatch(made, folder.c_str(), onEvent, 0, this) < 0) {
        norvo::logger::log(norvo::logger::WARN_LEVEL, SOURCE_NAME, __LINE__,
                           "Cannot watch the folder %s: saves of script %s do not reload it",
                           norvo::string::printable(folder).c_str(), shownPath.c_str());
        efsw_release(made);
        return nullptr;
    }
    if (!parentFolder.empty() &&
        efsw_addwatch(made, parentFolder.c_str(), onParentEvent, 0, this) < 0)
        norvo::logger::log(norvo::logger::WARN_LEVEL, SOURCE_NAME, __LINE__,
                           "Cannot watch the folder %s: should %s be made again, saves of script "
                           "%s in it do not reload it",
                           norvo::string::printable(parentFolder).c_str(),
                           norvo::string::printable(folderName).c_str(), shownPath.c_str());
    std::string targetDir = norvo::string::directory(linkTarget);
    if (!linkTarget.empty() && canonicalFolder(targetDir) != canonicalFolder(folder) &&
        efsw_addwatch(made, targetDir.c_str(), onEvent, 0, this) < 0)
        norvo::logger::log(norvo::logger::WARN_LEVEL, SOURCE_NAME, __LINE__,
                           "Cannot watch the folder %s: saves of %s, which script %s links to, "
                           "do not reload it",
                           norvo::string::printable(targetDir).c_str(),
                           norvo::string::printable(linkTarget).c_str(), shownPath.c_str());
    efsw_watch(made);
    return made;
}

void ScriptWatcher::unwatch() {
    if (reloader.joinable()) {
        {
            std::lock_guard<std::mutex> lock(reloadMutex);
            reloadStopping = true;
        }
        reloadWake.notify_all();
        reloader.join();
    }
    // The reloader, which may replace the watcher, has ended. Releasing joins efsw's thread,
    // so no event arrives past this point.
    if (efsw_watcher released = watcher.exchange(nullptr)) efsw_release(released);
}

bool ScriptWatcher::lookAtFolder(bool removed, bool& gone) {
    struct stat status;
    gone = ::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode);
    if (gone) return false;
    // A folder whose name went away and came back is a new one, even where the system gave it
    // the old one's number again.
    if (!removed && status.st_dev == folderDevice && status.st_ino == folderInode) return false;
    folderDevice = status.st_dev;
    folderInode = status.st_ino;
    efsw_watcher made = startWatcher();
    if (efsw_watcher old = watcher.exchange(made)) efsw_release(old);
    if (made)
        norvo::logger::log(norvo::logger::INFO_LEVEL, SOURCE_NAME, __LINE__,
                           "The folder %s is back: watching script %s again",
                           norvo::string::printable(folder).c_str(),
                           norvo::string::printable(path).c_str());
    return true;
}

void ScriptWatcher::reloadWhenSettled() {
    std::unique_lock<std::mutex> lock(reloadMutex);
    // Whether the file was found empty once already in this save.
    bool foundEmpty = false;
    // The folder's removals that the watch has been renewed for.
    unsigned removalsHandled = 0;
    auto woken = [this] { return reloadStopping || reloadDue || folderCheckDue; };
    for (;;) {
        // While the folder is gone nothing tells when it comes back: it is looked for.
        if (folderGone)
            reloadWake.wait_for(lock, GONE_FOLDER_POLL, woken);
        else
            reloadWake.wait(lock, woken);
        if (reloadStopping) return;
        if (folderCheckDue || folderGone) {
            folderCheckDue = false;
            unsigned removals = folderRemovals;
            lock.unlock();
            bool gone = false;
            bool renewed = lookAtFolder(removals != removalsHandled, gone);
            lock.lock();
            folderGone = gone;
            if (renewed) {
                removalsHandled = removals;
                // The script may have come back before the new watch: it is read as a file
                // that was just created.
                reloadAt = clock->now() + CREATED_FILE_SETTLE;
                reloadDue = true;
                lookingAfterRenewal = true;
            }
            if (reloadStopping) return;
        }
        if (!reloadDue) continue;
        // Each further event of the same save moves the time on.
        while (!reloadStopping && clock->now() < reloadAt)
            clock->waitUntil(reloadWake, lock, reloadAt);
        if (reloadStopping) return;
        reloadDue = false;
        bool afterRenewal = lookingAfterRenewal;
        lookingAfterRenewal = false;
        lock.unlock();
        std::string text, problem;
        bool read = readScriptFile(path, text, problem) == ScriptRead::TEXT;
        lock.lock();
        // A missing or unreadable file leaves the running script alone.
        if (!read) continue;
        // A folder that came back with the text that plays (found twice, or as it was) has
        // nothing new to start.
        if (afterRenewal && std::hash<std::string>()(text) == playingHash) continue;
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
        lookingAfterRenewal = false;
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
    size_t hash = std::hash<std::string>()(text);
    std::lock_guard<std::mutex> lock(reloadMutex);
    watchedNames.swap(names);
    playingHash = hash;
}

bool ScriptWatcher::isWatchedName(const char* filename) {
    std::lock_guard<std::mutex> lock(reloadMutex);
    return std::find(watchedNames.begin(), watchedNames.end(), filename) != watchedNames.end();
}

void ScriptWatcher::onEvent(efsw_watcher, efsw_watchid, const char*, const char* filename,
                            enum efsw_action action, const char*, void* param) {
    if (param) static_cast<ScriptWatcher*>(param)->noteChange(filename, action);
}

void ScriptWatcher::onParentEvent(efsw_watcher, efsw_watchid, const char*, const char* filename,
                                  enum efsw_action action, const char* oldFilename, void* param) {
    if (param) static_cast<ScriptWatcher*>(param)->noteParentChange(filename, action, oldFilename);
}

void ScriptWatcher::noteParentChange(const char* filename, enum efsw_action action,
                                     const char* oldFilename) {
    bool named = filename && folderName == filename;
    bool namedBefore = action == EFSW_MOVED && oldFilename && folderName == oldFilename;
    if (!named && !namedBefore) return;
    {
        std::lock_guard<std::mutex> lock(reloadMutex);
        // The folder left its place: deleted, moved away, or replaced by one moved onto it.
        if (action == EFSW_DELETE || action == EFSW_MOVED) ++folderRemovals;
        folderCheckDue = true;
    }
    reloadWake.notify_all();
}

void ScriptWatcher::noteChange(const char* filename, enum efsw_action action) {
    if (action < EFSW_ADD || action > EFSW_MOVED || !filename) return;
    // A deleted file has nothing to read: the running script plays on until it is back.
    if (action == EFSW_DELETE) return;
    if (isWatchedName(filename)) requestReload(action);
}
