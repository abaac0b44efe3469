// Every script in the examples folder, rendered by the norvo program with inputs that work it
// and checked for what its opening comment promises: a pitch, an attenuation, a count of
// gates, the shape of an envelope. Each example is a case of its own, so ctest runs them side
// by side; a script that does not compile or stops fails its case with Csound's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "program_process.hpp"
#include "temp_files.hpp"

using namespace program_test;

namespace {

constexpr double RATE = 48000.0;
constexpr double NOT_MEASURED = std::numeric_limits<double>::quiet_NaN();
const std::string EXAMPLES = SCRIBLET_SOURCE_DIR "/examples/";

using Column = std::vector<double>;

// The frames of a render's CSV, column by header name; a missing column is empty.
struct Frames {
    std::map<std::string, Column> columns;

    Frames() = default;
    explicit Frames(const std::string& csv) : columns(testfiles::csvColumns(csv)) {}
    const Column& operator[](const std::string& name) const {
        static const Column none;
        auto found = columns.find(name);
        return found == columns.end() ? none : found->second;
    }
};

// The frames of a column from one time to another, in seconds, clipped to what it holds.
struct Span {
    const Column& values;
    size_t first, last;
    Span(const Column& column, double from, double to)
        : values(column), first(std::min(column.size(), size_t(std::max(0.0, from) * RATE))),
          last(std::min(column.size(), size_t(std::max(0.0, to) * RATE))) {}
    bool empty() const { return first >= last; }
};

double valueAt(const Column& column, double seconds) {
    size_t frame = size_t(seconds * RATE);
    return frame < column.size() ? column[frame] : NOT_MEASURED;
}

double mean(const Span& span) {
    if (span.empty()) return NOT_MEASURED;
    double sum = 0;
    for (size_t i = span.first; i < span.last; ++i)
        sum += span.values[i];
    return sum / double(span.last - span.first);
}

double rms(const Span& span) {
    if (span.empty()) return NOT_MEASURED;
    double sum = 0;
    for (size_t i = span.first; i < span.last; ++i)
        sum += span.values[i] * span.values[i];
    return std::sqrt(sum / double(span.last - span.first));
}

double peak(const Span& span) {
    if (span.empty()) return NOT_MEASURED;
    double highest = 0;
    for (size_t i = span.first; i < span.last; ++i)
        highest = std::max(highest, std::abs(span.values[i]));
    return highest;
}

// The times where the span rises through its mean, to a fraction of a frame.
std::vector<double> upwardCrossings(const Span& span) {
    std::vector<double> times;
    double middle = mean(span);
    for (size_t i = span.first + 1; i < span.last; ++i) {
        double before = span.values[i - 1] - middle, after = span.values[i] - middle;
        if (before < 0 && after >= 0)
            times.push_back((double(i - 1) - before / (after - before)) / RATE);
    }
    return times;
}

// The span's frequency from its crossings of its mean, in hertz.
double frequency(const Span& span) {
    std::vector<double> times = upwardCrossings(span);
    if (times.size() < 2) return NOT_MEASURED;
    return double(times.size() - 1) / (times.back() - times.front());
}

// The loudest frequency in the span from low to high hertz, in steps of step hertz: for
// sounds whose crossings of the middle do not tell their pitch, such as a cloud of grains.
double loudestFrequency(const Span& span, double low, double high, double step) {
    double loudest = NOT_MEASURED, most = 0;
    for (double hertz = low; hertz <= high; hertz += step) {
        double re = 0, im = 0;
        for (size_t i = span.first; i < span.last; ++i) {
            double phase = 2 * M_PI * hertz * double(i) / RATE;
            re += span.values[i] * std::cos(phase);
            im += span.values[i] * std::sin(phase);
        }
        if (re * re + im * im > most) {
            most = re * re + im * im;
            loudest = hertz;
        }
    }
    return loudest;
}

// The widest spread of the span's cycle lengths over their mean: 0 for a steady pitch.
double periodSpread(const Span& span) {
    std::vector<double> times = upwardCrossings(span);
    if (times.size() < 3) return NOT_MEASURED;
    std::vector<double> periods;
    for (size_t i = 1; i < times.size(); ++i)
        periods.push_back(times[i] - times[i - 1]);
    auto [shortest, longest] = std::minmax_element(periods.begin(), periods.end());
    return (*longest - *shortest) / ((times.back() - times.front()) / double(periods.size()));
}

// The times at which the column rises through threshold volts (a gate starting); a column
// that starts high counts as rising at its first frame.
std::vector<double> gateStarts(const Column& column, double from = 0, double to = 1e9,
                               double threshold = 5) {
    std::vector<double> times;
    double before = 0;
    for (size_t i = 0; i < column.size(); ++i) {
        double t = double(i) / RATE;
        if (before < threshold && column[i] >= threshold && t >= from && t < to) times.push_back(t);
        before = column[i];
    }
    return times;
}

// How long the gate that starts first after from stays at or above threshold, in seconds.
double gateLength(const Column& column, double from, double threshold = 5) {
    std::vector<double> starts = gateStarts(column, from, 1e9, threshold);
    if (starts.empty()) return NOT_MEASURED;
    size_t i = size_t(std::lround(starts.front() * RATE));
    while (i < column.size() && column[i] >= threshold)
        ++i;
    return double(i) / RATE - starts.front();
}

// The span's values in the order they come, each run of equal values once.
std::vector<double> levels(const Span& span) {
    std::vector<double> seen;
    for (size_t i = span.first; i < span.last; ++i)
        if (seen.empty() || std::abs(span.values[i] - seen.back()) > 1e-6)
            seen.push_back(span.values[i]);
    return seen;
}

// The correlation of each frame with the next: near 0 for white noise, near 1 for a rumble.
double nextFrameCorrelation(const Span& span) {
    double middle = mean(span), together = 0, alone = 0;
    for (size_t i = span.first; i + 1 < span.last; ++i) {
        together += (span.values[i] - middle) * (span.values[i + 1] - middle);
        alone += (span.values[i] - middle) * (span.values[i] - middle);
    }
    return alone > 0 ? together / alone : NOT_MEASURED;
}

// The knob position that gives value on a knob spread evenly on a log scale from low to high.
double logKnob(double value, double low, double high) {
    return std::log(value / low) / std::log(high / low);
}

// The host's square test signal, as render's --input square:FREQ:AMP makes it.
double square(double t, double hertz, double volts = 5) {
    double cycles = t * hertz;
    return cycles - std::floor(cycles) < 0.5 ? volts : -volts;
}

// The options of a render, built a control at a time.
struct Options {
    std::vector<std::string> args;
    Options& input(int n, const std::string& source) { return add("--input", n, source); }
    Options& input(int n, double volts) { return add("--input", n, number(volts)); }
    Options& knob(int n, double value) { return add("--knob", n, number(value)); }
    // Knob n turned to each value at its time in seconds, the first held from the start.
    Options& turn(int n, const std::vector<std::pair<double, double>>& valuesAt) {
        std::string steps;
        for (const auto& [value, seconds] : valuesAt)
            steps += (steps.empty() ? "" : ",") + number(value) +
                     (steps.empty() ? "" : "@" + number(seconds));
        return add("--knob", n, steps);
    }
    // Switch n held from the start.
    Options& press(int n) { return add("--switch", n, "1"); }
    // Switch n pressed at from seconds and let go at to.
    Options& press(int n, double from, double to) {
        return add("--switch", n, "0,1@" + number(from) + ",0@" + number(to));
    }
    // Switch n pressed at each of the times, for 50 ms each.
    Options& presses(int n, std::initializer_list<double> times) {
        std::string steps = "0";
        for (double t : times)
            steps += ",1@" + number(t) + ",0@" + number(t + 0.05);
        return add("--switch", n, steps);
    }

private:
    static std::string number(double value) {
        std::ostringstream text;
        text.precision(9);
        text << value;
        return text.str();
    }
    Options& add(const char* option, int n, const std::string& value) {
        args.push_back(option);
        args.push_back(std::to_string(n) + "=" + value);
        return *this;
    }
};

// The summary that a script's first prints shows on the display, without its newline.
std::string printedSummary(const std::string& script) {
    size_t at = script.find("prints \"");
    if (at == std::string::npos) return "";
    at += 8;
    size_t end = script.find('"', at);
    std::string text = script.substr(at, end - at);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\\n") == 0)
        text.resize(text.size() - 2);
    return text;
}

struct Rendered {
    ProgramResult program;
    Frames frames;
};

// Why a render did not run, in the words of the module and of Csound; empty when it ran.
std::string failureOf(const std::string& name, const ProgramResult& program) {
    if (program.status == 0 && !program.timedOut) return "";
    return name + " did not run (exit status " + std::to_string(program.status) +
           (program.timedOut ? ", timed out" : "") + "):\n" + program.err;
}

// One example and a folder for its renders and their input files.
class ExampleRun {
public:
    explicit ExampleRun(const std::string& name)
        : name_(name), path_(EXAMPLES + name + ".csd"), script_(readFile(path_)) {}

