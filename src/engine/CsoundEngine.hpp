#pragma once
// The engine for Csound documents (.csd): compiles the text with Csound and performs one
// control period per block, exchanging the block through named Csound channels.
#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csound/csound.hpp>

#include "ChannelNames.hpp"
#include "CsoundMessages.hpp"
#include "CsoundOptions.hpp"
#include "ScriptEngine.hpp"
#include "ScriptLabels.hpp"

// The message shown when a script's period does not fit in one block; %d is its ksmps.
extern const char* const KSMPS_TOO_LARGE_MESSAGE;
// The message shown for a 0dbfs of 0 or less; %g is its value.
extern const char* const ZERO_DBFS_NOT_POSITIVE_MESSAGE;
struct CsoundEngine : ScriptEngine {
    // The Csound instance, made by run.
    std::unique_ptr<Csound> csound;
    // Frames per control period, from Csound after a successful compile.
    int ksmps = 32;
    // Csound's 0dBFS level truncated toward zero.
    int zeroDbfs = 1;
    // The thread that calls run or process. Cleared once the script has compiled, been
    // accepted and started, so that process performs it; set again when an exception from
    // inside Csound stops the engine for good. Read by failed() on other threads while the
    // engine plays.
    std::atomic<bool> hasFailed{true};
    bool failed() const override { return hasFailed.load(); }
    // A block's input reaches the period after the one performed at its step.
    int latencyFrames() const override { return hasFailed ? 0 : 2 * ksmps - 1; }
    // Set by process once Csound's performance has ended; the engine performs nothing more
    // and its outputs hold their last frame.
    bool performanceEnded = false;
    // Cleared by process when Csound left a period early (an exit jump, an exception out of an
    // opcode): the destructor then leaves the instance alive rather than wait for its lock or
    // clean up what the period left midway.
    bool destroyable = true;
    // The start performs the first period ahead of time, on a block that holds no input yet;
    // it plays from the step that completes the first block, as a period performed there would.
    enum class FirstPeriod : uint8_t { NOT_YET, WAITING, PLAYED };
    FirstPeriod firstPeriod = FirstPeriod::NOT_YET;
    // The first period's outputs (ksmps frames a row) and lights while it waits to play.
    std::vector<float> firstOutputs;
    float firstLights[ROW_COUNT][3] = {};
    float firstSwitchLights[ROW_COUNT][3] = {};
    // Per row, the ksmps samples of out1..out6 and in1..in6 that the script made audio
    // channels (the rows of audioOutputRows and audioInputRows), owned by Csound; the engine's
    // own unusedSamples and silentSamples for the other rows, so that the copies of a one-frame
    // period need no test.
    double* outputChannels[ROW_COUNT] = {};
    double* inputChannels[ROW_COUNT] = {};
    // How the script uses the channel of each jack: the script makes it, at the rate of its
    // first use or declaration; the engine finds it after the period in which it appears.
    enum class JackRate : uint8_t { UNUSED, AUDIO, CONTROL, OTHER };
    JackRate inputRates[ROW_COUNT] = {};
    JackRate outputRates[ROW_COUNT] = {};
    // The value of each row that the script made a control channel, owned by Csound, and
    // those rows as bits (row j is bit j).
    double* controlInputs[ROW_COUNT] = {};
    const double* controlOutputs[ROW_COUNT] = {};
    unsigned controlInputRows = 0;
    unsigned controlOutputRows = 0;
    // The rows that the script made audio channels, as bits.
    unsigned audioInputRows = 0;
    unsigned audioOutputRows = 0;
    // How many channels Csound had when the engine last looked for the jacks' channels, and
    // whether every jack's channel has been found.
    int channelsSeen = -1;
    bool jackChannelsFound = false;
    // Csound's count of its channels and its flag of an armed exit jump, owned by the
    // instance and found once by run.
    const int* channelTally = nullptr;
    int* exitJumpArmedFlag = nullptr;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<std::string> knobNames;
    std::vector<std::string> switchNames;
    std::vector<std::string> lightNames;
    std::vector<std::string> switchLightNames;

