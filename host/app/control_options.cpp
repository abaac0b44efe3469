/*
 * Reads the --knob, --switch, --input and --trust options into ControlOptions, with one
 * ModuleControls for each module number, and later carries them over to the modules.
 * readControlOption collects them argument by argument; once the modules are made,
 * checkControlModules refuses options for a module or control that is not there. applyControls
 * then sets the values that hold from time 0, and ControlSchedule applies the later steps as the
 * frames go by, so no step is applied by both. fillInputs computes the voltages of the inputs that
 * fedInputs lists. Throughout, a module's params 0 to 5 are its knobs and 6 to 11 its switches.
 */
#include "control_options.hpp"

#include "host_modules.hpp"
#include "numbers.hpp"
#include "patch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvo::host {

const char* const CONTROL_OPTIONS_HELP =
    R"(  --input N=SOURCE    feed input N (1-6) of module 1, or input N of module M with
                      --input M.N=SOURCE (so for --knob and --switch too); SOURCE is
                      VOLTS, sine:FREQ[:AMP], square:FREQ[:AMP],
                      saw:FREQ[:AMP], noise[:AMP] (AMP in volts, default 5) or a sound
                      file (its first channel at its own rate; full scale is 5 V)
  --knob N=VALUE      set knob N (1-6) before the first frame (0 to 1)
  --switch N=0|1      hold switch N (1-6) released (0) or pressed (1)
  --knob N=STEPS, --switch N=STEPS
                      change the knob or switch during the run: STEPS is VALUE@SECONDS,...
                      in time order, each taken at the exact frame of its time; a first
                      VALUE without @SECONDS holds from the start (e.g. --knob 1=0,1@2,
                      or --switch 3=0,1@0.5,0@0.6 for a press from 0.5 s to 0.6 s)
  --trust             run a script kept in a patch without asking
)";

namespace {

// Stands for a frame that no run reaches: the time of a step too late to matter, and the answer
// when no step is left.
const int64_t NEVER = std::numeric_limits<int64_t>::max();

// Empty parts are kept, so "0,,1" gives "0", "" and "1", and parseTimedPart can report the empty
// one. The result has at least one part, even for an empty text.
std::vector<std::string> splitOnCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        size_t comma = text.find(',', begin);
        parts.push_back(text.substr(begin, comma == std::string::npos ? comma : comma - begin));
        if (comma == std::string::npos) return parts;
        begin = comma + 1;
    }
}

// One part: "VALUE" (only as the first part, at time 0) or "VALUE@SECONDS".
bool parseTimedPart(const std::string& part, bool first, TimedValue& out, std::string& problem) {
    size_t at = part.find('@');
    std::string value = part.substr(0, at);
    double number = 0;
    if (part.empty()) {
        problem = "an empty step (two commas, or a comma at an end)";
        return false;
    }
    if (!cli::parseDouble(value, number)) {
        problem = "\"" + value + "\" is not a number";
        return false;
    }
    out.value = float(number);
    out.seconds = 0;
    // Without "@" the part is its value alone, which is allowed only at the start, where the time
    // is 0.
    if (at == std::string::npos) {
        if (first) return true;
        problem = "\"" + part + "\" needs its time: VALUE@SECONDS";
        return false;
    }
    std::string time = part.substr(at + 1);
    if (!cli::parseDouble(time, out.seconds) || out.seconds < 0) {
        problem = "\"" + time + "\" in \"" + part + "\" is not a time in seconds (0 or more)";
        return false;
    }
    return true;
}

// The module that a module's options go to, from its number (1 when none was given): its
// place is made, and the first option to name it is kept.
ModuleControls& controlsOf(ControlOptions& options, size_t module, const std::string& given) {
    // The list only grows, so options read earlier stay. Naming module 3 first also makes places 1
    // and 2, whose empty namedBy tells checkControlModules to pass over them. The returned
    // reference holds only until a later call makes the list grow.
    if (options.modules.size() < module) options.modules.resize(module);
    ModuleControls& controls = options.modules[module - 1];
    if (controls.namedBy.empty()) controls.namedBy = given;
    return controls;
}

