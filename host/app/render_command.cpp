// norvo render: runs scripts or a patch, its modules joined by their cables, offline and
// reports what they did.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <norvo/atomic_file.hpp>
#include <norvo/host/trust.hpp>
#include <norvo/string.hpp>

#include "cli.hpp"
#include "commands.hpp"
#include "control_options.hpp"
#include "csv_writer.hpp"
#include "host_modules.hpp"
#include "midi_file.hpp"
#include "numbers.hpp"
#include "offline_render.hpp"
#include "open_file.hpp"
#include "patch.hpp"
#include "patch_options.hpp"
#include "progress_bar.hpp"
#include "rack.hpp"
#include "script_errors.hpp"
#include "session.hpp"
#include "stop_signals.hpp"
#include "wav_writer.hpp"

namespace norvo::commands {
namespace {

const char* const RENDER_USAGE = R"(usage: norvo render FILE... [options]

Runs each FILE in a Scriblet module offline, on an audio thread, as fast as it can, then
prints each module's display rows (file and message) and the peak and RMS level of each
output of the module heard (--out). FILE is a script file, or one patch file (a JSON object
with its modules in "row" and its cables in "cords"): every module of the patch plays.

options:
  --frames N          render N frames
  --seconds S         render S seconds (default 5)
  --rate HZ           sample rate in hertz (default 48000)
  --midi FILE.mid     play a standard MIDI file through a MIDI module added after the
                      others; its V/oct, gate and velocity feed inputs 1, 2 and 3 of
                      module 1 unless a --cable takes them elsewhere
)";

const char* const RENDER_OUTPUT_HELP =
    R"(  -o FILE.wav         write the six outputs of the module heard as a six-channel
                      32-bit float WAV file (5 V is full scale; RF64 beyond 4 GB, an
                      hour at 48 kHz)
  --csv FILE          write one row per frame of the module heard:
                      frame,out1..out6,l1r..l6b,sl1r..sl6b
  -h, --help          show this help

A script kept in a patch whose file is missing runs only after consent: --trust, or a yes
to the question asked on a terminal (the answer is no without a terminal).

Each error that the script raises while it runs (Csound's INIT ERROR and PERF ERROR, a
note deleted for an error) is printed on stderr once, as it comes, and the report ends
with their number ("script errors: N").

Exit status: 0 when the script ran without an error; 1 when it did not run (no engine for
its extension, a refused option, a failed compile or start, an engine stopped by failure,
a script kept in a patch without consent; the module's message is then also printed on
stderr), when it raised an error while it ran, or when a file could not be written (a file
that a full disk left unfinished is removed); 2 for bad arguments or a file that cannot be
read; 130 when Ctrl+C ended the render early. The files and the report are written in every
case but 2 and a file that could not be written.
)";

struct RenderOptions {
    host::PatchOptions patch;
    int64_t frames = -1;
    double seconds = 5.0;
    double rate = 48000.0;
    host::ControlOptions controls;
    std::string wav;
    std::string csv;
};

bool readCount(const std::string& arg, const std::string& value, RenderOptions& o,
               std::string& error) {
    double number = 0;
    int64_t count = 0;
    bool isFrames = arg == "--frames";
    if (isFrames ? !cli::parseInt64(value, count) || count < 0
                 : !cli::parseDouble(value, number) || number <= 0) {
        error = arg + ": \"" + value + "\" is not a valid " +
                (isFrames ? "frame count" : "positive number");
        return false;
    }
    if (isFrames)
        o.frames = count;
    else if (arg == "--seconds")
        o.seconds = number;
    else if (number < 1000 || number > 768000) {
        error = "--rate: " + value + " Hz is outside 1000 to 768000";
        return false;
    } else
        o.rate = number;
    return true;
}

// The outputs must not destroy what the render reads (the file, the scripts that a patch
// names, sound files), nor each other. Saving the patch over the patch being rendered updates
// it, as Ctrl+S in the window does.
bool checkFilesApart(const RenderOptions& o, host::Session& session, std::string& error) {
    std::vector<cli::NamedFile> inputs = host::soundFileInputs(o.controls);
    for (size_t i = o.patch.files.size(); i-- > 0;)
        inputs.insert(inputs.begin(), {"the file being rendered", o.patch.files[i]});
    for (const cli::NamedFile& script : host::scriptFiles(session))
        inputs.push_back(script);
    if (!o.patch.midi.empty()) inputs.push_back({"the MIDI file", o.patch.midi});
    std::string patch = o.patch.savePatch, detail;
    if (!patch.empty() && o.patch.files.size() == 1 && cli::sameFile(patch, o.patch.files[0]) &&
        host::classifyFile(o.patch.files[0], detail) == host::FileKind::PATCH)
        patch.clear();
    return cli::outputsApart(inputs, {{"-o", o.wav}, {"--csv", o.csv}, {"--save-patch", patch}},
                             error);
}

