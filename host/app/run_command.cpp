// norvo run: the live instrument, with real-time audio and the panel in a window.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include <norvo/host/dialogs.hpp>
#include <norvo/host/trust.hpp>

#include "autosave.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "host_modules.hpp"
#include "live_window.hpp"
#include "midi_input.hpp"
#include "numbers.hpp"
#include "open_file.hpp"
#include "patch.hpp"
#include "patch_options.hpp"
#include "rack.hpp"
#include "realtime_audio.hpp"
#include "script_errors.hpp"
#include "session.hpp"
#include "stop_signals.hpp"

namespace norvo::commands {
namespace {

const char* const RUN_HELP = R"(usage: norvo run [FILE...] [options]

Plays each FILE (script files, or one patch with its cables) live: real-time audio through
RtAudio (ALSA, PulseAudio or JACK) and the modules' panels side by side in a window; every
module plays. The device's first inputs feed inputs 1 to 6 of module 1 and its outputs play
outputs 1 onward of the module heard (--out; 5 V is full scale); a patch with an Audio
module ({"maker": "Norvo", "kind": "Audio"}) plays its inputs instead, and its outputs
carry the device's inputs. Each error that a script
raises while it plays is shown on the panel and, with --no-window, printed on stderr once.
Without FILE the last session's autosave is reopened. Ctrl+C, SIGTERM or closing the window stop it; at exit it prints
"frames N, underruns U, worst callback P% of budget, late periods L" (L: periods of a
script in its own process that were not ready in time and played silence).

options:
  --audio DEVICE      a device's number or part of its name (--audio list shows them),
                      "jack" for the running JACK server, or "none" for no device
                      (default: the first device found)
  --rate HZ           sample rate in hertz (default: the device's own, 48000 without one)
  --buffer FRAMES     frames per audio callback, 16 to 8192 (default 256)
  --no-window         run without the window
  --seconds S         stop by itself after S seconds
  --trust             run a script kept in a patch without asking
  --midi PORT         play a MIDI input port (its number or part of its name; JACK MIDI
                      or the ALSA sequencer) through a MIDI module added after the
                      others; its V/oct, gate and velocity feed inputs 1, 2 and 3 of
                      module 1 unless a --cable takes them elsewhere; --midi list shows
                      the ports
)";

const char* const RUN_HELP_END = R"(  -h, --help          show this help

In the window: drag a knob up or down to turn it, hold a push switch, right-click for the
panel's menu, drop a file on the panel to load it, Ctrl+S to save the patch. Right-click on
empty space adds a module, a panel's edge moves it, Delete over it removes it; drag from jack
to jack for a cable, and a cable's end off its input to remove it.
)";

const char* const RUN_EXAMPLE = R"(
Two modules, the second heard: norvo run osc.csd filter.csd --cable 1.out1:2.in1 --out 2
)";

struct RunOptions {
    host::PatchOptions patch;
    host::AudioSettings audio;
    bool window = true;
    double seconds = -1;
    bool trust = false;
    std::string patchPath;
};

bool readNumberOption(const std::string& arg, const std::string& value, RunOptions& o,
                      std::string& error) {
    double number = 0;
    if (!cli::parseDouble(value, number)) {
        error = arg + ": \"" + value + "\" is not a number";
        return false;
    }
    if (arg == "--seconds" && number > 0)
        o.seconds = number;
    else if (arg == "--rate" && number >= 1000 && number <= 768000)
        o.audio.sampleRate = number;
    else if (arg == "--buffer" && number >= 16 && number <= 8192 && number == int(number))
        o.audio.bufferFrames = unsigned(number);
    else {
        error = arg + ": " + value + " is out of range (see norvo run --help)";
        return false;
    }
    return true;
}

bool parseRunOptions(const std::vector<std::string>& args, RunOptions& o, std::string& error) {
    cli::ArgumentReader reader(args);
    while (!reader.done() && error.empty()) {
        std::string arg = reader.take(), value;
        if (host::readPatchOption(arg, reader, o.patch, error)) continue;
        if (arg == "--audio") {
            reader.value(arg, o.audio.device, error);
        } else if (arg == "--rate" || arg == "--buffer" || arg == "--seconds") {
            if (reader.value(arg, value, error)) readNumberOption(arg, value, o, error);
        } else if (arg == "--no-window") {
            o.window = false;
        } else if (arg == "--trust") {
            o.trust = true;
        } else {
            cli::takeFile("run", arg, o.patch.files, error);
        }
    }
    return error.empty();
}

int fail(const std::string& error, int status) {
    cli::printError(error);
    return status;
}