    // The value behind each control channel name above, in the same order, owned by Csound
    // and obtained once, after the first period has been performed. A name that the script
    // made another kind of channel points at skippedInput (written, never read) or
    // skippedOutput (always 0) instead, so that process needs no test.
    double* knobChannels[ROW_COUNT] = {};
    double* switchChannels[ROW_COUNT] = {};
    const double* lightChannels[3 * ROW_COUNT] = {};
    const double* switchLightChannels[3 * ROW_COUNT] = {};
    bool controlChannelsFound = false;
    double skippedInput = 0.0;
    static const double skippedOutput;
    // What each output sample is multiplied by: 1 / zeroDbfs, or 1 / the exact 0dBFS where
    // that is below 1 and truncation would give 0.
    double outputScale = 1.0;
    // A period of samples for in and out rows without an audio channel: the first is written
    // and never read, the second stays 0.
    std::vector<double> unusedSamples;
    std::vector<double> silentSamples;
    // The thread inside run, process or the destructor, which holds the module's lock; Csound's
    // messages on any other thread go through workerMessage.
    std::atomic<std::thread::id> callingThread{};
    LatestMessage workerMessage;
    // Csound's messages joined into lines: those of the engine's thread, and those of its
    // worker threads, which take turns at workerLinesBusy.
    MessageLines lines;
    MessageLines workerLines;
    std::atomic_flag workerLinesBusy = ATOMIC_FLAG_INIT;
    // While run compiles and starts: what Csound printed as errors, for the first error line.
    bool collectingErrors = false;
    std::string errorText;
    // What of Csound's messages the display shows, and the run-time errors put together.
    CsoundMessageSorter sorter;
    // Set once a run-time error is on display: only a newer error replaces it.
    bool showingError = false;
    // The lines of the script that name a jack's, knob's or switch's channel, with that
    // channel's name (one per line, the first): an error for a channel used at two rates
    // names the channel.
    struct ChannelLine {
        int line;
        char name[8];
    };
    std::vector<ChannelLine> channelLines;
    // What the started script says about its panel, read once its header has run.
    ScriptLabels labels;
    // Per knob, the last position given and the channel's value for it, so that a knob that
    // stands still costs no mapping.
    float mappedPosition[ROW_COUNT] = {};
    double mappedValue[ROW_COUNT] = {};
    // The thread that calls run, or any thread once run has returned; owned by the engine.
    const ScriptLabels* scriptLabels() const override { return &labels; }
    // What the script's text shows wrong with the module's channels, for the run-time errors
    // of each line that a note names.
    std::vector<ChannelNote> channelNotes;