bool parseRenderOptions(const std::vector<std::string>& args, RenderOptions& o,
                        std::string& error) {
    cli::ArgumentReader reader(args);
    while (!reader.done() && error.empty()) {
        std::string arg = reader.take(), value;
        if (host::readControlOption(arg, reader, o.controls, error)) continue;
        if (host::readPatchOption(arg, reader, o.patch, error)) continue;
        if (arg == "--frames" || arg == "--seconds" || arg == "--rate") {
            if (reader.value(arg, value, error)) readCount(arg, value, o, error);
        } else if (arg == "-o") {
            reader.value(arg, o.wav, error);
        } else if (arg == "--csv") {
            reader.value(arg, o.csv, error);
        } else {
            cli::takeFile("render", arg, o.patch.files, error);
        }
    }
    if (error.empty() && o.patch.files.empty())
        error = "render: no script or patch file given (see norvo render --help)";
    return error.empty();
}

std::string volts(double value) {
    return host::formatNumber(value) + " V";
}

// Each module's display rows ("module N: " before each when there are several), then the
// levels of the module heard.
void printReport(host::Session& session, size_t heard, const host::OfflineRender& render,
                 size_t errors) {
    const bool several = session.modules().size() > 1;
    for (host::ModuleSlot& slot : session.modules()) {
        slot.widget->step();
        std::string prefix =
            several ? "module " + std::to_string(session.numberOf(slot)) + ": " : std::string();
        std::vector<std::string> rows = host::displayTexts(slot.widget);
        // A module of the host's own has no display: its model stands in for it.
        if (rows.empty() && several && slot.module && slot.module->model &&
            slot.module->model->plugin)
            rows.push_back(slot.module->model->plugin->slug + " " + slot.module->model->slug);
        for (std::string text : rows) {
            // One line break ends each row, whether or not the engine's message brought its own.
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            // An empty row is the module's number alone.
            std::string lead =
                text.empty() && several ? prefix.substr(0, prefix.size() - 1) : prefix;
            // The engine's message is the script's own text: shown as text.
            std::printf("%s%s\n", lead.c_str(), norvo::string::printableLines(text).c_str());
        }
    }
    if (several) std::printf("outputs of module %zu:\n", heard);
    const std::vector<engine::Port*> heardJacks = host::heardPorts(render.heard);
    for (int o = 0; o < 6 && size_t(o) < heardJacks.size(); ++o) {
        if (!heardJacks[size_t(o)]->isConnected()) continue;
        // The levels are those of the finite frames; the others are only counted.
        int64_t bad = render.levels.nonFinite[o];
        int64_t frames = render.framesRendered - bad;
        double rms = frames > 0 ? std::sqrt(render.levels.sumSquares[o] / frames) : 0;
        std::string notFinite =
            bad > 0 ? ", " + std::to_string(bad) + (bad == 1 ? " frame" : " frames") + " not finite"
                    : std::string();
        std::printf("out%d: peak %s, rms %s%s\n", o + 1, volts(render.levels.peak[o]).c_str(),
                    volts(rms).c_str(), notFinite.c_str());
    }
    if (errors > 0) std::printf("script errors: %zu (printed on stderr)\n", errors);
}

// The sinks that the rendered frames go to, opened before the run.
struct FrameSinks {
    host::CsvWriter csv;
    host::WavWriter wav;
    bool hasCsv = false;
    bool hasWav = false;

    // False with error and the command's status when either file cannot be opened: a file
    // that cannot be made is a bad argument, one made that cannot be written (a full disk) a
    // file that could not be written. Neither file is then left behind.
    bool open(const RenderOptions& o, int64_t frames, std::string& error, int& status) {
        hasCsv = !o.csv.empty();
        hasWav = !o.wav.empty();
        bool csvOpened = !hasCsv || csv.open(o.csv, error);
        bool opened =
            csvOpened && (!hasWav || wav.open(o.wav, int(std::lround(o.rate)), frames, error));
        if (opened) return true;
        status = csvOpened && wav.made() ? 1 : cli::USAGE_ERROR;
        csv.discard();
        wav.discard();
        return false;
    }
    // False once either file could not take the frames.
    bool write(const host::FrameChunk& chunk) {
        bool ok = !hasCsv || csv.write(chunk);
        return (!hasWav || wav.write(chunk)) && ok;
    }
    // False with error (the reasons of both, where both failed) when either file could not
    // be written whole.
    bool close(std::string& error) {
        std::string csvError, wavError;
        bool csvClosed = csv.close(csvError);
        bool wavClosed = wav.close(wavError);
        error = csvError + (csvClosed || wavClosed ? "" : "; ") + wavError;
        return csvClosed && wavClosed;
    }
};

// The shell's status for a program that a Ctrl+C ended.
const int INTERRUPTED = 130;

int fail(const std::string& error, int status) {
    cli::printError(error);
    return status;
}

} // namespace

