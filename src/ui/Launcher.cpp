// The launcher: posix_spawn with an argument vector, a new session, no inherited descriptors
// but the standard three, and a reaper thread per child.
#include "Launcher.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

#include <norvo/logger.hpp>
#include <norvo/programs.hpp>
#include <norvo/string.hpp>

namespace {

const char* const SOURCE_NAME = "src/Launcher.cpp";

// Waits for the child in the background so that it never lingers as a zombie; an editor may
// run far longer than the menu command that started it.
bool reapInBackground(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Spawn settings: own session, default signal handling and an empty signal mask, so that
// what the host ignores or blocks does not leak into the application.
bool prepareAttributes(posix_spawnattr_t& attributes) {
    if (posix_spawnattr_init(&attributes) != 0) return false;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
#ifdef __APPLE__
    // Every descriptor closes but those inherited explicitly below.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attributes, flags);
    return true;
}

} // namespace

pid_t launchInBackground(const std::vector<std::string>& argv, std::string& error) {
    if (argv.empty() || argv[0].empty()) {
        error = "no program to start";
        return -1;
    }
    std::vector<char*> arguments;
    for (const std::string& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    // The host's own, less what its dialogs set for themselves.
    std::vector<std::string> environment = norvo::host::environmentForPrograms();
    std::vector<char*> variables;
    for (const std::string& variable : environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0 || !prepareAttributes(attributes)) {
        error = "cannot prepare the launch";
        return -1;
    }
    // The host may hold audio devices, sockets and the watcher's descriptor.
#ifdef __APPLE__
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addinherit_np(&actions, fd);
#else
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t pid = -1;
    int result =
        posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), variables.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        error = std::strerror(result);
        return -1;
    }
    // Without a thread to wait for it the application still runs; it is only left to be
    // reaped when the host ends.
    if (!reapInBackground(pid))
        norvo::logger::log(2, SOURCE_NAME, __LINE__, "Cannot watch %s for its end",
                           norvo::string::printable(argv[0]).c_str());
    return pid;
}

std::string unquoteApplicationPath(const std::string& setting) {
    if (setting.size() >= 2 && setting.front() == '"' && setting.back() == '"')
        return setting.substr(1, setting.size() - 2);
    return setting;
}

pid_t openInApplication(const std::string& application, const std::string& file, std::string* why) {
    std::string program = unquoteApplicationPath(application);
#ifdef __APPLE__
    std::vector<std::string> argv = {"/usr/bin/open", "-a", program, file};
#else
    std::vector<std::string> argv = {program, file};
#endif
    std::string error;
    pid_t pid = launchInBackground(argv, error);
    if (pid < 0) {
        // The panel says it in its own words.
        norvo::logger::log(norvo::logger::INFO_LEVEL, SOURCE_NAME, __LINE__, "Cannot start %s: %s",
                           norvo::string::printable(program).c_str(), error.c_str());
        if (why) *why = error;
    }
    return pid;
}
