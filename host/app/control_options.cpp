/*
 * Reads the control options into ControlOptions and then applies them to a module. Values pass
 * through parseTimedValues, which checks their form and order, and then through the range check in
 * readControl. Time 0 is handled by applyControls and later times by ControlSchedule, so a run
 * with timed steps needs both. Knobs are parameters 0 to 5 and switches 6 to 11, a layout that
 * both of them rely on. fillInputs supplies the input voltages separately, block by block.
 */
#include "control_options.hpp"

#include "numbers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvo::host {

const char* const CONTROL_OPTIONS_HELP =
    R"(  --input N=SOURCE    feed input N (1-6): VOLTS, sine:FREQ[:AMP], square:FREQ[:AMP],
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

// Empty parts are kept: "0,,1" gives "0", "" and "1", and a comma at the end adds an empty last
// part. parseTimedPart can then report them. The result has at least one part, even for empty
// text.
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
    // Without an '@', at is npos and substr takes the whole part.
    std::string value = part.substr(0, at);
    double number = 0;
    // Tested before the number is parsed, so that a stray comma gets its own message and not "is
    // not a number".
    if (part.empty()) {
        problem = "an empty step (two commas, or a comma at an end)";
        return false;
    }
    if (!cli::parseDouble(value, number)) {
        problem = "\"" + value + "\" is not a number";
        return false;
    }
    // The range checks later see the value after rounding to float: 1.00000001 becomes 1 and
    // passes as a knob value.
    out.value = float(number);
    out.seconds = 0;
    // In "0,1@2" the first part may omit its time and gets 0 seconds; in "0,1" the second part is
    // refused.
    if (at == std::string::npos) {
        if (first) return true;
        problem = "\"" + part + "\" needs its time: VALUE@SECONDS";
        return false;
    }
    // Everything after the first '@' is the time, so "1@2@3" fails on "2@3".
    std::string time = part.substr(at + 1);
    if (!cli::parseDouble(time, out.seconds) || out.seconds < 0) {
        problem = "\"" + time + "\" in \"" + part + "\" is not a time in seconds (0 or more)";
        return false;
    }
    return true;
}

bool readIndexed(const std::string& option, cli::ArgumentReader& reader, int& index,
                 std::string& value, std::string& error) {
    std::string text;
    return reader.value(option, text, error) &&
           cli::parseIndexed(option, text, 6, index, value, error);
}

bool isKnobValue(float v) {
    return v >= 0.f && v <= 1.f;
}

// Exact comparison is enough, since float holds 0 and 1 exactly; "1.0" is accepted as well.
bool isSwitchValue(float v) {
    return v == 0.f || v == 1.f;
}

// --knob or --switch: N=VALUE or N=STEPS, each value in the control's range.
bool readControl(const std::string& option, cli::ArgumentReader& reader,
                 std::vector<TimedValue>* controls, std::string& error) {
    int index = 0;
    std::string text, problem;
    if (!readIndexed(option, reader, index, text, error)) return false;
    // index is 0-based, so 1 is added back to show the number as the user typed it.
    const std::string given = option + " " + std::to_string(index + 1) + "=" + text;
    // The steps are collected locally, so a bad list leaves the control's earlier values
    // untouched.
    std::vector<TimedValue> values;
    if (!parseTimedValues(text, values, problem)) {
        error = given + ": " + problem;
        return false;
    }
    bool knob = option == "--knob";
    for (const TimedValue& v : values) {
        if (knob ? isKnobValue(v.value) : isSwitchValue(v.value)) continue;
        error = knob ? "--knob " + std::to_string(index + 1) + ": a knob turns from 0 to 1, not " +
                           formatNumber(v.value)
                     : given + ": --switch expects N=0 or N=1 (or steps of 0 and 1)";
        return false;
    }
    // Giving the option again for the same control replaces its whole list; steps of the two are
    // not merged.
    controls[index] = std::move(values);
    return true;
}

} // namespace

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
        // Strictly later, so "0,1@0" is refused. At most one value can therefore be at time 0, and
        // it must be the first, which is why applyControls looks only at the front.
        if (!values.empty() && !(v.seconds > values.back().seconds)) {
            problem = "the times must increase (\"" + parts[i] + "\" comes after \"" +
                      parts[i - 1] + "\")";
            return false;
        }
        values.push_back(v);
    }
    return true;
}