// "N=VALUE" or "M.N=VALUE": module (from 1; 1 when not given), index from 0, the value, and
// the jack as the user names it ("2.3" or "3") for messages.
bool readIndexed(const std::string& option, cli::ArgumentReader& reader, size_t& module, int& index,
                 std::string& value, std::string& jack, std::string& error) {
    std::string text;
    if (!reader.value(option, text, error)) return false;
    module = 1;
    // A dot counts as the module's only when it stands before "=". In "1=0.5" the dot belongs to
    // the value, so the module stays 1. "2.3=0.5" gives module 2, and the remaining "3=0.5" gives
    // index 2 and jack "2.3".
    size_t eq = text.find('='), dot = text.find('.');
    if (dot != std::string::npos && dot < eq) {
        int64_t m = 0;
        // The limit also bounds how far controlsOf can make the module list grow.
        if (!cli::parseInt64(text.substr(0, dot), m) || m < 1 || m > int64_t(mostPatchModules())) {
            error = option + " expects N=VALUE or M.N=VALUE with M a module from 1 to " +
                    std::to_string(mostPatchModules()) + ", not \"" + text + "\"";
            return false;
        }
        module = size_t(m);
        text.erase(0, dot + 1);
    }
    if (!cli::parseIndexed(option, text, 6, index, value, error)) return false;
    // dot and eq are still the positions from before the erase, so a module 1 that the user typed
    // shows in the jack as well.
    jack = (module > 1 || dot < eq ? std::to_string(module) + "." : std::string()) +
           std::to_string(index + 1);
    return true;
}

bool isKnobValue(float v) {
    return v >= 0.f && v <= 1.f;
}

bool isSwitchValue(float v) {
    return v == 0.f || v == 1.f;
}

// --knob or --switch: N=VALUE or N=STEPS, each value in the control's range.
bool readControl(const std::string& option, cli::ArgumentReader& reader, ControlOptions& options,
                 std::string& error) {
    int index = 0;
    size_t module = 1;
    std::string text, problem, jack;
    if (!readIndexed(option, reader, module, index, text, jack, error)) return false;
    const std::string given = option + " " + jack + "=" + text;
    std::vector<TimedValue> values;
    if (!parseTimedValues(text, values, problem)) {
        error = given + ": " + problem;
        return false;
    }
    bool knob = option == "--knob";
    for (const TimedValue& v : values) {
        if (knob ? isKnobValue(v.value) : isSwitchValue(v.value)) continue;
        error = knob ? "--knob " + jack + ": a knob turns from 0 to 1, not " + formatNumber(v.value)
                     : given + ": --switch expects N=0 or N=1 (or steps of 0 and 1)";
        return false;
    }
    // Reached only when every value has passed, so a refused option leaves no trace in options. A
    // repeated option for the same control replaces the whole earlier list.
    ModuleControls& controls = controlsOf(options, module, given);
    (knob ? controls.knobs : controls.switches)[index] = std::move(values);
    return true;
}

} // namespace

// "0,1@2" gives the value 0 at 0 seconds and 1 at 2 seconds. On failure values may hold the steps
// read before the bad one.
bool parseTimedValues(const std::string& text, std::vector<TimedValue>& values,
                      std::string& problem) {
    values.clear();
    if (text.empty()) {
        problem = "no value given";
        return false;
    }
    std::vector<std::string> parts = splitOnCommas(text);
    for (size_t i = 0; i < parts.size(); ++i) {
        TimedValue v;
        if (!parseTimedPart(parts[i], i == 0, v, problem)) return false;
        // Times must strictly increase, so "0,1@0" is refused: its first value already holds time
        // 0. It follows that only the first step can be at time 0, which applyControls relies on.
        if (!values.empty() && !(v.seconds > values.back().seconds)) {
            problem = "the times must increase (\"" + parts[i] + "\" comes after \"" +
                      parts[i - 1] + "\")";
            return false;
        }
        values.push_back(v);
    }
    return true;
}