    // Renders the example for seconds with options; a failed run fails the case with the
    // module's message, and a display that does not show the script's summary fails it too.
    Frames render(const Options& options, double seconds = 2) {
        Rendered rendered = renderScript(path_, options, seconds);
        std::string failure = failureOf(name_ + ".csd", rendered.program);
        if (!failure.empty()) {
            ADD_FAILURE() << failure;
            return Frames();
        }
        std::vector<std::string> rows = lines(rendered.program.out);
        EXPECT_GE(rows.size(), 2u) << rendered.program.out;
        if (rows.size() >= 2) {
            EXPECT_EQ(rows[1], printedSummary(script_)) << "the display's message";
        }
        return std::move(rendered.frames);
    }

    Rendered renderScript(const std::string& path, const Options& options, double seconds) {
        std::string csv = dir_.file("frames.csv");
        std::vector<std::string> args{"render", path, "--seconds", std::to_string(seconds),
                                      "--csv",  csv};
        args.insert(args.end(), options.args.begin(), options.args.end());
        Rendered rendered;
        rendered.program = runProgram(NORVO_PROGRAM, args, norvoEnvironment(dir_));
        rendered.frames = Frames(readFile(csv));
        return rendered;
    }

    // A sound file for an input: volts(t) for seconds, as 32-bit floats over a 5 V full scale.
    std::string wave(const std::string& name, double seconds,
                     const std::function<double(double)>& volts) {
        std::vector<float> samples(size_t(seconds * RATE));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(volts(double(i) / RATE) / 5.0);
        return dir_.write(name + ".wav", testfiles::monoWav(samples));
    }
    // A gate of volts from start to end seconds, 0 V elsewhere.
    std::string gate(const std::string& name, double start, double end, double volts = 10) {
        return wave(name, 2.5, [=](double t) { return t >= start && t < end ? volts : 0.0; });
    }