// --save-patch writes over no script it plays; over the patch played it saves, as Ctrl+S does.
bool checkSaveApart(const RunOptions& o, host::Session& session, std::string& error) {
    if (o.patch.savePatch.empty()) return true;
    std::vector<cli::NamedFile> inputs = host::scriptFiles(session);
    for (const std::string& file : o.patch.files)
        if (o.patchPath.empty() || !cli::sameFile(file, o.patchPath))
            inputs.push_back({"the file being played", file});
    return cli::outputsApart(inputs, {{"--save-patch", o.patch.savePatch}}, error);
}

// Moves the autosave to the first of autosave.json.bad, .bad.2, ... that does not exist yet,
// so that an earlier damaged one is not replaced; the name it went to, empty when it stayed.
std::string setAutosaveAside(const std::string& autosave) {
    for (int n = 1; n <= 100; ++n) {
        std::string aside = autosave + ".bad" + (n > 1 ? "." + std::to_string(n) : "");
        if (::link(autosave.c_str(), aside.c_str()) == 0) {
            ::unlink(autosave.c_str());
            return aside;
        }
        if (errno != EEXIST) break;
    }
    // A file system without hard links: the first name, replacing what it holds.
    std::string aside = autosave + ".bad";
    return std::rename(autosave.c_str(), aside.c_str()) == 0 ? aside : std::string();
}

// A damaged autosave must not keep every later run from starting: it is set aside, where
// nothing of it is lost, and the run starts empty.
int startPastDamagedAutosave(host::Session& session, std::string problem, std::string& error) {
    std::string autosave = host::autosavePath();
    // The problem names the file first, as the warning does already.
    if (problem.compare(0, autosave.size() + 1, autosave + " ") == 0)
        problem.erase(0, autosave.size() + 1);
    std::string aside = setAutosaveAside(autosave);
    cli::printError("warning: the last session's autosave " + autosave + " could not be opened (" +
                    problem + "); starting empty" +
                    (aside.empty() ? std::string() : "; it is kept as " + aside));
    if (!session.modules().empty()) return 0;
    return session.addModule(error) ? 0 : 1;
}

// The session's modules: FILE, else the autosave, else one empty module.
int openSession(host::Session& session, RunOptions& o, std::string& error) {
    std::vector<std::string> files = o.patch.files;
    const bool given = !files.empty();
    if (!given && ::access(host::autosavePath().c_str(), R_OK) == 0)
        files.push_back(host::autosavePath());
    if (files.empty()) return session.addModule(error) ? 0 : 1;
    bool wasPatch = false;
    host::OpenResult opened = host::openFiles(session, files, error, &wasPatch);
    if (opened != host::OpenResult::OPENED && !given) {
        std::string problem = error;
        error.clear();
        return startPastDamagedAutosave(session, problem, error);
    }
    switch (opened) {
    case host::OpenResult::USAGE_ERROR:
        return cli::USAGE_ERROR;
    case host::OpenResult::FAILED:
        return 1;
    case host::OpenResult::OPENED:
        break;
    }
    // Ctrl+S saves over a patch that was opened; a script's patch is asked for.
    if (given && wasPatch) o.patchPath = host::absolutePath(files[0]);
    return 0;
}

// When the run stops: a stop signal, or --seconds after playing began. A dialog open before
// then is answered with cancel once --seconds have passed since the program started, and
// the run then stops as soon as it plays.
struct StopClock {
    using Clock = std::chrono::steady_clock;
    Clock::time_point programStarted = Clock::now();
    Clock::time_point playStarted = Clock::now();
    double seconds = -1;
    bool cutShort = false;

    bool passed(Clock::time_point since) const {
        return seconds > 0 && Clock::now() - since >= std::chrono::duration<double>(seconds);
    }
    bool dialogShouldCancel() {
        if (!cutShort && passed(programStarted)) cutShort = true;
        return host::stopSignalled() || cutShort;
    }
    bool playShouldStop() const { return host::stopSignalled() || cutShort || passed(playStarted); }
};

// Dialogs give way to a stop while this lives.
struct DialogCancelCheck {
    explicit DialogCancelCheck(StopClock& clock) {
        host::setDialogCancelCheck([&clock] { return clock.dialogShouldCancel(); });
    }
    ~DialogCancelCheck() { host::setDialogCancelCheck(nullptr); }
    DialogCancelCheck(const DialogCancelCheck&) = delete;
    DialogCancelCheck& operator=(const DialogCancelCheck&) = delete;
};

struct LiveState {
    host::Session& session;
    host::RealtimeAudio& audio;
    host::Autosave& autosave;
    StopClock& clock;
};

