// norvo run: the live instrument, with real-time audio and the panel in a window.
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include <norvo/host/trust.hpp>

#include "autosave.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "live_window.hpp"
#include "numbers.hpp"
#include "open_file.hpp"
#include "realtime_audio.hpp"
#include "session.hpp"
#include "stop_signals.hpp"

namespace norvo::commands {
namespace {

const char* const RUN_HELP = R"(usage: norvo run [FILE] [options]

Plays FILE (a script or a patch) live: real-time audio through RtAudio (ALSA, PulseAudio or
JACK) and the panel in a window. The device's first inputs feed inputs 1 to 6 and its
outputs play outputs 1 onward (5 V is full scale). Without FILE the last session's autosave
is reopened. Ctrl+C, SIGTERM or closing the window stop it; at exit it prints
"frames N, underruns U, worst callback P% of budget".

options:
  --audio DEVICE      a device's number or part of its name (--audio list shows them),
                      "jack" for the running JACK server, or "none" for no device
                      (default: the first device found)
  --rate HZ           sample rate in hertz (default 48000)
  --buffer FRAMES     frames per audio callback, 16 to 8192 (default 256)
  --no-window         run without the window
  --seconds S         stop by itself after S seconds
  --trust             run a script kept in a patch without asking
  -h, --help          show this help

In the window: drag a knob up or down to turn it, hold a push switch, right-click for the
panel's menu, drop a file on the panel to load it, Ctrl+S to save the patch.
)";

struct RunOptions {
    std::string file;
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
        if (arg == "--audio") {
            reader.value(arg, o.audio.device, error);
        } else if (arg == "--rate" || arg == "--buffer" || arg == "--seconds") {
            if (reader.value(arg, value, error)) readNumberOption(arg, value, o, error);
        } else if (arg == "--no-window") {
            o.window = false;
        } else if (arg == "--trust") {
            o.trust = true;
        } else {
            cli::takeFile("run", arg, o.file, error);
        }
    }
    return error.empty();
}

int fail(const std::string& error, int status) {
    cli::printError(error);
    return status;
}

// The session's modules: FILE, else the autosave, else one empty module.
int openSession(host::Session& session, RunOptions& o, std::string& error) {
    std::string file = o.file;
    if (file.empty() && ::access(host::autosavePath().c_str(), R_OK) == 0)
        file = host::autosavePath();
    if (file.empty()) return session.addModule(error) ? 0 : 1;
    bool wasPatch = false;
    switch (host::openFile(session, file, error, &wasPatch)) {
    case host::OpenResult::USAGE_ERROR:
        return cli::USAGE_ERROR;
    case host::OpenResult::FAILED:
        return 1;
    case host::OpenResult::OPENED:
        break;
    }
    // Ctrl+S saves over a patch that was opened; a script's patch is asked for.
    if (!o.file.empty() && wasPatch) o.patchPath = host::absolutePath(o.file);
    return 0;
}

struct LiveState {
    host::Session& session;
    host::RealtimeAudio& audio;
    host::Autosave& autosave;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    double seconds;

    bool timeIsUp() const {
        return seconds > 0 &&
               std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(seconds);
    }
};

void runWithoutWindow(LiveState& live) {
    while (!host::stopSignalled() && !live.timeIsUp()) {
        live.session.stepPanels();
        live.autosave.tick(live.session);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void printSummary(const host::RealtimeAudio& audio) {
    const host::AudioStats& stats = audio.stats();
    std::printf("frames %lld, underruns %lld, worst callback %s%% of budget\n",
                (long long)stats.frames.load(), (long long)stats.underruns.load(),
                host::formatNumber(audio.worstCallbackPercent(), 3).c_str());
    std::fflush(stdout);
}

} // namespace

int run(const std::vector<std::string>& args) {
    if (cli::wantsHelp(args)) {
        cli::printHelp({RUN_HELP});
        return 0;
    }
    RunOptions options;
    std::string error;
    if (!parseRunOptions(args, options, error)) return fail(error, cli::USAGE_ERROR);
    if (options.audio.device == "list") {
        std::fputs(host::listAudioDevices().c_str(), stdout);
        return 0;
    }
    if (!options.file.empty() && ::access(options.file.c_str(), R_OK) != 0)
        return fail("cannot read " + options.file, cli::USAGE_ERROR);
    host::installStopSignals();
    host::setTrustPatchScripts(options.trust);
    host::Session session;
    if (!session.loadPlugin("", error)) return fail(error, 1);
    if (int status = openSession(session, options, error)) return fail(error, status);

    host::RealtimeAudio audio;
    host::ModuleSlot& slot = session.modules().front();
    switch (audio.start(slot.module, options.audio, error)) {
    case host::RealtimeAudio::StartResult::NO_SUCH_DEVICE:
        return fail(error, cli::USAGE_ERROR);
    case host::RealtimeAudio::StartResult::FAILED:
        return fail(error, 1);
    case host::RealtimeAudio::StartResult::STARTED:
        break;
    }
    std::fprintf(stderr, "norvo: playing on %s at %s Hz, %u frames a buffer\n",
                 audio.deviceName().c_str(), host::formatNumber(audio.sampleRate()).c_str(),
                 audio.bufferFrames());

    host::Autosave autosave(host::autosavePath());
    LiveState live{session, audio, autosave, std::chrono::steady_clock::now(), options.seconds};
    int status = 0;
    if (options.window) {
        host::LiveWindowSettings windowSettings;
        windowSettings.patchPath = options.patchPath;
        windowSettings.stopRequested = [&live] { return host::stopSignalled() || live.timeIsUp(); };
        windowSettings.everyFrame = [&live] { live.autosave.tick(live.session); };
        windowSettings.underruns = [&audio] { return audio.stats().underruns.load(); };
        if (!host::runLiveWindow(session, windowSettings, error)) {
            cli::printError(error);
            status = 1;
        }
    } else {
        runWithoutWindow(live);
    }
    audio.stop();
    autosave.flush(session);
    printSummary(audio);
    return status;
}

} // namespace norvo::commands