    // Renders from now on run in the host's process (true) or in one of their own (false, as
    // by default).
    void runInHostProcess(bool inHost) {
        std::string user = dir_.file("user");
        if (::mkdir(user.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << user;
        dir_.write("user/Ostrel-Scriblet.json", std::string("{\"runScriptsInOwnProcess\": ") +
                                                    (inHost ? "false" : "true") + "}");
    }

    const TempDir& dir() const { return dir_; }

private:
    std::string name_, path_, script_;
    TempDir dir_;
};

// ---- Sources -------------------------------------------------------------------------------

void checkWaveOscillator(ExampleRun& run) {
    // The pitch follows input 1 at 1 V per octave and knob 1's transposition; the waveform knob
    // turns a sine (rms 0.71 of its peak) into a triangle (0.58) and a square (above 0.8).
    struct Row {
        double volts, tune, wave, hertz, lowRatio, highRatio;
    } rows[] = {
        {0, 0.5, 0, 261.63, 0.70, 0.72},
        {1, 0.5, 0, 2 * 261.63, 0.70, 0.72},
        {-1, 0.5, 1.0 / 3, 261.63 / 2, 0.56, 0.6},
        {0, 1, 1, 4 * 261.63, 0.8, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("input 1 at " + std::to_string(row.volts) + " V, knob 2 at " +
                     std::to_string(row.wave));
        Frames f = run.render(
            Options().input(1, row.volts).knob(1, row.tune).knob(2, row.wave).knob(3, 1), 1);
        Span out(f["out1"], 0.1, 1);
        EXPECT_NEAR(frequency(out), row.hertz, row.hertz * 0.0003);
        EXPECT_NEAR(peak(out), 5, 0.05);
        double ratio = rms(out) / peak(out);
        EXPECT_TRUE(ratio > row.lowRatio && ratio < row.highRatio) << "rms over peak " << ratio;
        EXPECT_NEAR(frequency(Span(f["out2"], 0.1, 1)), row.hertz / 2, row.hertz * 0.0003);
    }
    // Knob 2 swept in 24 steps of 0.1 s: between two neighbouring shapes (every eighth step)
    // the blend is within 3 dB of their levels, never a dip where their fundamentals cancel.
    std::vector<std::pair<double, double>> steps;
    for (int k = 0; k <= 24; ++k)
        steps.push_back({k / 24.0, k * 0.1});
    Frames f = run.render(Options().knob(1, 0.5).knob(3, 1).turn(2, steps), 2.5);
    std::vector<double> level;
    for (int k = 0; k <= 24; ++k)
        level.push_back(20 * std::log10(rms(Span(f["out1"], k * 0.1 + 0.03, k * 0.1 + 0.1))));
    for (int k = 0; k <= 24; ++k) {
        double before = level[size_t(k / 8 * 8)],
               after = level[size_t(std::min(24, k / 8 * 8 + 8))];
        EXPECT_GT(level[size_t(k)], std::min(before, after) - 3) << "knob 2 at " << k << "/24";
        EXPECT_LT(level[size_t(k)], std::max(before, after) + 3) << "knob 2 at " << k << "/24";
    }
}

void checkTunedOscillator(ExampleRun& run) {
    // 55 Hz with knob 1 down and fine tune in the middle, five octaves up with it up; input 1
    // adds octaves. Sine, saw and square all peak at the level's 5 V, none above.
    struct Row {
        double coarse, volts;
    } rows[] = {{0, 0}, {0, 1}, {1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE("knob 1 at " + std::to_string(row.coarse) + ", input 1 at " +
                     std::to_string(row.volts) + " V");
        Frames f = run.render(
            Options().input(1, row.volts).knob(1, row.coarse).knob(2, 0.5).knob(3, 1), 1);
        double octaves = row.coarse * 5 + row.volts, hertz = 55 * std::pow(2, octaves);
        EXPECT_NEAR(frequency(Span(f["out1"], 0.1, 1)), hertz, hertz * 0.003);
        EXPECT_NEAR(frequency(Span(f["out2"], 0.1, 1)), hertz, hertz * 0.003);
        EXPECT_NEAR(mean(Span(f["out4"], 0.1, 1)), octaves, 0.01);
        for (const char* out : {"out1", "out2", "out3"}) {
            double highest = peak(Span(f[out], 0.1, 1));
            EXPECT_TRUE(highest > 4.5 && highest <= 5) << out << " peaks at " << highest << " V";
        }
    }
}

void checkTemplate(ExampleRun& run) {
    // A 220 Hz sine at knob 1 a quarter up, with input 1's 2 V added.
    Frames f = run.render(Options().input(1, 2).knob(1, 0.25), 1);
    Span out(f["out1"], 0.1, 1);
    EXPECT_NEAR(frequency(out), 220, 0.5);
    EXPECT_NEAR(mean(out), 2, 0.05);
    EXPECT_NEAR(valueAt(f["l1g"], 0.5), 0.25, 1e-6);
}

void checkNoiseSource(ExampleRun& run) {
    // White, pink and brown: each frame less like the next the whiter the noise.
    Frames f = run.render(Options().knob(1, 1).knob(2, 0.5));
    double white = nextFrameCorrelation(Span(f["out1"], 0.1, 2));
    double pink = nextFrameCorrelation(Span(f["out2"], 0.1, 2));
    double brown = nextFrameCorrelation(Span(f["out3"], 0.1, 2));
    EXPECT_LT(std::abs(white), 0.05);
    EXPECT_TRUE(pink > 0.5 && pink < 0.95) << pink;
    EXPECT_GT(brown, 0.98);
    // Each peaks at knob 1's 5 V: white noise spread evenly up to it, pink and brown near it.
    for (const char* out : {"out1", "out2", "out3"}) {
        EXPECT_GT(rms(Span(f[out], 0.1, 2)), 0.5) << out;
        EXPECT_LE(peak(Span(f[out], 0, 2)), 5.0) << out;
        EXPECT_GT(peak(Span(f[out], 0, 2)), 4) << out;
    }
    EXPECT_GT(peak(Span(f["out1"], 0, 2)), 4.99);
    EXPECT_NEAR(rms(Span(f["out1"], 0.1, 2)), 5 / std::sqrt(3.0), 0.05);
    EXPECT_LT(std::abs(mean(Span(f["out1"], 0.1, 2))), 0.05);
    // The random voltage takes a new value about 3.2 times a second (knob 2 in the middle).
    std::vector<double> steps = levels(Span(f["out4"], 0.1, 2));
    EXPECT_TRUE(steps.size() >= 4 && steps.size() <= 9) << steps.size() << " values";
    EXPECT_LE(peak(Span(f["out4"], 0, 2)), 5.0);
}

void checkSamplePlayer(ExampleRun& run) {
    // Silent until the trigger at 0.3 s; a note of 1.37 s at its own pitch, half as long and
    // an octave up at 1 V.
    std::string trigger = run.gate("trigger", 0.3, 0.35);
    double hertz[2] = {};
    for (int volts : {0, 1}) {
        SCOPED_TRACE("input 2 at " + std::to_string(volts) + " V");
        Frames f = run.render(Options().input(1, trigger).input(2, volts).knob(1, 0.5).knob(2, 1));
        EXPECT_LT(peak(Span(f["out1"], 0, 0.29)), 1e-6);
        EXPECT_GT(rms(Span(f["out1"], 0.31, 0.6)), 0.5);
        double length = 65536 / RATE / std::pow(2, volts);
        EXPECT_NEAR(gateLength(f["out2"], 0.29), length, 0.005);
        EXPECT_LT(peak(Span(f["out1"], 0.32 + length, 2)), 1e-6);
        // The same stretch of the sample, which passes in half the time an octave up.
        hertz[volts] = frequency(Span(f["out1"], 0.31, 0.31 + 0.4 / std::pow(2, volts)));
    }
    EXPECT_NEAR(hertz[1] / hertz[0], 2, 0.02);
}

// ---- Shapers -------------------------------------------------------------------------------

void checkLowpassFilter(ExampleRun& run) {
    // The cutoff sits at 640 Hz with knob 1 in the middle: two octaves below it a sine passes
    // the low-pass and loses 20 dB in the high-pass; two octaves above, the low-pass takes
    // it down by more than 40 dB. 4 V on input 2 moves the cutoff four octaves up.
    struct Row {
        double hertz, cv, lowpassFrom, lowpassTo, highpassFrom, highpassTo; // dB
    } rows[] = {
        {160, 0, -3, 0.1, -60, -20},
        {2560, 0, -90, -40, -3, 0.1},
        {2560, 4, -3, 0.1, -60, -20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.hertz) + " Hz, input 2 at " + std::to_string(row.cv) +
                     " V");
        Frames f = run.render(Options()
                                  .input(1, "sine:" + std::to_string(row.hertz))
                                  .input(2, row.cv)
                                  .knob(1, 0.5)
                                  .knob(2, 0),
                              1);
        double input = 5 / std::sqrt(2.0);
        double lowpass = 20 * std::log10(rms(Span(f["out1"], 0.3, 1)) / input);
        double highpass = 20 * std::log10(rms(Span(f["out2"], 0.3, 1)) / input);
        EXPECT_TRUE(lowpass > row.lowpassFrom && lowpass < row.lowpassTo)
            << "low-pass " << lowpass << " dB";
        EXPECT_TRUE(highpass > row.highpassFrom && highpass < row.highpassTo)
            << "high-pass " << highpass << " dB";
    }
}

void checkVca(ExampleRun& run) {
    // The gain is input 2 over 10 V; with the taper, half way is an eighth.
    struct Row {
        double cv, taper, gain;
    } rows[] = {{0, 0, 0}, {5, 0, 0.5}, {10, 0, 1}, {5, 1, 0.125}};
    for (const Row& row : rows) {
        SCOPED_TRACE("input 2 at " + std::to_string(row.cv) + " V, knob 2 at " +
                     std::to_string(row.taper));
        Frames f = run.render(
            Options().input(1, "sine:100:4").input(2, row.cv).knob(1, 0).knob(2, row.taper), 0.5);
        EXPECT_NEAR(peak(Span(f["out1"], 0.1, 0.5)), 4 * row.gain, 0.01);
        EXPECT_NEAR(mean(Span(f["out2"], 0.1, 0.5)), 10 * row.gain, 0.01);
    }
}

void checkWavefolder(ExampleRun& run) {
    // With no drive a 5 V sine passes as it is; at full drive it folds back again and again,
    // crossing the middle at least four times as often, and never leaves ±5 V.
    Frames clean = run.render(Options().input(1, "sine:100").knob(1, 0).knob(2, 0.5), 0.5);
    EXPECT_NEAR(rms(Span(clean["out1"], 0.1, 0.5)), 5 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(frequency(Span(clean["out1"], 0.1, 0.5)), 100, 0.5);
    Frames folded = run.render(Options().input(1, "sine:100").knob(1, 1).knob(2, 0.5), 0.5);
    for (const char* out : {"out1", "out2"}) {
        Span span(folded[out], 0.1, 0.5);
        EXPECT_LE(peak(span), 5.0001) << out;
        EXPECT_GT(frequency(span), 400) << out;
    }
}

// ---- Modulation ----------------------------------------------------------------------------

void checkAdsrEnvelope(ExampleRun& run) {
    // A gate from 0.1 s to 1 s, on input 1 or from switch 1, with attack 0.1 s, decay 0.2 s,
    // sustain 5 V and release 0.3 s.
    Options options = Options()
                          .knob(1, logKnob(0.1, 0.001, 2))
                          .knob(2, logKnob(0.2, 0.001, 2))
                          .knob(3, 0.5)
                          .knob(4, logKnob(0.3, 0.001, 2));
    struct Point {
        double seconds, volts;
    } shape[] = {{0.05, 0}, {0.15, 5}, {0.2, 10},   {0.3, 7.5},
                 {0.4, 5},  {0.9, 5},  {1.15, 2.5}, {1.5, 0}};
    std::pair<const char*, Options> gates[] = {
        {"gate on input 1", Options(options).input(1, run.gate("gate", 0.1, 1.0))},
        {"switch 1 pressed", Options(options).press(1, 0.1, 1.0)},
    };
    for (const auto& [gate, these] : gates) {
        SCOPED_TRACE(gate);
        Frames f = run.render(these);
        for (const Point& point : shape)
            EXPECT_NEAR(valueAt(f["out1"], point.seconds), point.volts, 0.25)
                << "at " << point.seconds << " s";
        EXPECT_NEAR(valueAt(f["out2"], 0.5), 5, 0.25);
        std::vector<double> tops = gateStarts(f["out3"]);
        ASSERT_EQ(tops.size(), 1u);
        EXPECT_NEAR(tops[0], 0.2, 0.005);
    }
    // A new gate in the release climbs from where the envelope is, not from 0 V.
    Frames again =
        run.render(Options(options).input(1, run.gate("gate", 0.1, 1.0)).press(1, 1.1, 1.5));
    EXPECT_NEAR(valueAt(again["out1"], 1.1), 10.0 / 3, 0.25);
    EXPECT_NEAR(valueAt(again["out1"], 1.15), 10.0 / 3 + 5, 0.25);
}

void checkSwitchEnvelope(ExampleRun& run) {
    // Switch 1 pressed at 0.2 s fires a 0.1 s attack and a 0.5 s decay.
    Frames f = run.render(Options()
                              .press(1, 0.2, 0.25)
                              .knob(1, logKnob(0.1, 0.001, 2))
                              .knob(2, logKnob(0.5, 0.01, 5))
                              .knob(3, 0.5),
                          1);
    struct Point {
        double seconds, volts;
    } shape[] = {{0.15, 0}, {0.25, 5}, {0.3, 10}, {0.55, 5}, {0.9, 0}};
    for (const Point& point : shape)
        EXPECT_NEAR(valueAt(f["out1"], point.seconds), point.volts, 0.25)
            << "at " << point.seconds << " s";
    EXPECT_EQ(gateStarts(f["out3"]).size(), 1u);
    EXPECT_LT(peak(Span(f["out2"], 0, 0.19)), 1e-6);
    EXPECT_GT(rms(Span(f["out2"], 0.25, 0.5)), 0.5);
    double loudest = peak(Span(f["out2"], 0, 1));
    EXPECT_TRUE(loudest > 4.5 && loudest <= 5) << "the tone peaks at " << loudest << " V";
}

void checkSyncedLfo(ExampleRun& run) {
    // At 1 Hz on its own, a sine of ±5 V with a trigger at each new cycle.
    double oneHertz = logKnob(1, 0.05, 50);
    Frames free = run.render(Options().knob(1, oneHertz).knob(2, 0));
    EXPECT_NEAR(frequency(Span(free["out1"], 0.1, 2)), 1, 0.02);
    EXPECT_NEAR(peak(Span(free["out1"], 0, 2)), 5, 0.01);
    EXPECT_NEAR(mean(Span(free["out2"], 0, 1)) - mean(Span(free["out1"], 0, 1)), 5, 0.01);
    std::vector<double> cycles = gateStarts(free["out3"], 0.1, 1.9);
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_NEAR(cycles[0], 1, 0.002);
    // A 5 Hz clock on input 1 restarts it every 0.2 s: the output repeats with that period.
    Frames synced = run.render(Options().input(1, "square:5").knob(1, oneHertz).knob(2, 0));
    const Column& out = synced["out1"];
    ASSERT_GE(out.size(), size_t(1.9 * RATE));
    double largest = 0;
    for (size_t i = size_t(0.3 * RATE); i < size_t(1.7 * RATE); ++i)
        largest = std::max(largest, std::abs(out[i] - out[i + size_t(0.2 * RATE)]));
    EXPECT_LT(largest, 0.01) << "the LFO does not repeat with the clock";
    EXPECT_EQ(gateStarts(synced["out3"]).size(), 10u);
    // The square shape is at ±5 V but for its three jumps after 0.1 s, each joined over a
    // period of 32 frames.
    Frames squared = run.render(Options().knob(1, oneHertz).knob(2, 1));
    Span span(squared["out1"], 0.1, 2);
    size_t between = 0;
    for (size_t i = span.first; i < span.last; ++i)
        if (std::abs(std::abs(span.values[i]) - 5) > 1e-4) ++between;
    EXPECT_LE(between, 3 * 32u);
}

void checkLfoBank(ExampleRun& run) {
    // Every knob at 2 Hz: five shapes at that rate; switch 1 holds the sine where it is.
    Options options;
    for (int n = 1; n <= 6; ++n)
        options.knob(n, logKnob(2, 0.02, 20));
    Frames f = run.render(options);
    for (const char* out : {"out1", "out2", "out3", "out4", "out5"}) {
        EXPECT_NEAR(frequency(Span(f[out], 0.1, 2)), 2, 0.05) << out;
        EXPECT_NEAR(peak(Span(f[out], 0, 2)), 5, 0.05) << out;
    }
    EXPECT_GT(levels(Span(f["out6"], 0.1, 2)).size(), 1u);
    Frames frozen = run.render(Options(options).press(1, 0.3, 1.0), 1.5);
    std::vector<double> held = levels(Span(frozen["out1"], 0.31, 1.0));
    ASSERT_EQ(held.size(), 1u) << "the sine moved while switch 1 was held";
    // The press reaches the script a period or two late, and in a process of its own up to two
    // exchanges (1.3 ms, 0.07 V of this sine) later again.
    EXPECT_NEAR(held.front(), 5 * std::sin(2 * M_PI * 0.6), 0.25)
        << "not held where it was at 0.3 s";
    EXPECT_GT(levels(Span(frozen["out1"], 1.01, 1.5)).size(), 100u) << "it did not go on";
}

void checkSampleAndHold(ExampleRun& run) {
    // A slow saw sampled by a 10 Hz clock: twenty held values, each the saw at its edge.
    auto saw = [](double t) { return 5 * (2 * (t * 0.7 - std::floor(t * 0.7)) - 1); };
    Frames f = run.render(Options().input(1, "saw:0.7").input(2, "square:10"));
    // (At the start, before the clock's first edge has come through, it samples on its own too.)
    EXPECT_EQ(gateStarts(f["out4"], 0.05).size(), 19u);
    EXPECT_EQ(levels(Span(f["out1"], 0.05, 2)).size(), 20u);
    for (size_t k = 0; k < 20; ++k) {
        double edge = k / 10.0;
        double wrapped = edge * 0.7 - std::floor(edge * 0.7);
        if (wrapped < 0.01 || wrapped > 0.99) continue;
        EXPECT_NEAR(valueAt(f["out1"], edge + 0.05), saw(edge), 0.05) << "held at " << edge << " s";
    }
    EXPECT_EQ(levels(Span(f["out2"], 0.05, 2)).size(), 20u);
    EXPECT_LE(peak(Span(f["out2"], 0, 2)), 5.0);
    // With no clock it samples at its own 5 Hz.
    Frames own = run.render(Options().input(1, "saw:0.7").knob(1, 0.5));
    EXPECT_NEAR(double(gateStarts(own["out4"]).size()), 10, 1);
}

// ---- Time ----------------------------------------------------------------------------------

void checkClockDivider(ExampleRun& run) {
    // 32 pulses of a 16 Hz clock: every nth on output n's divisor, the first on all of them.
    Frames f = run.render(Options().input(1, "square:16"));
    const size_t counts[6] = {16, 11, 8, 7, 4, 2};
    for (int n = 0; n < 6; ++n) {
        std::string out = "out" + std::to_string(n + 1);
        EXPECT_EQ(gateStarts(f[out]).size(), counts[n]) << out;
    }
    // A reset at 1.03 s sends the next pulse, at 1.0625 s, out of every output.
    Frames reset =
        run.render(Options().input(1, "square:16").input(2, run.gate("reset", 1.03, 1.04)));
    for (int n = 1; n <= 6; ++n) {
        std::string out = "out" + std::to_string(n);
        EXPECT_EQ(gateStarts(reset[out], 1.05, 1.08).size(), 1u) << out;
    }
}

void checkClockMultiplier(ExampleRun& run) {
    // Five periods of a 4 Hz clock, once it has been measured: 2, 3, 4 and 8 pulses in each.
    Frames f = run.render(Options().input(1, "square:4"));
    const size_t counts[5] = {10, 15, 20, 40, 5};
    for (int n = 0; n < 5; ++n) {
        std::string out = "out" + std::to_string(n + 1);
        EXPECT_EQ(gateStarts(f[out], 0.5, 1.74).size(), counts[n]) << out;
    }
    // Evenly spaced: the doubled clock every 125 ms.
    std::vector<double> doubled = gateStarts(f["out1"], 0.5, 1.74);
    for (size_t i = 1; i < doubled.size(); ++i)
        EXPECT_NEAR(doubled[i] - doubled[i - 1], 0.125, 0.001);
}

void checkClockSource(ExampleRun& run) {
    // 120 BPM: quarters every 0.5 s, sixteenths every 0.125 s, one bar in 2 s.
    Frames f = run.render(Options().knob(1, (120.0 - 20) / 280).knob(2, 0.5));
    std::vector<double> quarters = gateStarts(f["out1"], 0, 1.95);
    ASSERT_EQ(quarters.size(), 4u);
    for (size_t i = 0; i < quarters.size(); ++i)
        EXPECT_NEAR(quarters[i], 0.5 * i, 0.002);
    EXPECT_EQ(gateStarts(f["out2"], 0, 1.95).size(), 16u);
    EXPECT_EQ(gateStarts(f["out3"], 0, 1.95).size(), 1u);
    EXPECT_NEAR(gateLength(f["out1"], 0.4), 0.25, 0.002);
    EXPECT_NEAR(gateLength(f["out3"], 0), 1, 0.002);
    EXPECT_NEAR(valueAt(f["out4"], 1), 1.2, 1e-4);
    // Switch 1 stops it at 1.2 s, in the third quarter's gate, and starts it at 1.5 s: it goes
    // on from there, the rest of that gate first and the fourth quarter 0.3 s later.
    Frames paused =
        run.render(Options().knob(1, (120.0 - 20) / 280).knob(2, 0.5).presses(1, {1.2, 1.5}));
    std::vector<double> beats = gateStarts(paused["out1"]);
    ASSERT_EQ(beats.size(), 5u);
    const double expected[] = {0, 0.5, 1.0, 1.5, 1.8};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(beats[i], expected[i], 0.003);
    EXPECT_LT(peak(Span(paused["out2"], 1.21, 1.5)), 1e-6);
}

void checkEuclideanRhythm(ExampleRun& run) {
    // 3 hits in 8 steps, x . . x . . x ., twice over on 16 pulses of an 8 Hz clock.
    Frames f =
        run.render(Options().input(1, "square:8").knob(1, 7.0 / 15).knob(2, 3.0 / 8).knob(3, 0));
    std::vector<long> hits, rests;
    for (double t : gateStarts(f["out1"]))
        hits.push_back(std::lround(t * 8));
    for (double t : gateStarts(f["out2"]))
        rests.push_back(std::lround(t * 8));
    EXPECT_EQ(hits, (std::vector<long>{0, 3, 6, 8, 11, 14}));
    EXPECT_EQ(rests, (std::vector<long>{1, 2, 4, 5, 7, 9, 10, 12, 13, 15}));
    EXPECT_EQ(gateStarts(f["out3"]).size(), 2u);
    // Rotated by one step, every hit comes a pulse later.
    Frames rotated = run.render(
        Options().input(1, "square:8").knob(1, 7.0 / 15).knob(2, 3.0 / 8).knob(3, 1.0 / 8));
    hits.clear();
    for (double t : gateStarts(rotated["out1"]))
        hits.push_back(std::lround(t * 8));
    EXPECT_EQ(hits, (std::vector<long>{1, 4, 7, 9, 12, 15}));
}

void checkScaleQuantizer(ExampleRun& run) {
    // A ramp from -1 V to 1 V comes out as every note of the scale on the way, in order, and
    // no other.
    struct Row {
        double scaleKnob, rootKnob;
        std::set<int> notes; // semitones above C
        const char* name;
    } rows[] = {
        {0.25, 0, {0, 2, 4, 5, 7, 9, 11}, "C major"},
        {0.75, 2.0 / 11, {2, 5, 7, 9, 0}, "D minor pentatonic"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Frames f = run.render(
            Options().input(1, "saw:0.5:1").knob(1, row.scaleKnob).knob(2, row.rootKnob));
        std::vector<double> notes = levels(Span(f["out1"], 0.01, 2));
        ASSERT_GT(notes.size(), 2u);
        std::vector<int> semitones;
        for (double volts : notes) {
            EXPECT_NEAR(volts * 12, std::round(volts * 12), 1e-4)
                << volts << " V is not a semitone";
            semitones.push_back(int(std::lround(volts * 12)));
        }
        std::vector<int> expected;
        for (int s = semitones.front(); s <= semitones.back(); ++s)
            if (row.notes.count(((s % 12) + 12) % 12)) expected.push_back(s);
        EXPECT_EQ(semitones, expected);
        EXPECT_LE(semitones.front(), -10);
        EXPECT_GE(semitones.back(), 10);
        EXPECT_EQ(gateStarts(f["out2"]).size(), notes.size());
    }
}

void checkStepSequencer(ExampleRun& run) {
    // Its own clock at four steps a second: eight gates, the pitch of each step's knob in turn.
    Options options;
    for (int n = 1; n <= 6; ++n)
        options.knob(n, 0.1 * n);
    Frames f = run.render(options);
    std::vector<double> gates = gateStarts(f["out1"]);
    EXPECT_EQ(gates.size(), 8u);
    for (size_t i = 0; i < gates.size(); ++i)
        EXPECT_NEAR(valueAt(f["out2"], gates[i] + 0.01), 0.2 * double(i % 6 + 1), 1e-4)
            << "step " << i;
    EXPECT_EQ(gateStarts(f["out3"]).size(), 2u);
    // Switch 2 pressed at 0.1 s turns step 2 off: its two gates go, its pitch stays.
    Frames skipped = run.render(Options(options).press(2, 0.1, 0.15));
    std::vector<double> left = gateStarts(skipped["out1"]);
    EXPECT_EQ(left.size(), 6u);
    for (double t : left)
        EXPECT_NE(std::lround(t * 4) % 6, 1) << "step 2 played at " << t << " s";
    EXPECT_NEAR(valueAt(skipped["out2"], 0.26), 0.4, 1e-4);
    // Clocked by input 1 at 5 Hz from its first edge: every step, the first included, holds
    // its pitch until the next edge; once two edges have come, each gate lasts 0.1 s.
    Frames clocked = run.render(Options(options).input(1, "square:5"));
    std::vector<double> steps = gateStarts(clocked["out1"]);
    ASSERT_EQ(steps.size(), 10u);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i % 6 + 1) + " at " + std::to_string(steps[i]));
        EXPECT_NEAR(steps[i], 0.2 * double(i), 0.002);
        EXPECT_NEAR(valueAt(clocked["out2"], steps[i] + 0.19), 0.2 * double(i % 6 + 1), 1e-4);
        if (i > 0) {
            EXPECT_NEAR(gateLength(clocked["out1"], steps[i]), 0.1, 0.002);
        }
    }
}

// ---- Effects -------------------------------------------------------------------------------

void checkDelayEffect(ExampleRun& run) {
    // A 50 ms burst at the start with a 0.5 s delay and feedback of a half: echoes at 0.5 s
    // and 1 s, each half the one before, and silence between. The delay time is the knob's
    // from the start, not a glide up to it that would bend the first echo and bring it early.
    std::string burst = run.wave(
        "burst", 2, [](double t) { return t < 0.05 ? 5 * std::sin(2 * M_PI * 440 * t) : 0.0; });
    Options echo = Options()
                       .input(1, burst)
                       .knob(1, std::log(50.0) / std::log(100.0))
                       .knob(2, 0.5 / 0.95)
                       .knob(3, 1);
    // The time comes from the knob at the start, so both placements of the script are checked.
    for (bool inHost : {false, true}) {
        SCOPED_TRACE(inHost ? "in the host's process" : "in a process of its own");
        run.runInHostProcess(inHost);
        Frames f = run.render(echo);
        double first = rms(Span(f["out2"], 0.5, 0.55)), second = rms(Span(f["out2"], 1.0, 1.05));
        EXPECT_NEAR(first, 5 / std::sqrt(2.0), 0.1);
        EXPECT_NEAR(frequency(Span(f["out2"], 0.5, 0.55)), 440, 1);
        EXPECT_NEAR(second / first, 0.5, 0.02);
        EXPECT_LT(peak(Span(f["out2"], 0, 0.49)), 0.01);
        EXPECT_LT(peak(Span(f["out2"], 0.6, 0.99)), 0.01);
    }
    run.runInHostProcess(false);
    // Switch 1 held from 0.3 s freezes the echoes: the second is as loud as the first.
    Frames frozen = run.render(Options(echo).press(1, 0.3, 2));
    EXPECT_NEAR(rms(Span(frozen["out2"], 1.0, 1.05)) / rms(Span(frozen["out2"], 0.5, 0.55)), 1,
                0.02);
}

void checkPlateReverb(ExampleRun& run) {
    // A 50 ms burst: a large room still rings a second later, fading; a small one
    // has died away; with the mix at dry nothing follows the burst. Left and right
    // differ.
    std::string burst = run.wave(
        "burst", 2, [](double t) { return t < 0.05 ? 5 * std::sin(2 * M_PI * 440 * t) : 0.0; });
    Frames large = run.render(Options().input(1, burst).knob(1, 1).knob(3, 1));
    double early = rms(Span(large["out1"], 0.3, 0.5)), late = rms(Span(large["out1"], 1.0, 1.2));
    EXPECT_GT(late, 0.2);
    EXPECT_LT(late, early);
    double widest = 0;
    for (size_t i = 0; i < large["out1"].size() && i < large["out2"].size(); ++i)
        widest = std::max(widest, std::abs(large["out1"][i] - large["out2"][i]));
    EXPECT_GT(widest, 0.5) << "left and right are the same";
    Frames small = run.render(Options().input(1, burst).knob(1, 0).knob(3, 1));
    EXPECT_LT(rms(Span(small["out1"], 1.0, 1.2)), 0.02);
    Frames dry = run.render(Options().input(1, burst).knob(3, 0), 1);
    EXPECT_LT(peak(Span(dry["out1"], 0.06, 1)), 1e-6);
    // Held from 0.3 s, a middle-sized room rings on at the level it had; let go, it
    // fades.
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "switch 1 held" : "switch 1 let go");
        Options options = Options().input(1, burst).knob(1, 0.5).knob(3, 1);
        if (hold) options.press(1, 0.3, 2);
        Frames f = run.render(options);
        double ratio = rms(Span(f["out1"], 1.8, 2)) / rms(Span(f["out1"], 1.0, 1.2));
        if (hold)
            EXPECT_GT(ratio, 0.9);
        else
            EXPECT_LT(ratio, 0.5);
    }
    // Light 1 turns red (and not green) as soon as the reverb goes above 5 V on either side,
    // as a long 5 V note makes it; a quieter note only lights it green.
    Frames loud = run.render(Options().input(1, "sine:220").knob(1, 1).knob(3, 1), 1);
    double over = NOT_MEASURED;
    for (size_t i = 0; i < loud["out1"].size() && i < loud["out2"].size() && std::isnan(over); ++i)
        if (std::max(std::abs(loud["out1"][i]), std::abs(loud["out2"][i])) > 5)
            over = double(i) / RATE;
    ASSERT_FALSE(std::isnan(over)) << "the reverb stayed within 5 V";
    EXPECT_EQ(valueAt(loud["l1r"], over + 0.002), 1) << "at " << over + 0.002 << " s";
    EXPECT_EQ(valueAt(loud["l1g"], over + 0.002), 0);
    Frames quiet = run.render(Options().input(1, "sine:220:1").knob(1, 1).knob(3, 1), 1);
    EXPECT_LT(peak(Span(quiet["out1"], 0, 1)), 5);
    EXPECT_EQ(peak(Span(quiet["l1r"], 0, 1)), 0);
    EXPECT_GT(valueAt(quiet["l1g"], 0.9), 0.2);
}

void checkStereoChorus(ExampleRun& run) {
    // A steady 440 Hz sine comes out swaying in pitch around 440 Hz; with no depth
    // it is steady.
    Frames swaying = run.render(Options().input(1, "sine:440").knob(2, 0.5).knob(3, 1));
    for (const char* out : {"out1", "out2"}) {
        Span span(swaying[out], 0.2, 2);
        EXPECT_NEAR(frequency(span), 440, 2) << out;
        EXPECT_GT(periodSpread(span), 0.02) << out;
    }
    Frames steady = run.render(Options().input(1, "sine:440").knob(2, 0).knob(3, 1), 1);
    EXPECT_LT(periodSpread(Span(steady["out1"], 0.2, 1)), 0.001);
}

void checkBitCrusher(ExampleRun& run) {
    // Three bits: eight levels across ±5 V. A hold of 8 frames: the value changes
    // at most every 8th frame, and 16 bits keep the sound as it was.
    Frames crushed =
        run.render(Options().input(1, "sine:100").knob(1, 2.0 / 15).knob(2, 0).knob(3, 1), 0.5);
    std::vector<double> values = levels(Span(crushed["out2"], 0.1, 0.5));
    std::set<double> distinct(values.begin(), values.end());
    EXPECT_EQ(distinct.size(), 8u);
    EXPECT_LE(peak(Span(crushed["out2"], 0, 0.5)), 5.0);
    // Each value goes to the middle of its level, so the sine keeps its middle at 0 V.
    EXPECT_NEAR(mean(Span(crushed["out2"], 0.1, 0.5)), 0, 0.01);
    Frames held =
        run.render(Options().input(1, "sine:100").knob(1, 1).knob(2, 0.5).knob(3, 1), 0.5);
    Span span(held["out2"], 0.1, 0.5);
    EXPECT_LE(levels(span).size(), (span.last - span.first) / 8 + 1);
    EXPECT_NEAR(rms(span), 5 / std::sqrt(2.0), 0.05);
}

void checkGranularFreeze(ExampleRun& run) {
    // A 330 Hz sine that stops at 1 s, frozen from 0.7 s by input 2 or switch 1:
    // the grains go on at 330 Hz (660 Hz with knob 3 up) after the sound has
    // stopped. Never frozen, it stops with it.
    std::string sound = run.wave(
        "sound", 2.5, [](double t) { return t < 1 ? 5 * std::sin(2 * M_PI * 330 * t) : 0.0; });
    struct Row {
        bool bySwitch;
        double pitch, hertz;
    } rows[] = {{false, 0.5, 330}, {false, 1, 660}, {true, 0.5, 330}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.bySwitch ? "switch 1" : "input 2") + ", knob 3 at " +
                     std::to_string(row.pitch));
        Options options = Options().input(1, sound).knob(3, row.pitch);
        if (row.bySwitch)
            options.press(1, 0.7, 2);
        else
            options.input(2, run.gate("freeze", 0.7, 2.5));
        Frames f = run.render(options);
        double hertz = row.hertz;
        for (const char* out : {"out1", "out2"}) {
            Span span(f[out], 1.2, 2);
            EXPECT_GT(rms(span), 0.5) << out;
            EXPECT_NEAR(loudestFrequency(span, 100, 1000, 5), hertz, 5) << out;
        }
        EXPECT_EQ(valueAt(f["l1b"], 1), 1);
    }
    Frames live = run.render(Options().input(1, sound).knob(3, 0.5));
    EXPECT_NEAR(rms(Span(live["out1"], 0.1, 0.9)), 5 / std::sqrt(2.0), 0.05);
    EXPECT_LT(peak(Span(live["out1"], 1.1, 2)), 1e-6);
}