// Without the window the module's message (an engine that is missing, a script that does
// not compile) and the errors that a script raises while it plays would go unseen: each is
// printed on stderr once. The panel shows an error as its message too, so an error and a
// message of the same text, whichever is seen first, are printed once together.
class LiveReport {
public:
    LiveReport() {
        errors.alreadySaid = [this](size_t m, const std::string& text) {
            return takeMatch(m, fromPanel, text, fromErrors);
        };
    }
    // Main thread, after the panels stepped.
    void printChanges(host::Session& session) {
        std::vector<engine::Module*> modules;
        for (host::ModuleSlot& slot : session.modules())
            modules.push_back(slot.module);
        grow(modules.size());
        errors.poll(modules);
        size_t index = 0;
        for (host::ModuleSlot& slot : session.modules()) {
            std::vector<std::string> rows = host::displayTexts(slot.widget);
            std::string message = rows.size() > 1 ? rows[1] : std::string();
            while (!message.empty() && message.back() == '\n')
                message.pop_back();
            if (message != shown[index] && !message.empty() &&
                !takeMatch(index, fromErrors, message, fromPanel))
                cli::printError(message);
            shown[index++] = message;
        }
    }

private:
    void grow(size_t modules) {
        shown.resize(std::max(shown.size(), modules));
        fromPanel.resize(shown.size());
        fromErrors.resize(shown.size());
    }
    // Whether text is what the other printer said last for module m (then matched, once);
    // otherwise it is recorded as what this printer says.
    static bool takeMatch(size_t m, std::vector<std::string>& other, const std::string& text,
                          std::vector<std::string>& own) {
        if (!other[m].empty() && other[m] == text) {
            other[m].clear();
            return true;
        }
        own[m] = text;
        return false;
    }

    host::ScriptErrorPrinter errors;
    // Per module: the message shown last, and the last text that each printer said and the
    // other has not yet matched.
    std::vector<std::string> shown, fromPanel, fromErrors;
};

void runWithoutWindow(LiveState& live) {
    LiveReport report;
    // Without a panel to look at, a script that will not run is said once.
    bool refusalTold = false;
    while (!live.clock.playShouldStop() && !live.audio.deviceLost()) {
        live.session.stepPanels();
        report.printChanges(live.session);
        refusalTold = refusalTold || cli::reportRefusedConsent();
        live.autosave.tick(live.session);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    live.session.stepPanels();
    report.printChanges(live.session);
    if (!refusalTold) cli::reportRefusedConsent();
}

// Three significant digits, but a long stall in whole percent rather than as 3.64e+03.
std::string percentText(double percent) {
    return percent < 1000 ? host::formatNumber(percent, 3)
                          : host::formatNumber(std::round(percent), 15);
}

// The late periods are those of every module.
void printSummary(const host::RealtimeAudio& audio, host::Session& session) {
    const host::AudioStats& stats = audio.stats();
    uint64_t late = 0;
    for (host::ModuleSlot& slot : session.modules())
        late += slot.module->getLatePeriods();
    std::printf("frames %lld, underruns %lld, worst callback %s%% of budget, late periods %llu\n",
                (long long)stats.frames.load(), (long long)stats.underruns.load(),
                percentText(audio.worstCallbackPercent()).c_str(), (unsigned long long)late);
    std::fflush(stdout);
}

} // namespace