    // Off the audio thread, without the lock, once the module has let the engine go. Stops and
    // frees the Csound instance.
    ~CsoundEngine() override;
    // Any thread. Always "Csound".
    std::string getEngineName() override;
    // The preparing thread, once, with no lock held. Compiles script, finding the files it names
    // beside path (the script's file, or empty); true in every case (a script that does not
    // start leaves the engine failed).
    bool run(const std::string& path, const std::string& script) override;
    // The preparing thread for the first period, then the thread that steps the module (the
    // audio thread). One control period; true in every case.
    bool process() override;
    // Called by process only. Copies the light channels into the block.
    void updateLights(ProcessBlock* block);
    // Inside the Csound calls of run, process and the destructor. Shows the message.
    static void messageCallback(CSOUND* csound, int attr, const char* format, va_list args);

private:
    // The body of run; an exception that leaves Csound comes out of it.
    void startScript(const std::string& path, const std::string& script);
    // Inside a catch: an exception that an opcode let out of Csound stops the engine for good,
    // with a message that names it, instead of ending the host.
    void stopAfterException();
    // Inputs of the block into in1..in6, out1..out6 into the block, divided by the level.
    void exchangeSamples(ProcessBlock* block);
    // The same for a period of one frame.
    inline void exchangeFrame(ProcessBlock* block);
    void makeChannelNames();
    // In process, after a period in which Csound made new channels: the jacks' channels
    // that the script has made so far, at the rate it made them.
    void findJackChannels();
    // The control-rate rows' values into their channels and out of them into the block.
    void exchangeControlRows(ProcessBlock* block);
    // In the first process after a performed period: the control channels.
    void findControlChannels();
    // In run, before compiling: adds the folder of path to where Csound looks for the
    // included files, sound files and data files that a script names.
    void searchScriptFolder(const std::string& path);
    // The options that do so; owned by the caller.
    static std::vector<std::string> searchFolderOptions(const std::string& path);
    // In run, before compiling: the host's sample rate (from the block, when set) for the
    // script's, keeping the period that the script names or implies with its kr or its
    // options. The text to compile, without the script's rate options; message says which
    // option the host's rate overrode, or stays empty.
    std::string playAtHostRate(const std::string& path, const std::string& script,
                               std::string& message);
    // In run, before compiling: the text to compile, without its worker-thread options unless
    // this process may start one instance with worker threads; message then says why.
    static std::string onOneThreadUnlessAllowed(const std::string& text, std::string& message);

public:
    // The helper program's main thread, before any engine runs: its process may start one
    // Csound instance with worker threads, since a crash there ends only the helper. The
    // host's process never does: Csound 6.18 can crash in such a start under load.
    static void allowOneThreadedStart();

private:
    // In run, before the start runs the header's code: the knobs and switches of the block
    // into their channels.
    void writeControlsAtStart(const ProcessBlock* block, const std::string& script);
    // In run, once the header has run: reads labels, says which knob ranges it ignored, and
    // puts the knobs into their channels in the ranges the script declared.
    void takeLabels(const ProcessBlock* block, const std::string& script, std::string& warning);
    // The value of knob j's channel for the block's position of the knob.
    inline double knobValue(int j, float position);
    // In the first process: keeps the period's outputs and lights aside and clears them in the
    // block. In the second: puts them back and hands the block over without performing.
    void keepFirstPeriod(ProcessBlock* block);
    void playFirstPeriod(ProcessBlock* block);
    // In process, once the performance has ended: every output holds its last frame.
    void holdLastFrame(ProcessBlock* block);
    // In process: the latest message of Csound's worker threads, if one came, on display.
    void showWorkerMessage();
    // After a Csound call of run or process: each run-time error that it raised on display
    // and to the host.
    void reportErrors();
    // An error about a channel of the wrong kind (not initialised, of an incompatible type)
    // gains the name of the channel on its line and, where the text shows it, the rates it takes.
    void nameChannelOfError(char* text);
    // In process, when Csound took its exit jump out of the period: the script ended itself
    // (exitnow) or Csound gave up on it (a fatal error).
    void endedByCsound(int performed);
    // Inside the message callback, on the engine's thread: one formatted message.
    void receive(int attr, const char* text);
    // Inside the message callback, on a worker thread of Csound's: one formatted message.
    void receiveFromWorker(int attr, const char* text);
    // On the engine's thread: the line begun, if any, as though it ended.
    void flushLines();
    // The engine's thread. A whole line of Csound's, to the log, the history and (when shown,
    // and no error stands) the panel.
    void deliverLine(const char* text, size_t length, uint8_t kind);
    // An error of the script's to the host, to its messages and on display.
    void raiseError(const char* text);
    // After a successful compile: room for the first period's outputs, which wait to play, and
    // the engine's own buffers for every row until the script's channel of that row is found.
    void coverMissingChannels();
    // False, with the reason shown, when the compiled script's period does not fit in a block
    // or its 0dbfs cannot scale the outputs.
    bool acceptPeriod();
};
