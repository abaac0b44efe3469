#pragma once
// The limits under which the helper runs a script that came from a patch, applied to the whole
// process before Csound compiles anything and kept until it ends.
#include <string>
#include <vector>

struct SandboxRules {
    // Folders whose files the script may read (Csound's libraries and plug-ins, the system's
    // shared data, the script's own folder).
    std::vector<std::string> readable;
    // The one folder where the script may create and write files, and its working folder.
    std::string writable;
    // Limits of the process: its address space (0 for none), the largest file it may write, its
    // open files.
    unsigned long long memoryBytes = 2ull << 30;
    unsigned long long fileBytes = 256ull << 20;
    unsigned long long openFiles = 256;
    // The highest real-time priority that the process may ever take (RLIMIT_RTPRIO), so that
    // a confined script never runs at or above the host's audio thread; 0 for none.
    int realTimePriorityCeiling = 0;
};

// The helper's main thread, before the script compiles and while no other thread of its own
// runs. No new privileges or capabilities, no programs started, no network but local sockets,
// files as the rules say, a trimmed environment and the limits. False with the reason in error
// (what failed and why, in the system's words) when a limit could not be applied; the script
// must not run then.
bool confineProcess(const SandboxRules& rules, std::string& error);

// Whether the script's folder may be readable in the sandbox, as its real path (symbolic links
// resolved) in readable: a patch names the folder, so never the root, a folder at the top, the
// home folder or one above it, a hidden folder (~/.ssh and the like) or, outside the home
// folder, one of the system's folders of state and secrets (/etc, /proc, /sys, /dev, /run,
// /var, /boot, /root). False with the reason in why.
bool scriptFolderReadable(const std::string& folder, const std::string& home, std::string& readable,
                          std::string& why);

// The environment variables that Csound reads, which a confined script keeps.
extern const char* const KEPT_ENVIRONMENT[];