// ---- Utilities
// -----------------------------------------------------------------------------

void checkMixer(ExampleRun& run) {
    // 1, 2, -1 and 4 V at levels 1, 1/2, 1 and 1/4 add up to 2 V.
    Options options = Options()
                          .input(1, 1)
                          .input(2, 2)
                          .input(3, -1)
                          .input(4, 4)
                          .knob(1, 1)
                          .knob(2, 0.5)
                          .knob(3, 1)
                          .knob(4, 0.25)
                          .knob(5, 0.5);
    // Switch 2 mutes channel 2 at 0.2 s and brings it back at 0.6 s.
    Frames f = run.render(Options(options).presses(2, {0.2, 0.6}), 1);
    struct Stretch {
        double from, to, mix, firstPair, secondPair, muteLight;
    } stretches[] = {{0.1, 0.2, 2, 2, 0, 0}, {0.3, 0.6, 1, 1, 0, 1}, {0.7, 1, 2, 2, 0, 0}};
    for (const Stretch& at : stretches) {
        SCOPED_TRACE("from " + std::to_string(at.from) + " s");
        EXPECT_NEAR(mean(Span(f["out1"], at.from, at.to)), at.mix, 1e-4);
        EXPECT_NEAR(mean(Span(f["out2"], at.from, at.to)), -at.mix, 1e-4);
        EXPECT_NEAR(mean(Span(f["out3"], at.from, at.to)), at.firstPair, 1e-4);
        EXPECT_NEAR(mean(Span(f["out4"], at.from, at.to)), at.secondPair, 1e-4);
        EXPECT_EQ(valueAt(f["l2r"], at.to - 0.01), at.muteLight);
    }
}

