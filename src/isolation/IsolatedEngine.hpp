#pragma once
// A script engine that runs the Csound engine in a helper process of its own, so that a script
// that crashes or hangs Csound ends only itself. Each engine step hands the helper one period's
// inputs and panel values and takes back the outputs of the period that the helper performed
// for an earlier step: offline the one just handed over, which it waits for, so that it plays
// frame for frame as in the host's process; live, where it never waits, the one handed over a
// host buffer earlier (rounded up to whole periods), which the helper has had that buffer's
// time for. The start performs those periods ahead on silent inputs, as the host's process
// performs its first, so that the latency is the same from the first frame to the last.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "HelperProcess.hpp"
#include "ScriptEngine.hpp"
#include "ScriptLabels.hpp"

// Messages of a helper that ended or was killed; each is followed by how to start again.
extern const char* const HELPER_HUNG_MESSAGE;
extern const char* const RESTART_ADVICE;
// What the menu says, with the count, when exchanges came back too late and played silence.
extern const char* const HELPER_LATE_MESSAGE;
// A helper whose side of the shared record holds what no helper would write is ended with this.
extern const char* const HELPER_BROKE_MESSAGE;

// The periods that a live start plans on its way for a host buffer of bufferFrames frames and
// a period of ksmps frames: the buffer rounded up to whole periods; 0 offline (bufferFrames 0).
int plannedLagPeriods(int bufferFrames, int ksmps);
// The real-time priority for a helper whose host's audio thread plays at audioPriority (0: the
// ordinary policy): two below it, so that neither the audio thread nor the host's threads that
// watch and wake the helpers are ever kept waiting by one, and ordinary when there is no
// real-time priority that far below it.
int helperPriorityBelow(int audioPriority);
// The same for the host's threads that watch and wake the helpers: between the audio thread
// and the helpers, so that a script looping inside its period cannot keep its watchdog from
// ending it, whatever else the machine runs.
int watcherPriorityBelow(int audioPriority);
// A watchdog or a waker, on its own thread: to watcherPriorityBelow the host's audio thread's
// priority as it is now, once that differs from applied; a refusal leaves it where it is.
void followAudioThreadAsWatcher(int& applied);
struct IsolatedEngine : ScriptEngine {
    // Off the audio thread. Asks the helper to quit, and kills it when it does not.
    ~IsolatedEngine() override;
    // Any thread. Always "Csound".
    std::string getEngineName() override;
    // The preparing thread, once. Starts the script in a helper; true in every case (a start
    // that did not succeed leaves the engine failed).
    bool run(const std::string& path, const std::string& script) override;
    // The preparing thread for the first step, then the thread that steps the module. One
    // period; never waits while the host's audio runs. True in every case: the helper's
    // engine, or the helper, stops for good through failed().
    bool process() override;
    // The thread that calls run or process, or any thread with the module's texts' lock held.
    bool failed() const override;
    // Any thread but the audio thread, with the module's texts' lock held.
    void deliverErrors() override;
    // The thread that calls process, or any thread with the module's texts' lock held.
    int latencyFrames() const override;

    // The preparing thread, before run. The script runs in a sandbox, writing only in
    // writableFolder (made if missing).
    void confine(const std::string& writableFolder) { confinedTo = writableFolder; }

    // Any thread. Periods whose outputs the helper had not finished in time, played as silence.
    uint64_t lateExchanges() const { return late.load(std::memory_order_relaxed); }
    uint64_t latePeriods() const override { return lateExchanges(); }
    // The preparing thread after run; owned by the engine. The helper's, as checked by run.
    const ScriptLabels* scriptLabels() const override { return &labels; }
    // The thread that calls process. Whether the helper has done every exchange handed over.
    bool caughtUp() const { return !helper || done(posted - 1); }
    // The thread that calls process. Periods on their way between two steps: the latency that
    // the helper adds, in periods.
    uint32_t exchangesOnTheirWay() const { return posted - collected; }
    // Any thread. Exchanges that the helper has done.
    uint32_t exchangesDone() const {
        return helper ? helper->channel()->reply.load(std::memory_order_acquire) -
                            EngineChannel::RUN_REQUEST
                      : 0;
    }
    // Any thread. The helper's process id, or -1.
    int helperPid() const { return helper ? int(helper->pid) : -1; }
    // Any thread. The record shared with the helper, which the helper may write anything into;
    // for tests that play a helper gone wrong. Owned by the engine.
    EngineChannel* sharedChannel() const { return helper ? helper->channel() : nullptr; }
    // Any thread, for tests: the watchdog thread's scheduling policy and priority.
    std::pair<int, int> watchdogScheduling();

private:
    // How the helper stands, as the watchdog sees it.
    enum HelperState { HELPER_RUNNING, HELPER_ENDED };
    std::unique_ptr<HelperProcess> helper;
    std::atomic<int> state{HELPER_RUNNING};
    // Written by the watchdog before it publishes HELPER_ENDED; what the panel shows then.
    std::string endMessage;
    std::thread watchdog;
    int stopWatchdogFd = -1;
    // Exchanges handed over and exchanges taken back (or let go, late): the difference is on
    // its way. Exchange 0 is the start's first period.
    uint32_t posted = 0;
    uint32_t collected = 0;
    // The engine's period, the slots of the ring, and the periods kept on their way.
    int frames = 1;
    int slotCount = 1;
    int lag = 0;
    // The helper's engine has failed, or the helper ended: nothing more is exchanged. Read by
    // failed() on other threads while the engine plays.
    std::atomic<bool> hasFailed{true};
    // What the helper's script says about its panel, copied out of the channel and checked.
    ScriptLabels labels;
    bool endShown = false;
    uint32_t messageSerialSeen = 0;
    std::atomic<uint64_t> late{0};
    // The priority last asked of the helper (EngineChannel::wantedPriority).
    int priorityAsked = 0;
    // The buffer in which this engine last asked the audio thread to wake its helper.
    uint64_t wakeAskedInBuffer = ~uint64_t(0);
    // Whether a step was taken while the host's audio ran: the destructor then lets the audio
    // thread finish its buffer's wakes first.
    bool steppedLive = false;
    // Where the script's errors go (the module), and the host's own positions in the helper's
    // rings, which the helper cannot move.
    EngineHost* errorSink = nullptr;
    // The script's path as the host gave it, for the log.
    std::string scriptPath;
    // The folder of a confined script, or empty.
    std::string confinedTo;
    uint32_t logTaken = 0;
    uint32_t errorsTaken = 0;
    uint32_t linesTaken = 0;
    // The helper's counts of lost lines and errors as last seen.
    uint32_t linesLostSeen = 0;
    uint32_t errorsLostSeen = 0;
    // Set when the helper's side of the record could not be right; the watchdog ends it.
    std::atomic<bool> broken{false};
    // Set when the start was given up because the host quits; the watchdog says so.
    std::atomic<bool> givenUp{false};

