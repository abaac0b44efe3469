// The sandbox of a script from a patch: the kernel's own mechanisms, applied in an order that
// needs no privilege: the environment and the limits first, then no new privileges and no
// capabilities, the file rules (Landlock), and last the system-call filter (seccomp, through
// libseccomp), which also keeps the process from undoing the others.
#include "sandbox.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

const char* const KEPT_ENVIRONMENT[] = {
    "OPCODE6DIR64", "OPCODE6DIR", "SSDIR", "SFDIR", "SADIR", "INCDIR", "CSSTRNGS", "CS_LANG",
    "RAWWAVE_PATH", "LANG", "LC_ALL", "LC_NUMERIC", "LC_CTYPE",
    // The opcode libraries that the engine leaves out (a GUI toolkit, a compiler): without it
    // a confined start would load them, 15 ms of a save.
    "CS_OMIT_LIBS", nullptr};

namespace {

const char* const LOADER_CACHE = "/etc/ld.so.cache";

std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool keptVariable(const char* variable) {
    for (const char* const* name = KEPT_ENVIRONMENT; *name; ++name) {
        size_t length = std::strlen(*name);
        if (std::strncmp(variable, *name, length) == 0 && variable[length] == '=') return true;
    }
    return false;
}

void trimEnvironment(const std::string& temporaryFolder) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const char* const* name = KEPT_ENVIRONMENT; *name; ++name)
        if (const char* value = std::getenv(*name)) kept.emplace_back(*name, value);
    // The texts themselves go too: the process's first environment stays where the kernel
    // put it and shows in /proc/PID/environ however the C library's list changes.
    for (char** variable = environ; variable && *variable; ++variable)
        if (!keptVariable(*variable)) std::memset(*variable, 0, std::strlen(*variable));
    ::clearenv();
    for (const auto& variable : kept)
        ::setenv(variable.first.c_str(), variable.second.c_str(), 1);
    // Csound writes its temporary files here.
    ::setenv("TMPDIR", temporaryFolder.c_str(), 1);
}

bool limit(int resource, unsigned long long value, const char* what, std::string& error) {
    rlimit bounds{rlim_t(value), rlim_t(value)};
    rlimit now{};
    if (::getrlimit(resource, &now) == 0 && now.rlim_max != RLIM_INFINITY &&
        now.rlim_max < bounds.rlim_max)
        bounds.rlim_cur = bounds.rlim_max = now.rlim_max;
    if (::setrlimit(resource, &bounds) == 0) return true;
    error = failure(what);
    return false;
}

// The ceiling as asked where the process may still raise its limit (before its capabilities
// go), or lower than it where the limit is already lower.
bool limitRealTimePriority(int ceiling, std::string& error) {
    rlimit exact{rlim_t(ceiling), rlim_t(ceiling)};
    if (::setrlimit(RLIMIT_RTPRIO, &exact) == 0) return true;
    return limit(RLIMIT_RTPRIO, (unsigned long long)ceiling, "setrlimit(RLIMIT_RTPRIO)", error);
}

bool dropCapabilities(std::string& error) {
    // The bounding set first, while the process may still change it, then every set.
    for (int capability = 0; capability <= CAP_LAST_CAP; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL &&
            errno != EPERM) {
            error = failure("prctl(PR_CAPBSET_DROP)");
            return false;
        }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0) {
        error = failure("capset");
        return false;
    }
    return true;
}

// The file rights that this kernel's Landlock knows, of those the headers name.
uint64_t handledFileRights(int abi) {
    uint64_t rights =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
        LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
#ifdef LANDLOCK_ACCESS_FS_REFER
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
    (void)abi;
    return rights;
}

// Allows rights beneath folder; a folder that does not exist is left out.
bool allow(int ruleset, const std::string& folder, uint64_t rights, std::string& error) {
    int fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? true
                                                   : (error = failure(folder.c_str()), false);
    landlock_path_beneath_attr rule{rights, fd};
    long added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (added == 0) return true;
    error = failure(("landlock_add_rule " + folder).c_str());
    return false;
}

bool restrictFiles(const SandboxRules& rules, std::string& error) {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        error = failure("landlock_create_ruleset");
        return false;
    }
    uint64_t handled = handledFileRights(int(abi));
    landlock_ruleset_attr attributes{handled};
    int ruleset = int(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) {
        error = failure("landlock_create_ruleset");
        return false;
    }
    const uint64_t read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    const uint64_t write = handled & ~uint64_t(LANDLOCK_ACCESS_FS_EXECUTE);
    bool ok = true;
    for (const std::string& folder : rules.readable)
        ok = ok && allow(ruleset, folder, read, error);
    ok = ok && allow(ruleset, rules.writable, write, error);
    // Csound opens these to read randomness and to throw output away.
    ok = ok && allow(ruleset, "/dev/null",
                     LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE, error);
    ok = ok && allow(ruleset, "/dev/urandom", LANDLOCK_ACCESS_FS_READ_FILE, error);
    // The loader's list of libraries: without it each library is looked for folder by folder.
    if (ok && ::access(LOADER_CACHE, R_OK) == 0)
        ok = allow(ruleset, LOADER_CACHE, LANDLOCK_ACCESS_FS_READ_FILE, error);
    if (ok && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
        error = failure("landlock_restrict_self");
        ok = false;
    }
    ::close(ruleset);
    return ok;
}

