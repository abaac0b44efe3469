#pragma once
// The helper processes that run script engines apart from the host: started from one thread
// of their own (so that each dies with the host, not with the thread that asked for it), one
// kept spare so that a start need not wait for a program to load, and ended by their owner.
#include <atomic>
#include <memory>
#include <string>
#include <sys/types.h>

#include "EngineChannel.hpp"

// The name of the helper program, in the plug-in's folder.
extern const char* const HELPER_PROGRAM_NAME;

struct HelperProcess {
    pid_t pid = -1;
    // A descriptor of the process, readable once it has ended.
    int pidfd = -1;
    ChannelMapping mapping;

    EngineChannel* channel() const { return mapping.channel; }
    // The owner, once. Waits up to waitMs for the process to end after a quit request, then
    // kills it, and reaps it; nothing happens once it was reaped.
    void end(int waitMs);
    // Any thread. Kills it; nothing happens once it has ended.
    void kill();
    // Any thread. Whether the process can still answer: it is not stopped, traced or ended.
    bool canAnswer() const;
    // Any one thread. Blocks until the process has ended and reaps it; fills how it ended.
    void reap(int& exitCode, int& signal);
    ~HelperProcess();
    std::atomic<bool> reaped{false};
    // Counted among the helpers that run.
    bool counted = false;
    // The owner, once its start's first periods are back (or the start ended without them):
    // the next spare may start loading, on cores that this start no longer needs. Also done
    // by the destructor; more calls change nothing.
    void startAnswered();
    // Set by takeHelper until startAnswered.
    bool startUnderWay = false;
};

// Any thread. The most helpers that run at once (the spare left out); a start beyond it
// fails with a message that says so. Four a core unless set; 0 or less sets it back.
int mostScriptProcesses();
void setMostScriptProcesses(int most);

// Any thread but the audio thread. A helper that has started (it may still be loading) and
// waits for its first request, owned by the caller; null with the reason in error when none
// could be started.
std::unique_ptr<HelperProcess> takeHelper(std::string& error);

// Any thread but the audio thread. Starts a spare helper in the background if none is ready.
void prepareSpareHelper();
// Any thread. The process id of the spare helper that waits now, or -1.
int spareHelperPid();

// Any thread. The helper program's path: beside the plug-in's library, or in the build tree's
// plug-in folder for code linked into a program of its own.
std::string helperProgramPath();

// Any thread. What the helper's end says to the user: "Csound crashed (segmentation fault)"
// for a signal, or the status it exited with.
std::string describeHelperEnd(int exitCode, int signal);
