// norvo screenshot: runs scripts or a patch offline, then draws the panels side by side into a
// PNG.
#include <algorithm>
#include <cstdio>

#include <norvo/host/canvas.hpp>
#include <norvo/host/trust.hpp>

#include "cli.hpp"
#include "commands.hpp"
#include "control_options.hpp"
#include "offline_render.hpp"
#include "open_file.hpp"
#include "patch.hpp"
#include "patch_options.hpp"
#include "rack.hpp"
#include "script_errors.hpp"
#include "session.hpp"

namespace norvo::commands {
namespace {

// The rate at which the panel's frames are rendered.
const double SCREENSHOT_RATE = 48000.0;

const char* const SCREENSHOT_HELP = R"(usage: norvo screenshot FILE... -o IMAGE.png [options]

Runs each FILE (script files, or one patch with its modules and cables) offline on an audio
thread, steps the panels and writes them drawn side by side, module 1 on the left, as a PNG
image.

options:
  -o, --output IMAGE  the PNG file to write (required)
  --frames N          process N frames first (default 48000, one second at 48 kHz)
  --scale S           device pixels per panel pixel (default 2)
)";

// The option list is cut in two: printHelp puts the shared control and patch option texts between
// the first part and this one, so this text has to open with an option line and only then leave
// the list.
const char* const SCREENSHOT_HELP_END = R"(  -h, --help          show this help

A script kept in a patch whose file is missing runs only after consent: --trust, or a yes
to the question asked on a terminal.

Each error that a script raises while it runs (Csound's INIT ERROR and PERF ERROR, a note
deleted for an error) is printed on stderr once, as it comes, and their number at the end.

Exit status: 0 when every module's script ran without an error; 1 when one did not run (no
engine for its extension, a refused option, a failed compile or start, an engine stopped by
failure, a script kept in a patch without consent; the module's message is then also
printed on stderr), when one raised an error while it ran (the image is written in both
cases), or when the image could not be written; 2 for bad arguments or a file that cannot
be read.
)";

// Filled by parseScreenshotOptions. In screenshot() it is declared before the session and the
// render, because the callbacks given to both refer to it instead of copying it.
struct ScreenshotOptions {
    host::PatchOptions patch;
    std::string output;
    int64_t frames = 48000;
    double scale = 2.0;
    host::ControlOptions controls;
};

// Stops at the first bad argument with its message in error. Checks that need the whole command
// line, such as a missing output or an unreadable file, wait until the loop is over, so options
// and files may come in any order.
bool parseScreenshotOptions(const std::vector<std::string>& args, ScreenshotOptions& o,
                            std::string& error) {
    cli::ArgumentReader reader(args);
    while (!reader.done()) {
        std::string arg = reader.take(), value;
        // A true result means only that the argument was one of the shared options; a bad value
        // shows in error, which is why error is tested again inside.
        if (host::readControlOption(arg, reader, o.controls, error) ||
            host::readPatchOption(arg, reader, o.patch, error)) {
            if (error.empty() && !o.patch.midi.empty())
                error = "screenshot: --midi plays in render and run only";
            if (!error.empty()) return false;
        } else if (arg == "-o" || arg == "--output") {
            if (!reader.value(arg, o.output, error)) return false;
        } else if (arg == "--frames") {
            if (!reader.value(arg, value, error)) return false;
            // Zero frames are accepted; only a negative count or text that does not parse is
            // refused.
            if (!cli::parseInt64(value, o.frames) || o.frames < 0) {
                error = "--frames: \"" + value + "\" is not a valid frame count";
                return false;
            }
        } else if (arg == "--scale") {
            if (!reader.value(arg, value, error)) return false;
            // The range leaves out 0 and includes 16. At the default of 2, a panel of 90 by 380
            // pixels takes 180 by 760 in the image.
            if (!cli::parseDouble(value, o.scale) || o.scale <= 0 || o.scale > 16) {
                error = "--scale: \"" + value + "\" is not a scale from 0 to 16";
                return false;
            }
        } else if (!cli::takeFile("screenshot", arg, o.patch.files, error)) {
            return false;
        }
    }
    if (o.patch.files.empty())
        error = "screenshot: no script file given (see norvo screenshot --help)";
    else if (o.output.empty())
        error = "screenshot: no output image given (-o IMAGE.png)";
    // The first complaint wins: testing error before each file keeps a message set above from
    // being replaced, and ends the checks at the first unreadable file.
    for (const std::string& file : o.patch.files)
        if (error.empty() && !cli::readableFile(file, error)) error = "screenshot: " + error;
    if (!error.empty()) return false;
    std::vector<cli::NamedFile> inputs = host::soundFileInputs(o.controls);
    // Walks backwards because each insert goes to the front: for files A and B, B is inserted
    // first and A before it, which leaves A, B and then the sound files.
    for (size_t i = o.patch.files.size(); i-- > 0;)
        inputs.insert(inputs.begin(), {"the file being drawn", o.patch.files[i]});
    // Saving over the patch that is being drawn is allowed when it is the only file given, so its
    // name is left out of the clash check. Only this local copy is cleared; options keep the path,
    // and the save at the end still happens. A script file gets no such exception.
    std::string patch = o.patch.savePatch, detail;
    if (!patch.empty() && o.patch.files.size() == 1 && cli::sameFile(patch, o.patch.files[0]) &&
        host::classifyFile(o.patch.files[0], detail) == host::FileKind::PATCH)
        patch.clear();
    return cli::outputsApart(inputs, {{"-o", o.output}, {"--save-patch", patch}}, error);
}

