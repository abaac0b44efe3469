/*
 * Works out where the host's folders are and builds file paths inside them. The user folder is
 * chosen once by initUserFolder, which also opens the log there, so it has to succeed before
 * user() gives paths in that folder. The system folder is looked up again at each call, unless
 * setSystemFolder has fixed it.
 */
#include <norvo/asset.hpp>
#include <norvo/host/log.hpp>
#include <norvo/host/runtime.hpp>
#include <norvo/plugin.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo {
namespace {

std::string userDir;
std::string systemDir;

std::string join(const std::string& dir, const std::string& name) {
    if (name.empty()) return dir;
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// mkdir -p: every missing component of dir.
bool makeDirectories(const std::string& dir, std::string& error) {
    // Starting at 1 skips a leading slash, and running up to size() includes the last component:
    // "/a/b" makes "/a", then "/a/b". An existing component is no error.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace

namespace asset {

std::string user(const std::string& filename) {
    return join(userDir, filename);
}

std::string plugin(plugin::Plugin* plugin, const std::string& filename) {
    return join(plugin ? plugin->path : std::string(), filename);
}

std::string system(const std::string& filename) {
    return join(host::systemFolder(), filename);
}

} // namespace asset

namespace host {

bool initUserFolder(const std::string& dir, std::string& error) {
    // The argument wins, then NORVO_USER_DIR, then HOME; an empty variable counts as unset.
    std::string chosen = dir;
    if (chosen.empty()) {
        const char* env = std::getenv("NORVO_USER_DIR");
        if (env && *env)
            chosen = env;
        else {
            const char* home = std::getenv("HOME");
            chosen = std::string(home && *home ? home : "/tmp") + "/.config/norvo";
        }
    }
    // userDir changes only once the folder exists, so a failure keeps the previous value, and the
    // log file has a folder to be opened in.
    if (!makeDirectories(chosen, error)) return false;
    userDir = chosen;
    logger::openLogFile(join(userDir, "log.txt"));
    return true;
}

void setSystemFolder(const std::string& dir) {
    systemDir = dir;
}

std::string programDirectory() {
    char buffer[4096];
    // readlink adds no terminating NUL, so one byte of the buffer is held back for it.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    buffer[n] = 0;
    std::string exe(buffer);
    return exe.substr(0, exe.find_last_of('/'));
}

static bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string systemFolder() {
    if (!systemDir.empty()) return systemDir;
    std::string installed = programDirectory() + "/../share/norvo";
    if (isDirectory(installed)) return installed;
#ifdef NORVO_SYSTEM_DIR_BUILD
    return NORVO_SYSTEM_DIR_BUILD;
#else
    return installed;
#endif
}

std::string defaultPluginFolder() {
    const char* env = std::getenv("NORVO_PLUGIN_DIR");
    if (env && *env) return env;
    std::string bin = programDirectory();
    std::string built = bin + "/../plugins/Scriblet";
    // Only the first candidate is tested; the last is returned even if it does not exist.
    if (isDirectory(built)) return built;
    return bin + "/../lib/norvo/plugins/Scriblet";
}

} // namespace host
} // namespace norvo