bool filterSystemCalls(std::string& error) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) {
        error = "seccomp_init failed";
        return false;
    }
    const uint32_t refused = SCMP_ACT_ERRNO(EPERM);
    int result = 0;
    auto rule = [&](uint32_t action, int call, unsigned count = 0,
                    scmp_arg_cmp condition = scmp_arg_cmp{}) {
        if (result == 0)
            result = count ? seccomp_rule_add(filter, action, call, count, condition)
                           : seccomp_rule_add(filter, action, call, 0);
    };
    // No programs started, and no process but threads of this one.
    rule(refused, SCMP_SYS(execve));
    rule(refused, SCMP_SYS(execveat));
    rule(refused, SCMP_SYS(fork));
    rule(refused, SCMP_SYS(vfork));
    rule(refused, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
    // Its flags lie in memory that a filter cannot read: the C library then falls back to clone.
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
    // No network: only local sockets. The kernel's rings of asynchronous calls open sockets
    // without the call that the rule above filters, and Csound uses none.
    rule(refused, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX));
    rule(refused, SCMP_SYS(io_uring_setup));
    rule(refused, SCMP_SYS(io_uring_enter));
    rule(refused, SCMP_SYS(io_uring_register));
    // Nothing that reaches into other processes or lifts the sandbox.
    rule(refused, SCMP_SYS(ptrace));
    rule(refused, SCMP_SYS(process_vm_writev));
    rule(refused, SCMP_SYS(process_vm_readv));
    rule(refused, SCMP_SYS(unshare));
    rule(refused, SCMP_SYS(setns));
    rule(refused, SCMP_SYS(mount));
    if (result == 0) result = seccomp_load(filter);
    seccomp_release(filter);
    if (result == 0) return true;
    error = std::string("seccomp: ") + std::strerror(-result);
    return false;
}

// Whether folder is base or lies beneath it.
bool within(const std::string& folder, const std::string& base) {
    return folder.compare(0, base.size(), base) == 0 &&
           (folder.size() == base.size() || base == "/" || folder[base.size()] == '/');
}

} // namespace

bool scriptFolderReadable(const std::string& folder, const std::string& home, std::string& readable,
                          std::string& why) {
    char real[PATH_MAX];
    if (!::realpath(folder.c_str(), real)) {
        why = failure(folder.c_str());
        return false;
    }
    readable = real;
    if (readable == "/" || readable.find('/', 1) == std::string::npos) {
        why = "it is " + readable + ", at the top of the system's files";
        return false;
    }
    char realHome[PATH_MAX];
    bool homeKnown = !home.empty() && ::realpath(home.c_str(), realHome);
    if (homeKnown && within(realHome, readable)) {
        why = "it is " + readable + ", which holds the home folder";
        return false;
    }
    if (readable.find("/.") != std::string::npos) {
        why = "it is in a hidden folder";
        return false;
    }
    // The home folder's own folders may lie in one of these (/root).
    if (homeKnown && within(readable, realHome)) return true;
    for (const char* system : {"/etc", "/proc", "/sys", "/dev", "/run", "/var", "/boot", "/root"})
        if (within(readable, system)) {
            why = "it is in " + std::string(system) + ", the system's own";
            return false;
        }
    return true;
}

bool confineProcess(const SandboxRules& rules, std::string& error) {
    trimEnvironment(rules.writable);
    // A file that the script names without a folder is one of its own folder's.
    if (::chdir(rules.writable.c_str()) != 0) {
        error = failure(("chdir " + rules.writable).c_str());
        return false;
    }
    if ((rules.memoryBytes > 0 &&
         !limit(RLIMIT_AS, rules.memoryBytes, "setrlimit(RLIMIT_AS)", error)) ||
        !limit(RLIMIT_FSIZE, rules.fileBytes, "setrlimit(RLIMIT_FSIZE)", error) ||
        !limit(RLIMIT_NOFILE, rules.openFiles, "setrlimit(RLIMIT_NOFILE)", error) ||
        !limit(RLIMIT_CORE, 0, "setrlimit(RLIMIT_CORE)", error) ||
        !limitRealTimePriority(rules.realTimePriorityCeiling, error))
        return false;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = failure("prctl(PR_SET_NO_NEW_PRIVS)");
        return false;
    }
    return dropCapabilities(error) && restrictFiles(rules, error) && filterSystemCalls(error);
}
