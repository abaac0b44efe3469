#pragma once
// A script engine that runs the Csound engine in a helper process of its own, so that a script
// that crashes or hangs Csound ends only itself. Each engine step hands the helper the inputs
// of one exchange and takes back the outputs it computed for an earlier one: offline the one
// before, which it waits for; in real time, where it never waits, the one that the helper has
// had a host buffer's time for. The start's first step is taken back at once and followed by a
// second on the same inputs, so that the script's own sound keeps time with the host's.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "HelperProcess.hpp"
#include "ScriptEngine.hpp"

// The frames of one exchange for a script's period: the period itself, or for periods below
// 32 frames the smallest multiple of it of at least 32 frames.
int exchangeFrames(int ksmps);

// Messages of a helper that ended or was killed; each is followed by how to start again.
extern const char* const HELPER_HUNG_MESSAGE;
extern const char* const RESTART_ADVICE;
// Shown when an exchange came back too late and played silence.
extern const char* const HELPER_LATE_MESSAGE;

struct IsolatedEngine : ScriptEngine {
    // Off the audio thread. Asks the helper to quit, and kills it when it does not.
    ~IsolatedEngine() override;
    // Any thread. Always "Csound".
    std::string getEngineName() override;
    // The preparing thread, once. Starts the script in a helper; 0 in every case.
    int run(const std::string& path, const std::string& script) override;
    // The preparing thread for the first step, then the audio thread with engineMutex held.
    // One exchange; never waits in real time. 0 unless the helper's engine step failed.
    int process() override;
    // The thread that calls run or process.
    bool failed() const override;

    // Any thread. Exchanges whose outputs the helper had not finished in time.
    uint64_t lateExchanges() const { return late.load(std::memory_order_relaxed); }
    // The thread that calls process. Whether the helper has done every exchange handed over.
    bool caughtUp() const { return !helper || done(EngineChannel::RUN_REQUEST + posted); }
    // Any thread. Exchanges let go to shorten the latency.
    uint64_t droppedExchanges() const { return dropped.load(std::memory_order_relaxed); }
    // The thread that calls process. Exchanges on their way: the latency, in exchanges.
    uint32_t exchangesOnTheirWay() const { return posted - collected; }
    // Any thread. Exchanges that the helper has done.
    uint32_t exchangesDone() const {
        return helper ? helper->channel()->reply.load(std::memory_order_acquire) -
                            EngineChannel::RUN_REQUEST
                      : 0;
    }
    // Any thread. The helper's process id, or -1.
    int helperPid() const { return helper ? int(helper->pid) : -1; }

private:
    // How the helper stands, as the watchdog sees it.
    enum HelperState { HELPER_RUNNING, HELPER_ENDED };
    std::unique_ptr<HelperProcess> helper;
    std::atomic<int> state{HELPER_RUNNING};
    // Written by the watchdog before it publishes HELPER_ENDED; what the panel shows then.
    std::string endMessage;
    std::thread watchdog;
    int stopWatchdogFd = -1;
    // Exchanges handed over and exchanges whose outputs were taken back: the difference is
    // on its way. It starts at one and grows by one with each late exchange, so that in real
    // time it comes to cover the host's buffer.
    uint32_t posted = 0;
    uint32_t collected = 0;
    int frames = 1;
    int slotCount = 1;
    // The helper's engine is inert, or the helper ended: nothing more is exchanged.
    bool inert = true;
    bool endShown = false;
    bool lastWasLate = false;
    uint32_t messageSerialSeen = 0;
    std::atomic<uint64_t> late{0};
    // Exchanges let go to shorten the latency, and the run of exchanges that found the next
    // one back as well.
    std::atomic<uint64_t> dropped{0};
    int aheadRun = 0;
    const std::string lateMessage = HELPER_LATE_MESSAGE;

    bool startHelper();
    bool handOverScript(const std::string& path, const std::string& script);
    void watch();
    // The watchdog: whether the helper has answered nothing for longer than its limit while
    // a request waits.
    bool overdue(uint32_t& lastReply, int64_t& answeredMs);
    void drainLog();
    // Waits until the helper has done request number; false when it ended meanwhile.
    bool waitForReply(uint32_t number);
    bool done(uint32_t number) const;
    // After the start and each exchange: the message and the errors of the helper's engine.
    void takeMessage();
    void takeErrors();
    // The oldest exchange's outputs, moved knobs and lights into the block.
    void collect(ProcessBlock* block);
    // Takes back the oldest exchange on its way into the block, or plays silence when it is
    // not back in real time. False when nothing more is exchanged: the helper ended, or the
    // engine failed; result is then what the failed step returned.
    bool takeBackOldest(ProcessBlock* block, int& result);
    // The start's first step: the first exchange, waited for and taken back at once.
    int firstStep(ProcessBlock* block);
    // Hands the block's inputs over; wake says whether the helper is woken for them.
    void post(const ProcessBlock* block, bool wake);
    // After a collect: lets one exchange go when the helper has long been a whole exchange
    // ahead of need, so that a wait that is over (a slow start) leaves no lasting latency.
    void dropSpareExchange(uint32_t next);
    void silenceOutputs(ProcessBlock* block);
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
// Any thread. Whether new "csd" engines run in a process of their own.
bool scriptsRunApart();
// Any thread but the audio thread. Chooses in process (false) or apart for engines made from
// now on; a spare helper starts loading once apart is chosen.
void setScriptsRunApart(bool apart);