void checkSlewLimiter(ExampleRun& run) {
    // A 10 V step from 0.2 s to 1.2 s, rising over 0.5 s and falling over 0.2 s.
    std::string step = run.gate("step", 0.2, 1.2);
    Frames f = run.render(
        Options().input(1, step).knob(1, logKnob(0.5, 0.001, 10)).knob(2, logKnob(0.2, 0.001, 10)));
    struct Point {
        double seconds, volts;
    } shape[] = {{0.19, 0}, {0.45, 5}, {0.7, 10}, {1.0, 10}, {1.3, 5}, {1.45, 0}};
    for (const Point& point : shape)
        EXPECT_NEAR(valueAt(f["out1"], point.seconds), point.volts, 0.1)
            << "at " << point.seconds << " s";
    EXPECT_NEAR(gateLength(f["out2"], 0.1), 0.5, 0.005);
    EXPECT_NEAR(gateLength(f["out3"], 1.1), 0.2, 0.005);
    // Switch 1 follows the step at once.
    Frames bypassed = run.render(Options().input(1, step).knob(1, 1).press(1), 1);
    EXPECT_NEAR(valueAt(bypassed["out1"], 0.21), 10, 1e-4);
}

void checkLogicGates(ExampleRun& run) {
    // Gates A at 3 Hz and B at 5 Hz: each output is its function of them, frame by
    // frame (a few periods of the script late, and not checked right at an edge).
    Frames f = run.render(Options().input(1, "square:3").input(2, "square:5"));
    using Logic = std::function<bool(bool, bool)>;
    const std::pair<const char*, Logic> outputs[] = {
        {"out1", [](bool a, bool b) { return a && b; }},
        {"out2", [](bool a, bool b) { return a || b; }},
        {"out3", [](bool a, bool b) { return a != b; }},
        {"out4", [](bool a, bool) { return !a; }},
        {"out5", [](bool a, bool b) { return !(a && b); }},
    };
    const double late = 0.001, margin = 0.0012;
    for (const auto& [out, logic] : outputs) {
        int wrong = 0, checked = 0;
        for (size_t i = size_t(0.01 * RATE); i < f[out].size(); ++i) {
            double t = double(i) / RATE - late;
            auto nearEdge = [&](double hertz) {
                double half = t * hertz * 2;
                return std::abs(half - std::round(half)) < margin * hertz * 2;
            };
            if (nearEdge(3) || nearEdge(5)) continue;
            bool expected = logic(square(t, 3) > 1, square(t, 5) > 1);
            ++checked;
            if ((f[out][i] > 5) != expected) ++wrong;
        }
        EXPECT_GT(checked, 80000) << out;
        EXPECT_EQ(wrong, 0) << out;
    }
    // The flip-flop halves A's rate when B stays low.
    Frames flip = run.render(Options().input(1, "square:8"));
    EXPECT_EQ(gateStarts(flip["out6"]).size(), 8u);
}