// The result says only whether arg is one of these options. When its value is bad the result is
// still true and error is filled, so the caller has to look at error as well, and it should be
// empty before the call.
bool readControlOption(const std::string& arg, cli::ArgumentReader& reader, ControlOptions& options,
                       std::string& error) {
    if (arg == "--trust") {
        options.trust = true;
    } else if (arg == "--knob" || arg == "--switch") {
        readControl(arg, reader, options, error);
    } else if (arg == "--input") {
        int index = 0;
        size_t module = 1;
        std::string value, problem, jack;
        InputSource source;
        if (readIndexed(arg, reader, module, index, value, jack, error)) {
            // The source is read into a local first and stored only when it is good.
            if (parseInputSource(value, source, problem)) {
                ModuleControls& controls =
                    controlsOf(options, module, arg + " " + jack + "=" + value);
                controls.inputs[index] = source;
                controls.inputSet[index] = true;
            } else {
                error = "--input " + jack + ": " + problem;
            }
        }
    } else {
        return false;
    }
    return true;
}

// Lists the sound files in the form outputsApart takes, with a role that reads well in its
// messages. Module 1's inputs are named without the module number, even if the user typed it.
std::vector<cli::NamedFile> soundFileInputs(const ControlOptions& options) {
    std::vector<cli::NamedFile> files;
    for (size_t m = 0; m < options.modules.size(); ++m) {
        const ModuleControls& c = options.modules[m];
        for (int i = 0; i < 6; ++i) {
            if (!c.inputSet[i] || c.inputs[i].kind != InputSource::SOUND_FILE) continue;
            std::string jack = (m > 0 ? std::to_string(m + 1) + "." : "") + std::to_string(i + 1);
            files.push_back({"the sound file of --input " + jack, c.inputs[i].path});
        }
    }
    return files;
}

bool checkControlModules(const ControlOptions& options,
                         const std::vector<engine::Module*>& numbered, std::string& error) {
    for (size_t m = 0; m < options.modules.size(); ++m) {
        const ModuleControls& c = options.modules[m];
        // This first pass makes sure that each module named by an option exists and was made. The
        // second pass counts on it when it uses numbered[m] with no further check.
        if (c.namedBy.empty() || (m < numbered.size() && numbered[m])) continue;
        error = c.namedBy + ": " +
                (m < numbered.size() ? "module " + std::to_string(m + 1) + " was not made"
                                     : "there is no module " + std::to_string(m + 1) + " (" +
                                           std::to_string(numbered.size()) +
                                           (numbered.size() == 1 ? " module)" : " modules)"));
        return false;
    }
    // The host's own modules have other jacks and controls than a script's.
    for (size_t m = 0; m < options.modules.size(); ++m) {
        const ModuleControls& c = options.modules[m];
        if (c.namedBy.empty()) continue;
        engine::Module* module = numbered[m];
        const std::string prefix = m > 0 ? std::to_string(m + 1) + "." : std::string();
        const std::string named = "module " + std::to_string(m + 1);
        for (size_t i = 0; i < 6; ++i) {
            if (c.inputSet[i] && i >= fedPorts(module).size()) {
                error = "--input " + prefix + std::to_string(i + 1) + ": " + named +
                        " has no input " + std::to_string(i + 1) + " to feed";
                return false;
            }
            if (!c.knobs[i].empty() && i >= module->params.size()) {
                error = "--knob " + prefix + std::to_string(i + 1) + ": " + named +
                        " has no knob " + std::to_string(i + 1);
                return false;
            }
            // A module with 7 params has one switch: for switch 1, 6 + 0 is below 7, and for
            // switch 2, 6 + 1 is not, so it is refused.
            if (!c.switches[i].empty() && 6 + i >= module->params.size()) {
                error = "--switch " + prefix + std::to_string(i + 1) + ": " + named +
                        " has no switch " + std::to_string(i + 1);
                return false;
            }
        }
    }
    return true;
}

void applyControls(const ControlOptions& options, size_t number, engine::Module* module) {
    // Stands in for a module that no option names: its knobs and switches keep their values, and
    // its first six fed ports are marked as not connected.
    static const ModuleControls none;
    const ModuleControls* given = options.of(number);
    const ModuleControls& c = given ? *given : none;
    // A module of the host's own has fewer of some (checkControlModules refuses a control
    // that it lacks).
    const size_t params = module->params.size();
    const std::vector<engine::Port*> fed = fedPorts(module);
    for (size_t i = 0; i < 6; ++i) {
        // Only a first step at time 0 is set here. With --knob 1=1@2 the knob keeps the module's
        // own value until ControlSchedule reaches the step.
        const std::vector<TimedValue>& knob = c.knobs[i];
        const std::vector<TimedValue>& pressed = c.switches[i];
        if (!knob.empty() && knob.front().seconds == 0 && i < params)
            module->params[i].setValue(knob[0].value);
        if (!pressed.empty() && pressed.front().seconds == 0 && 6 + i < params)
            module->params[6 + i].setValue(pressed[0].value);
        if (i < fed.size()) fed[i]->setConnected(c.inputSet[i]);
    }
    for (engine::Port* heard : heardPorts(module))
        heard->setConnected(true);
}