bool readControlOption(const std::string& arg, cli::ArgumentReader& reader, ControlOptions& options,
                       std::string& error) {
    if (arg == "--trust") {
        options.trust = true;
    } else if (arg == "--knob") {
        // The result can be ignored because readControl fills error whenever it fails. The caller
        // has to look at error, since true only means that the option was recognised.
        readControl(arg, reader, options.knobs, error);
    } else if (arg == "--switch") {
        readControl(arg, reader, options.switches, error);
    } else if (arg == "--input") {
        int index = 0;
        std::string value, problem;
        if (readIndexed(arg, reader, index, value, error)) {
            // The source is written in place, and inputSet marks it as usable only once parsing
            // succeeds.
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
        // The kind is tested as well as inputSet, because a later "--input 1=2" over a sound file
        // changes the kind but leaves the old path behind.
        if (!options.inputSet[i] || options.inputs[i].kind != InputSource::SOUND_FILE) continue;
        files.push_back(
            {"the sound file of --input " + std::to_string(i + 1), options.inputs[i].path});
    }
    return files;
}

void applyControls(const ControlOptions& options, engine::Module* module) {
    for (int i = 0; i < 6; ++i) {
        const std::vector<TimedValue>& knob = options.knobs[i];
        const std::vector<TimedValue>& pressed = options.switches[i];
        // A list that begins later, such as "1@2", sets nothing here: the module keeps its own
        // value until that step comes.
        if (!knob.empty() && knob.front().seconds == 0) module->params[i].setValue(knob[0].value);
        if (!pressed.empty() && pressed.front().seconds == 0)
            module->params[6 + i].setValue(pressed[0].value);
        module->inputs[i].setConnected(options.inputSet[i]);
        module->outputs[i].setConnected(true);
    }
}

// Uses the same test as the ControlSchedule constructor, so it is true exactly when a schedule
// would have steps.
bool hasTimedControls(const ControlOptions& options) {
    for (int i = 0; i < 6; ++i)
        for (const std::vector<TimedValue>* values : {&options.knobs[i], &options.switches[i]})
            for (const TimedValue& v : *values)
                if (v.seconds > 0) return true;
    return false;
}

ControlSchedule::ControlSchedule(const ControlOptions& options, double rate) {
    for (int i = 0; i < 6; ++i) {
        for (int kind = 0; kind < 2; ++kind) {
            const std::vector<TimedValue>& values =
                kind == 0 ? options.knobs[i] : options.switches[i];
            // Values at time 0 are left to applyControls. For switch 3 at 0.5 s and a rate of
            // 48000, kind is 1 and i is 2, which gives frame 24000 and parameter 8.
            for (const TimedValue& v : values)
                if (v.seconds > 0)
                    steps.push_back(
                        {int64_t(std::llround(v.seconds * rate)), kind * 6 + i, v.value});
        }
    }
    // Stable: steps of one control that round to one frame keep their order, the last wins.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.frame < b.frame; });
}

// next keeps its place between calls, so each step is applied once and an earlier frame does not
// undo it. The returned frame tells the caller how far it can run before a parameter changes.
int64_t ControlSchedule::applyUpTo(engine::Module* module, int64_t frame) {
    // A call that comes after several steps applies them all in order, so the latest value stands.
    for (; next < steps.size() && steps[next].frame <= frame; ++next)
        module->params[size_t(steps[next].param)].setValue(steps[next].value);
    return next < steps.size() ? steps[next].frame : std::numeric_limits<int64_t>::max();
}

void fillInputs(ControlOptions& options, int64_t first, int count, double rate, float* rows) {
    for (int i = 0; i < 6; ++i) {
        if (!options.inputSet[i]) continue;
        // A reference, not a copy: voltageAt advances the noise state, which must carry over to
        // the next block or the noise would repeat.
        InputSource& source = options.inputs[i];
        // Input i fills one column of the interleaved rows: input 3 (i = 2) at f = 2 goes to
        // rows[14].
        for (int f = 0; f < count; ++f)
            rows[size_t(f) * 6 + size_t(i)] = source.voltageAt(first + f, rate);
    }
}

} // namespace norvo::host