struct ExampleCase {
    const char* name;
    void (*check)(ExampleRun&);
};

const ExampleCase CASES[] = {
    {"wave_oscillator", checkWaveOscillator},
    {"tuned_oscillator", checkTunedOscillator},
    {"template", checkTemplate},
    {"noise_source", checkNoiseSource},
    {"sample_player", checkSamplePlayer},
    {"lowpass_filter", checkLowpassFilter},
    {"vca", checkVca},
    {"wavefolder", checkWavefolder},
    {"adsr_envelope", checkAdsrEnvelope},
    {"switch_envelope", checkSwitchEnvelope},
    {"synced_lfo", checkSyncedLfo},
    {"lfo_bank", checkLfoBank},
    {"sample_and_hold", checkSampleAndHold},
    {"clock_divider", checkClockDivider},
    {"clock_multiplier", checkClockMultiplier},
    {"clock_source", checkClockSource},
    {"euclidean_rhythm", checkEuclideanRhythm},
    {"scale_quantizer", checkScaleQuantizer},
    {"step_sequencer", checkStepSequencer},
    {"delay_effect", checkDelayEffect},
    {"plate_reverb", checkPlateReverb},
    {"stereo_chorus", checkStereoChorus},
    {"bit_crusher", checkBitCrusher},
    {"granular_freeze", checkGranularFreeze},
    {"mixer", checkMixer},
    {"slew_limiter", checkSlewLimiter},
    {"logic_gates", checkLogicGates},
};