int run(const std::vector<std::string>& args) {
    if (cli::wantsHelp(args)) {
        cli::printHelp({RUN_HELP, host::PATCH_OPTIONS_HELP, RUN_HELP_END, RUN_EXAMPLE});
        return 0;
    }
    RunOptions options;
    std::string error;
    if (!parseRunOptions(args, options, error)) return fail(error, cli::USAGE_ERROR);
    if (options.audio.device == "list") {
        std::string devices = host::listAudioDevices();
        if (devices.empty())
            cli::printError("no audio device was found; --audio none runs without one, and "
                            "--audio jack plays through a running JACK server");
        std::fputs(devices.c_str(), stdout);
        return 0;
    }
    if (options.patch.midi == "list") {
        std::string ports = host::listMidiPorts();
        if (ports.empty()) cli::printError("no MIDI input port was found");
        std::fputs(ports.c_str(), stdout);
        return 0;
    }
    for (const std::string& file : options.patch.files)
        if (!cli::readableFile(file, error)) return fail(error, cli::USAGE_ERROR);
    StopClock clock;
    clock.seconds = options.seconds;
    host::installStopSignals();
    DialogCancelCheck dialogCheck(clock);
    host::setTrustPatchScripts(options.trust);
    host::Session session;
    if (!session.loadPlugin("", error)) return fail(error, 1);
    // The device is opened first, so that the scripts start at the rate it plays at; it
    // starts once they have. A file that cannot be opened is told before a device that
    // cannot.
    host::RealtimeAudio audio;
    std::string deviceError;
    host::RealtimeAudio::Result opened = audio.open(options.audio, deviceError);
    double asked = options.audio.sampleRate > 0 ? options.audio.sampleRate : 48000.0;
    session.setSampleRate(
        float(opened == host::RealtimeAudio::Result::DONE ? audio.sampleRate() : asked));
    // Scripts that run apart plan their latency for the device's buffer from their start on.
    if (opened == host::RealtimeAudio::Result::DONE)
        engine::setAudioBufferFrames(int(audio.bufferFrames()));
    if (int status = openSession(session, options, error)) return fail(error, status);
    switch (opened) {
    case host::RealtimeAudio::Result::NO_SUCH_DEVICE:
        return fail(deviceError, cli::USAGE_ERROR);
    case host::RealtimeAudio::Result::FAILED:
        return fail(deviceError, 1);
    case host::RealtimeAudio::Result::DONE:
        break;
    }
    if (!options.patch.midi.empty()) {
        host::ModuleSlot* midi = host::addMidiModule(options.patch, session, error);
        if (!midi) return fail(error, 1);
        static_cast<host::MidiModule*>(midi->module)->port = options.patch.midi;
    }
    // Every MIDI module that names a port reads it from before the first frame; the module
    // closes it as it goes.
    for (host::ModuleSlot& s : session.modules()) {
        auto* midi = dynamic_cast<host::MidiModule*>(s.module);
        if (!midi || midi->port.empty()) continue;
        auto input = std::make_unique<host::MidiInput>();
        if (!input->open(midi->port, midi->queue, error)) {
            // The port asked for now must be there; one that a patch remembers may be gone.
            if (session.numberOf(s) == options.patch.midiModule)
                return fail(error, cli::USAGE_ERROR);
            cli::printError("warning: module " + std::to_string(session.numberOf(s)) + ": " +
                            error);
            error.clear();
            continue;
        }
        std::fprintf(stderr, "norvo: module %zu reads the MIDI port %s\n", session.numberOf(s),
                     input->portName().c_str());
        midi->input = std::move(input);
    }
    // The window may take modules out later: nothing keeps a slot's reference.
    engine::Module* fed = session.modules().front().module;
    host::Rack rack(session.numberedModules());
    if (!host::applyPatchOptions(options.patch, nullptr, session, error) ||
        !rack.setCables(session.playableCables(), error))
        return fail(error, cli::USAGE_ERROR);
    if (!checkSaveApart(options, session, error)) return fail(error, cli::USAGE_ERROR);
    engine::Module* heard = rack.module(options.patch.out);
    // A patch's Audio module is the device: it takes the device's inputs and is played.
    host::chooseDeviceModules(rack.numberedModules(), fed, heard);
    if (!fed) fed = heard;
    if (audio.start(&rack, fed, heard, error) != host::RealtimeAudio::Result::DONE)
        return fail(error, 1);
    int latency = heard->getLatencyFrames();
    std::fprintf(stderr,
                 "norvo: playing on %s at %s Hz, %u frames a buffer, latency %d frames (%s ms)\n",
                 audio.deviceName().c_str(), host::formatNumber(audio.sampleRate()).c_str(),
                 audio.bufferFrames(), latency,
                 host::formatNumber(1000.0 * latency / audio.sampleRate(), 3).c_str());

    host::Autosave autosave(host::autosavePath());
    clock.playStarted = std::chrono::steady_clock::now();
    LiveState live{session, audio, autosave, clock};
    int status = 0;
    if (options.window) {
        host::LiveWindowSettings windowSettings;
        windowSettings.patchPath = options.patchPath;
        windowSettings.stopRequested = [&clock, &audio] {
            return clock.playShouldStop() || audio.deviceLost();
        };
        windowSettings.everyFrame = [&live] { live.autosave.tick(live.session); };
        windowSettings.underruns = [&audio] { return audio.stats().underruns.load(); };
        windowSettings.rack = &rack;
        if (!host::runLiveWindow(session, windowSettings, error)) {
            cli::printError(error);
            status = 1;
        }
    } else {
        runWithoutWindow(live);
    }
    // Playing on when the device has gone would be silence reported as success.
    if (audio.deviceLost()) {
        cli::printError("the audio device " + audio.deviceName() + " stopped the stream");
        status = 1;
    }
    audio.stop();
    engine::setAudioBufferFrames(0);
    autosave.flush(session);
    if (!options.patch.savePatch.empty() &&
        !host::savePatch(session, options.patch.savePatch, error)) {
        cli::printError(error);
        status = 1;
    }
    printSummary(audio, session);
    return status;
}

} // namespace norvo::commands