    bool startHelper();
    bool handOverScript(const std::string& path, const std::string& script);
    void watch();
    // The watchdog: whether the helper has answered nothing for longer than its limit while
    // a request waits.
    bool overdue(uint32_t& lastReply, int64_t& answeredMs);
    // The watchdog's thread: the helper's log lines into the host's log and the script's
    // errors to the module, each ring in one bounded pass, with the host's own positions.
    void drainRings();
    // With drainMutex held: the error ring only, which holds nothing that allocates.
    void drainErrors();
    // With drainMutex held, on the watchdog's thread: the message lines into the host's log
    // and, but for chatter, to the module's history.
    void drainLines();
    // With drainMutex held: the slot's text, terminated, into text (of the slot's size), and its
    // length; false, with the helper marked broken, when its length could not be right.
    template <size_t Bytes> bool takeText(const TextSlot<Bytes>& slot, char* text, size_t& length);
    // Held by whichever thread drains the rings (never the audio thread).
    std::mutex drainMutex;
    // Waits until the helper has done exchange n; false when it ended meanwhile.
    bool waitForExchange(uint32_t n);
    bool waitForReply(uint32_t number);
    bool done(uint32_t n) const;
    // After the start and each exchange: the message of the helper's engine.
    void takeMessage();
    // The oldest exchange's outputs, moved knobs and lights into the block.
    void collect(ProcessBlock* block);
    // Takes back the oldest exchange on its way into the block, or plays silence when it is
    // not back in time while the host's audio runs (live). Shows the helper's end, or notes
    // that its engine failed, when that is what came back.
    void takeBackOldest(ProcessBlock* block, bool live);
    // The slot of exchange n, by the host's own count of slots.
    uint32_t slotOf(uint32_t n) const { return n % uint32_t(slotCount); }
    // The start's first period and the periods planned on their way, waited for.
    void firstStep(ProcessBlock* block);
    // Hands the block's inputs and panel values over; live, the helper is woken at the end of
    // the host's buffer, otherwise at once.
    void post(const ProcessBlock* block, bool live);
    // Asks the helper for the priority below the host's audio thread's, when it changed.
    void askForPriority();
    void silenceOutputs(ProcessBlock* block);
    // The periods kept on their way while the host's audio runs.
    int liveLag() const;
    // Shows why the helper ended, once.
    void showEnd();
    // Inside run or process. Shows text as display does, but without writing a start's
    // message to the log a second time: the helper has logged it. Never allocates while the
    // engine plays.
    void displayUnlogged(const char* text);
};

// Load time only: registers the engine for "csd" scripts that makes a CsoundEngine, or an
// IsolatedEngine while scripts run in their own process.
void registerCsdEngines();
// Whether scripts run in a process of their own while the user has not chosen; the plug-in's
// settings apply it as they load. A program that loads no settings (a test, a tool) keeps
// its engines in its own process until it chooses.
constexpr bool SCRIPTS_RUN_APART_BY_DEFAULT = true;
// Any thread. Whether new "csd" engines run in a process of their own.
bool scriptsRunApart();
// Any thread but the audio thread. Chooses in process (false) or apart for engines made from
// now on; a spare helper starts loading once apart is chosen.
void setScriptsRunApart(bool apart);
// Any thread. Whether every script runs in a sandbox, not only those from a patch; the choice
// holds for engines made from now on.
bool everyScriptConfined();
void setEveryScriptConfined(bool confined);