// One test per example, named after it: ExampleLibrary.adsr_envelope and so on.
class ExampleTest : public testing::Test {
public:
    explicit ExampleTest(const ExampleCase& example) : example_(example) {}
    void TestBody() override {
        ExampleRun run(example_.name);
        example_.check(run);
    }

private:
    ExampleCase example_;
};

const bool REGISTERED = [] {
    for (const ExampleCase& example : CASES)
        testing::RegisterTest("ExampleLibrary", example.name, nullptr, nullptr, __FILE__, __LINE__,
                              [example]() -> testing::Test* { return new ExampleTest(example); });
    return true;
}();

TEST(ExampleLibraryFolder, EveryExampleHasACase) {
    std::set<std::string> covered;
    for (const ExampleCase& example : CASES)
        covered.insert(example.name);
    DIR* folder = ::opendir(EXAMPLES.c_str());
    ASSERT_TRUE(folder) << EXAMPLES;
    while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csd") == 0) {
            EXPECT_TRUE(covered.count(name.substr(0, name.size() - 4))) << name << " has no case";
        }
    }
    ::closedir(folder);
}

TEST(ExampleLibraryFolder, EveryControlAScriptUsesIsNamedInItsHeader) {
    // A control read or written by its channel's name ("k1", "out2") is named in the header,
    // before the first instrument or opcode; a control named there is used, by name or by a
    // channel name that the script builds (sprintf("k%d", ...)); only knobs have units.
    const std::regex used("\"(in|out|k|s)([1-6])\""), built("sprintf\\(\"(in|out|k|s)%d\"");
    const std::regex named("^chnset \"[^\"]+\", \"(in|out|k|s)([1-6])\\.(name|unit)\"$");
    for (const ExampleCase& example : CASES) {
        SCOPED_TRACE(example.name);
        std::string script = readFile(EXAMPLES + example.name + ".csd");
        size_t body = script.find("<CsInstruments>");
        ASSERT_NE(body, std::string::npos);
        std::set<std::string> names, uses, builtKinds;
        bool inHeader = true;
        std::istringstream lines(script.substr(body));
        for (std::string line; std::getline(lines, line);) {
            line = line.substr(0, line.find(';'));
            if (line.rfind("instr", 0) == 0 || line.rfind("opcode", 0) == 0) inHeader = false;
            std::smatch match;
            if (std::regex_search(line, match, named)) {
                EXPECT_TRUE(inHeader) << line;
                std::string control = match[1].str() + match[2].str();
                if (match[3] == "unit") {
                    EXPECT_EQ(match[1], "k") << "a unit for " << control;
                    EXPECT_TRUE(names.count(control)) << "a unit before the name of " << control;
                } else {
                    EXPECT_TRUE(names.insert(control).second) << control << " named twice";
                }
                continue;
            }
            for (std::sregex_iterator at(line.begin(), line.end(), used), end; at != end; ++at)
                uses.insert((*at)[1].str() + (*at)[2].str());
            for (std::sregex_iterator at(line.begin(), line.end(), built), end; at != end; ++at)
                builtKinds.insert((*at)[1].str());
        }
        for (const std::string& control : uses)
            EXPECT_TRUE(names.count(control)) << control << " is used but not named";
        for (const std::string& control : names) {
            std::string kind = control.substr(0, control.size() - 1);
            EXPECT_TRUE(uses.count(control) || builtKinds.count(kind))
                << control << " is named but not used";
        }
    }
}

TEST(ExampleLibraryFolder, AScriptThatFailsReportsCsoundsError) {
    // An example with a typing slip: its case fails with Csound's own words and
    // line.
    ExampleRun run("vca");
    std::string script = readFile(EXAMPLES + "vca.csd");
    size_t at = script.find("chnset ain * again");
    ASSERT_NE(at, std::string::npos);
    script.insert(at, "kbroken = = 1\n  ");
    std::string line =
        "line " + std::to_string(std::count(script.begin(), script.begin() + long(at), '\n') + 1);
    std::string path = run.dir().write("broken.csd", script);
    Rendered rendered = run.renderScript(path, Options(), 0.1);
    std::string failure = failureOf("broken.csd", rendered.program);
    EXPECT_NE(failure.find("broken.csd did not run"), std::string::npos) << failure;
    EXPECT_NE(failure.find("error: syntax error"), std::string::npos) << failure;
    EXPECT_NE(failure.find(line), std::string::npos) << failure;
}

} // namespace
