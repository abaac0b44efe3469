#include "control_options.hpp"

namespace norvo::host {

const char* const CONTROL_OPTIONS_HELP =
    R"(  --input N=SOURCE    feed input N (1-6): VOLTS, sine:FREQ[:AMP], square:FREQ[:AMP],
                      saw:FREQ[:AMP], noise[:AMP] (AMP in volts, default 5) or a sound
                      file (its first channel at its own rate; full scale is 5 V)
  --knob N=VALUE      set knob N (1-6) before the first frame (0 to 1)
  --switch N=0|1      hold switch N (1-6) released (0) or pressed (1)
  --trust             run a script kept in a patch without asking
)";

namespace {

bool readIndexed(const std::string& option, cli::ArgumentReader& reader, int& index,
                 std::string& value, std::string& error) {
    std::string text;
    return reader.value(option, text, error) &&
           cli::parseIndexed(option, text, 6, index, value, error);
}

bool readIndexedNumber(const std::string& option, cli::ArgumentReader& reader, float* values,
                       bool* set, std::string& error) {
    int index = 0;
    std::string value;
    if (!readIndexed(option, reader, index, value, error)) return false;
    double number = 0;
    if (!cli::parseDouble(value, number)) {
        error = option + " " + std::to_string(index + 1) + "=" + value + ": \"" + value +
                "\" is not a number";
        return false;
    }
    values[index] = float(number);
    set[index] = true;
    return true;
}

} // namespace

bool readControlOption(const std::string& arg, cli::ArgumentReader& reader, ControlOptions& options,
                       std::string& error) {
    if (arg == "--trust") {
        options.trust = true;
    } else if (arg == "--knob") {
        if (readIndexedNumber(arg, reader, options.knobs, options.knobSet, error)) {
            for (int i = 0; i < 6; ++i)
                if (options.knobSet[i] && !(options.knobs[i] >= 0.f && options.knobs[i] <= 1.f)) {
                    error = "--knob " + std::to_string(i + 1) + ": a knob turns from 0 to 1";
                    break;
                }
        }
    } else if (arg == "--switch") {
        if (readIndexedNumber(arg, reader, options.switches, options.switchSet, error)) {
            for (int i = 0; i < 6; ++i)
                if (options.switchSet[i] && options.switches[i] != 0.f &&
                    options.switches[i] != 1.f) {
                    error = "--switch expects N=0 or N=1";
                    break;
                }
        }
    } else if (arg == "--input") {
        int index = 0;
        std::string value, problem;
        if (readIndexed(arg, reader, index, value, error)) {
            if (parseInputSource(value, options.inputs[index], problem))
                options.inputSet[index] = true;
            else
                error = "--input " + std::to_string(index + 1) + ": " + problem;
        }
    } else {
        return false;
    }
    return true;
}

std::vector<cli::NamedFile> soundFileInputs(const ControlOptions& options) {
    std::vector<cli::NamedFile> files;
    for (int i = 0; i < 6; ++i) {
        if (!options.inputSet[i] || options.inputs[i].kind != InputSource::SOUND_FILE) continue;
        files.push_back(
            {"the sound file of --input " + std::to_string(i + 1), options.inputs[i].path});
    }
    return files;
}

void applyControls(const ControlOptions& options, engine::Module* module) {
    for (int i = 0; i < 6; ++i) {
        if (options.knobSet[i]) module->params[i].setValue(options.knobs[i]);
        if (options.switchSet[i]) module->params[6 + i].setValue(options.switches[i]);
        module->inputs[i].setConnected(options.inputSet[i]);
        module->outputs[i].setConnected(true);
    }
}

void fillInputs(ControlOptions& options, int64_t first, int count, double rate, float* rows) {
    for (int i = 0; i < 6; ++i) {
        if (!options.inputSet[i]) continue;
        InputSource& source = options.inputs[i];
        for (int f = 0; f < count; ++f)
            rows[size_t(f) * 6 + size_t(i)] = source.voltageAt(first + f, rate);
    }
}

} // namespace norvo::host