int render(const std::vector<std::string>& args) {
    if (cli::wantsHelp(args)) {
        cli::printHelp({RENDER_USAGE, host::CONTROL_OPTIONS_HELP, host::PATCH_OPTIONS_HELP,
                        RENDER_OUTPUT_HELP, host::PATCH_EXAMPLE_HELP});
        return 0;
    }
    RenderOptions options;
    std::string error;
    if (!parseRenderOptions(args, options, error)) return fail(error, cli::USAGE_ERROR);
    host::setTrustPatchScripts(options.controls.trust);
    host::Session session;
    if (!session.loadPlugin("", error)) return fail(error, 1);
    // Scripts start at the render's rate.
    session.setSampleRate(float(options.rate));
    // The controls go to each module before its script starts, so that the script's first
    // period reads them.
    session.setModuleSetUp([&options](size_t number, engine::Module* module) {
        host::applyControls(options.controls, number, module);
    });
    switch (host::openFiles(session, options.patch.files, error)) {
    case host::OpenResult::USAGE_ERROR:
        return fail(error, cli::USAGE_ERROR);
    case host::OpenResult::FAILED:
        return fail(error, 1);
    case host::OpenResult::OPENED:
        break;
    }
    // The MIDI file is read whole before anything plays, and its module comes after the files'.
    std::vector<host::MidiEvent> midiEvents;
    host::MidiModule* midi = nullptr;
    if (!options.patch.midi.empty()) {
        if (!host::readMidiFile(options.patch.midi, options.rate, midiEvents, error))
            return fail(error, cli::USAGE_ERROR);
        host::ModuleSlot* slot = host::addMidiModule(options.patch, session, error);
        if (!slot) return fail(error, 1);
        midi = static_cast<host::MidiModule*>(slot->module);
    }
    if (!host::applyPatchOptions(options.patch, &options.controls, session, error) ||
        !checkFilesApart(options, session, error))
        return fail(error, cli::USAGE_ERROR);
    host::Rack rack(session.numberedModules());
    if (!rack.setCables(session.playableCables(), error)) return fail(error, cli::USAGE_ERROR);
    std::vector<engine::Module*> modules = rack.numberedModules();
    // One panel frame before the first audio frame: a script from a patch asks for consent.
    session.stepPanels();

    host::OfflineRender render;
    render.rack = &rack;
    render.heard = rack.module(options.patch.out);
    render.sampleRate = float(options.rate);
    render.frames = options.frames >= 0 ? options.frames
                                        : int64_t(std::llround(options.seconds * options.rate));
    FrameSinks sinks;
    int status = 0;
    if (!sinks.open(options, render.frames, error, status)) return fail(error, status);
    // Without an --input there is nothing to feed.
    render.inputsFed = host::fedInputs(options.controls);
    if (!render.inputsFed.empty())
        render.feedInputs = [&options, &render](int64_t first, int count, float* rows) {
            host::fillInputs(options.controls, render.inputsFed, first, count, options.rate, rows);
        };
    if (sinks.hasCsv || sinks.hasWav)
        render.consumeChunk = [&sinks](const host::FrameChunk& chunk) {
            return sinks.write(chunk);
        };
    render.captureLights = sinks.hasCsv;
    std::unique_ptr<host::MidiFilePlayer> midiPlayer;
    if (midi) {
        midiPlayer = std::make_unique<host::MidiFilePlayer>(std::move(midiEvents), midi->queue);
        render.beforeFrames = [&midiPlayer](int64_t first, int count) {
            midiPlayer->queueBefore(first + count);
        };
    }
    std::unique_ptr<host::ControlSchedule> schedule;
    if (host::hasTimedControls(options.controls)) {
        schedule = std::make_unique<host::ControlSchedule>(options.controls, modules, options.rate);
        render.stepControls = [&schedule](int64_t frame) { return schedule->applyUpTo(frame); };
    }
    host::ProgressBar bar(render.frames);
    host::ScriptErrorPrinter errors;
    // The bar's line is cleared before an error is printed, and drawn again afterwards.
    errors.beforePrinting = [&bar] { bar.finish(); };
    render.progress = [&bar, &errors, &modules](int64_t done) {
        errors.poll(modules);
        bar.update(done);
    };
    // Ctrl+C or SIGTERM end a long render early but keep what it made: the files are closed
    // whole and the report covers the frames rendered. Installed after the consent question,
    // which a Ctrl+C still ends.
    host::installStopSignals();
    render.shouldStop = host::stopSignalled;
    if (!render.run(error)) return fail(error, 1);
    bar.finish();
    errors.poll(modules);
    if (!sinks.close(error)) return fail(error, 1);
    if (!options.patch.savePatch.empty() &&
        !host::savePatch(session, options.patch.savePatch, error))
        return fail(error, 1);
    printReport(session, options.patch.out, render, errors.count());
    // Silence from a script that never ran is no render.
    bool refused = cli::reportRefusedConsent();
    bool failed = false;
    for (host::ModuleSlot& slot : session.modules()) {
        std::string prefix = session.modules().size() > 1
                                 ? "module " + std::to_string(session.numberOf(slot)) + ": "
                                 : std::string();
        failed = cli::reportFailedToRun(slot.module, prefix) || failed;
    }
    if (errors.count() > 0) cli::printError(errors.summary());
    if (render.framesRendered < render.frames) {
        cli::printError("stopped after " + std::to_string(render.framesRendered) + " of " +
                        std::to_string(render.frames) + " frames");
        return INTERRUPTED;
    }
    return refused || failed || errors.count() > 0 ? 1 : 0;
}

} // namespace norvo::commands
