// norvo render: runs a script in the module offline and reports what it did.
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "cli.hpp"
#include "commands.hpp"
#include "csv_writer.hpp"
#include "offline_render.hpp"
#include "session.hpp"

namespace norvo::commands {
namespace {

const char* const RENDER_HELP = R"(usage: norvo render FILE [options]

Runs the script FILE in a Scriblet module offline, on an audio thread, as fast as it can,
then prints the display's file row and message and the level of each output.

options:
  --frames N          render N frames
  --seconds S         render S seconds (default 5)
  --rate HZ           sample rate in hertz (default 48000)
  --input N=VOLTS     feed input N (1-6) a constant voltage
  --knob N=VALUE      set knob N (1-6) before the first frame (0 to 1)
  --switch N=0|1      hold switch N (1-6) released or pressed
  --csv FILE          write one row per frame: frame,out1..out6,l1r..l6b,sl1r..sl6b
  -h, --help          show this help
)";

struct RenderOptions {
    std::string file;
    int64_t frames = -1;
    double seconds = 5.0;
    double rate = 48000.0;
    float inputs[6] = {};
    bool inputSet[6] = {};
    float knobs[6] = {};
    bool knobSet[6] = {};
    float switches[6] = {};
    bool switchSet[6] = {};
    std::string csv;
};

bool parseIndexedNumber(cli::ArgumentReader& reader, const std::string& option, float* values,
                        bool* set, std::string& error) {
    std::string text, value;
    int index = 0;
    if (!reader.value(option, text, error) ||
        !cli::parseIndexed(option, text, 6, index, value, error))
        return false;
    double number = 0;
    if (!cli::parseDouble(value, number)) {
        error = option + " " + text + ": \"" + value + "\" is not a number";
        return false;
    }
    values[index] = float(number);
    set[index] = true;
    return true;
}

bool parseRenderOptions(const std::vector<std::string>& args, RenderOptions& o,
                        std::string& error) {
    cli::ArgumentReader reader(args);
    while (!reader.done()) {
        std::string arg = reader.take(), value;
        if (arg == "--frames" || arg == "--seconds" || arg == "--rate") {
            if (!reader.value(arg, value, error)) return false;
            double number = 0;
            int64_t count = 0;
            if (arg == "--frames" ? !cli::parseInt64(value, count) || count < 0
                                  : !cli::parseDouble(value, number) || number <= 0) {
                error = arg + ": \"" + value + "\" is not a valid " +
                        (arg == "--frames" ? "frame count" : "positive number");
                return false;
            }
            if (arg == "--frames")
                o.frames = count;
            else if (arg == "--seconds")
                o.seconds = number;
            else
                o.rate = number;
        } else if (arg == "--input") {
            if (!parseIndexedNumber(reader, arg, o.inputs, o.inputSet, error)) return false;
        } else if (arg == "--knob") {
            if (!parseIndexedNumber(reader, arg, o.knobs, o.knobSet, error)) return false;
        } else if (arg == "--switch") {
            if (!parseIndexedNumber(reader, arg, o.switches, o.switchSet, error)) return false;
        } else if (arg == "--csv") {
            if (!reader.value(arg, o.csv, error)) return false;
        } else if (!arg.empty() && arg[0] == '-') {
            error = "render: unknown option " + arg + " (see norvo render --help)";
            return false;
        } else if (o.file.empty()) {
            o.file = arg;
        } else {
            error = "render: more than one file given (" + o.file + ", " + arg + ")";
            return false;
        }
    }
    if (o.file.empty()) {
        error = "render: no script file given (see norvo render --help)";
        return false;
    }
    if (::access(o.file.c_str(), R_OK) != 0) {
        error = "render: cannot read " + o.file;
        return false;
    }
    return true;
}

void applyControls(const RenderOptions& o, engine::Module* module) {
    for (int i = 0; i < 6; ++i) {
        if (o.knobSet[i]) module->params[i].setValue(o.knobs[i]);
        if (o.switchSet[i]) module->params[6 + i].setValue(o.switches[i]);
        module->inputs[i].setConnected(o.inputSet[i]);
        module->outputs[i].setConnected(true);
    }
}

void printReport(host::ModuleSlot& slot, const host::OfflineRender& render) {
    slot.widget->step();
    for (const std::string& text : host::displayTexts(slot.widget))
        std::printf("%s\n", text.c_str());
    for (int o = 0; o < 6; ++o) {
        double rms = render.frames > 0 ? std::sqrt(render.levels.sumSquares[o] / render.frames) : 0;
        std::printf("out%d: peak %.6g V, rms %.6g V\n", o + 1, double(render.levels.peak[o]), rms);
    }
}

} // namespace

int render(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            std::fputs(RENDER_HELP, stdout);
            return 0;
        }
    RenderOptions options;
    std::string error;
    if (!parseRenderOptions(args, options, error)) {
        cli::printError(error);
        return cli::USAGE_ERROR;
    }
    host::Session session;
    if (!session.loadPlugin("", error)) {
        cli::printError(error);
        return 1;
    }
    host::ModuleSlot* slot = session.openScript(options.file, error);
    if (!slot) {
        cli::printError(error);
        return 1;
    }
    applyControls(options, slot->module);

    host::OfflineRender render;
    render.module = slot->module;
    render.sampleRate = float(options.rate);
    render.frames = options.frames >= 0 ? options.frames
                                        : int64_t(std::llround(options.seconds * options.rate));
    render.feedInputs = [&options](engine::Module* module, int64_t) {
        for (int i = 0; i < 6; ++i)
            if (options.inputSet[i]) module->inputs[i].setVoltage(options.inputs[i]);
    };
    host::CsvWriter csv;
    if (!options.csv.empty()) {
        if (!csv.open(options.csv, error)) {
            cli::printError(error);
            return cli::USAGE_ERROR;
        }
        render.consumeChunk = [&csv](const host::FrameChunk& chunk) { csv.write(chunk); };
    }
    render.run();
    if (!csv.close(error)) {
        cli::printError(error);
        return 1;
    }
    printReport(*slot, render);
    return 0;
}

} // namespace norvo::commands
