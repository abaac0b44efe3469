#pragma once
// A script engine that runs the Csound engine in a helper process of its own, so that a script
// that crashes or hangs Csound ends only itself. Each engine step hands the helper the inputs
// of one exchange and takes back the outputs it computed for the one before; the audio thread
// never waits for the helper unless the host renders offline.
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
    // The number of the latest request made, and whether its reply is still to be taken.
    uint32_t requested = 0;
    bool replyPending = false;
    int frames = 1;
    // The helper's engine is inert, or the helper ended: nothing more is exchanged.
    bool inert = true;
    bool endShown = false;
    bool lastWasLate = false;
    uint32_t messageSerialSeen = 0;
    std::atomic<uint64_t> late{0};

    bool startHelper();
    void startWatchdog();
    void watch();
    // The watchdog: whether the pending request has waited longer than its limit.
    bool overdue(uint32_t& watchedRequest, int64_t& watchedSinceMs);
    void drainLog();
    // Waits for the reply to the latest request; false when the helper ended meanwhile or,
    // with limitMs at or above 0, when that time passed.
    bool waitForReply(int limitMs);
    bool replied() const;
    void request(EngineCommand command);
    // After a reply: the message and the errors of the helper's engine.
    void takeMessageAndErrors();
    void takeOutputs(ProcessBlock* block);
    void giveInputs(const ProcessBlock* block);
    void silenceOutputs(ProcessBlock* block);
    // Shows why the helper ended, once.
    void showEnd();
    // Shows text as the start's message without writing it to the log a second time.
    void displayUnlogged(const std::string& text);
};

// Load time only: registers the engine for "csd" scripts that makes a CsoundEngine, or an
// IsolatedEngine while scripts run in their own process.
void registerCsdEngines();
// Any thread. Whether new "csd" engines run in a process of their own.
bool scriptsRunApart();
// Any thread but the audio thread. Chooses in process (false) or apart for engines made from
// now on; a spare helper starts loading once apart is chosen.
void setScriptsRunApart(bool apart);