// Draws every panel of the session side by side, left to right.
bool writePanels(host::Session& session, float scale, const std::string& path, std::string& error) {
    widget::Widget row;
    for (host::ModuleSlot& slot : session.modules()) {
        // The row's width so far is the next panel's left edge. Panels 90 and 120 wide land at 0
        // and 90 and make a row 210 wide, as high as the tallest of them.
        slot.widget->box.pos = math::Vec(row.box.size.x, 0);
        row.box.size.x += slot.widget->box.size.x;
        row.box.size.y = std::max(row.box.size.y, slot.widget->box.size.y);
        row.addChild(slot.widget);
    }
    // The result is held in a variable instead of returned at once, so that the panels are taken
    // back out of the row after a failed write too.
    bool written = host::writeWidgetPng(&row, scale, path, error);
    // The panels stay the session's.
    for (host::ModuleSlot& slot : session.modules())
        row.removeChild(slot.widget);
    return written;
}

} // namespace

// Arguments and the output folder are checked first, then the session is built, rendered, drawn
// and saved in that order. A failed step returns at once, but a script's own failure is only
// noted, so the image still gets written and the exit status tells of it.
int screenshot(const std::vector<std::string>& args) {
    if (cli::wantsHelp(args)) {
        cli::printHelp({SCREENSHOT_HELP, host::CONTROL_OPTIONS_HELP, host::PATCH_OPTIONS_HELP,
                        SCREENSHOT_HELP_END, host::PATCH_EXAMPLE_HELP});
        return 0;
    }
    ScreenshotOptions options;
    std::string error;
    if (!parseScreenshotOptions(args, options, error)) {
        cli::printError(error);
        return cli::USAGE_ERROR;
    }
    // Found out before the frames are run rather than after; a run's failure, not the
    // arguments'.
    if (!cli::folderWritable("-o", options.output, error)) {
        cli::printError(error);
        return 1;
    }
    // Has to be set before the files are opened and the panels stepped, since that is when a
    // patch's script may need consent.
    host::setTrustPatchScripts(options.controls.trust);
    host::Session session;
    if (!session.loadPlugin("", error)) {
        cli::printError(error);
        return 1;
    }
    // Set while the session has no modules yet, so none has to restart at a new rate.
    session.setSampleRate(float(SCREENSHOT_RATE));
    // The controls go to each module before its script starts, so that the script's first
    // period reads them.
    session.setModuleSetUp([&options](size_t number, engine::Module* module) {
        host::applyControls(options.controls, number, module);
    });
    host::OpenResult opened = host::openFiles(session, options.patch.files, error);
    if (opened != host::OpenResult::OPENED) {
        cli::printError(error);
        return opened == host::OpenResult::USAGE_ERROR ? cli::USAGE_ERROR : 1;
    }
    host::Rack rack(session.numberedModules());
    // The order matters: the patch options act on the session first, and playableCables is read
    // only after they succeed, so the rack gets the cables as the options left them.
    if (!host::applyPatchOptions(options.patch, &options.controls, session, error) ||
        !rack.setCables(session.playableCables(), error)) {
        cli::printError(error);
        return cli::USAGE_ERROR;
    }
    const std::vector<engine::Module*>& modules = rack.numberedModules();
    // A script kept in a patch asks for consent on the first panel frame, before it can run.
    session.stepPanels();
    host::OfflineRender render;
    render.rack = &rack;
    render.heard = rack.module(options.patch.out);
    render.frames = options.frames;
    // Worked out before the callback below is used, which reads it back through render on each
    // call.
    render.inputsFed = host::fedInputs(options.controls);
    render.feedInputs = [&options, &render](int64_t first, int count, float* rows) {
        host::fillInputs(options.controls, render.inputsFed, first, count, SCREENSHOT_RATE, rows);
    };
    host::ControlSchedule schedule(options.controls, modules, SCREENSHOT_RATE);
    render.stepControls = [&schedule](int64_t frame) { return schedule.applyUpTo(frame); };
    host::ScriptErrorPrinter errors;
    // Polling during the run prints errors as they come and empties each module's bounded store of
    // texts, so fewer of them are reduced to a bare count.
    render.progress = [&errors, &modules](int64_t) { errors.poll(modules); };
    if (!render.run(error)) {
        cli::printError(error);
        return 1;
    }
    // Takes the errors raised after the last progress call, which would otherwise be missing from
    // the count and the exit status.
    errors.poll(modules);
    // The first step takes the consent answer and the texts, the second shows the lights.
    for (int i = 0; i < 2; ++i)
        for (host::ModuleSlot& s : session.modules())
            s.widget->step();
    if (!writePanels(session, float(options.scale), options.output, error)) {
        cli::printError(error);
        return 1;
    }
    // Comes after the picture, so a failed save gives status 1 but leaves the image written.
    if (!options.patch.savePatch.empty() &&
        !host::savePatch(session, options.patch.savePatch, error)) {
        cli::printError(error);
        return 1;
    }
    // The picture is written, but it does not show the script that was asked for.
    bool failed = cli::reportRefusedConsent();
    for (host::ModuleSlot& s : session.modules()) {
        std::string prefix = session.modules().size() > 1
                                 ? "module " + std::to_string(session.numberOf(s)) + ": "
                                 : std::string();
        // The call stands to the left of the ||, so each module is reported even when an earlier
        // one has failed already; the other way round, the first failure would silence the rest.
        failed = cli::reportFailedToRun(s.module, prefix) || failed;
    }
    if (errors.count() > 0) cli::printError(errors.summary());
    return failed || errors.count() > 0 ? 1 : 0;
}

} // namespace norvo::commands