// Uses the same border as ControlSchedule, more than 0 seconds, so when this is false a schedule
// built from the same options has no steps.
bool hasTimedControls(const ControlOptions& options) {
    for (const ModuleControls& c : options.modules)
        for (int i = 0; i < 6; ++i)
            for (const std::vector<TimedValue>* values : {&c.knobs[i], &c.switches[i]})
                for (const TimedValue& v : *values)
                    if (v.seconds > 0) return true;
    return false;
}

// Goes by module, then by input. The position in this list is the column that fillInputs writes,
// so both sides must keep to the same list. Modules count from 1 here and inputs from 0.
std::vector<FedInput> fedInputs(const ControlOptions& options) {
    std::vector<FedInput> fed;
    for (size_t m = 0; m < options.modules.size(); ++m)
        for (int i = 0; i < 6; ++i)
            if (options.modules[m].inputSet[i]) fed.push_back({m + 1, i});
    return fed;
}

// Gathers the steps of all modules into one list in order of frame. The list keeps plain pointers
// to the modules, so they must outlive the schedule.
ControlSchedule::ControlSchedule(const ControlOptions& options,
                                 const std::vector<engine::Module*>& numbered, double rate) {
    for (size_t m = 0; m < options.modules.size() && m < numbered.size(); ++m) {
        if (!numbered[m]) continue;
        const ModuleControls& c = options.modules[m];
        for (int i = 0; i < 6; ++i) {
            for (int kind = 0; kind < 2; ++kind) {
                const std::vector<TimedValue>& values = kind == 0 ? c.knobs[i] : c.switches[i];
                for (const TimedValue& v : values) {
                    // Steps at time 0 are left to applyControls, and a control that the module
                    // lacks is skipped.
                    if (v.seconds <= 0 || size_t(kind * 6 + i) >= numbered[m]->params.size())
                        continue;
                    // A time beyond any render is a step that never comes.
                    double frame = std::round(v.seconds * rate);
                    // At a rate of 48000, 0.5 seconds becomes frame 24000. The bound 9e18 lies
                    // just below the largest int64_t, so the cast cannot overflow.
                    steps.push_back({frame < 9e18 ? int64_t(frame) : NEVER, numbered[m],
                                     kind * 6 + i, v.value});
                }
            }
        }
    }
    // Stable: steps of one control that round to one frame keep their order, the last wins.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.frame < b.frame; });
}

int64_t ControlSchedule::applyUpTo(int64_t frame) {
    for (; next < steps.size() && steps[next].frame <= frame; ++next)
        steps[next].module->params[size_t(steps[next].param)].setValue(steps[next].value);
    return next < steps.size() ? steps[next].frame : NEVER;
}

// rows holds count frames, one after another, each with one voltage for each entry of fed, so it
// needs room for count times fed.size() floats. With two fed inputs, the second input's voltage in
// the third frame is at 2 * 2 + 1 = 5. fed has to come from these same options, because its module
// numbers are used as indexes unchecked.
void fillInputs(ControlOptions& options, const std::vector<FedInput>& fed, int64_t first, int count,
                double rate, float* rows) {
    const size_t width = fed.size();
    for (size_t k = 0; k < width; ++k) {
        // A reference, not a copy: voltageAt works on the stored source itself from one block to
        // the next. It is given the frame counted from the start of the run, first + f, not from
        // the start of the block.
        InputSource& source = options.modules[fed[k].module - 1].inputs[fed[k].input];
        for (int f = 0; f < count; ++f)
            rows[size_t(f) * width + k] = source.voltageAt(first + f, rate);
    }
}

} // namespace norvo::host
