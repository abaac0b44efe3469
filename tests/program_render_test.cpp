// The norvo program run as a user runs it: render, patch files and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>
#include <sndfile.h>

#include "control_options.hpp"
#include "csound_support.hpp"
#include "numbers.hpp"
#include "program_process.hpp"
#include "script_errors.hpp"
#include "wav_writer.hpp"

using namespace program_test;

namespace {

// Doubles its first input on out1, holds out2 at 0.25 V and lights row 1 red.
const char* const KNOWN_OUTPUTS_CSD = R"(<CsoundSynthesizer>
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1
instr 1
  aIn chnget "in1"
  chnset aIn * 2, "out1"
  chnset a(0.25), "out2"
  chnset 1, "l1r"
endin
</CsInstruments>
<CsScore>
i 1 0 3600
</CsScore>
</CsoundSynthesizer>
)";

// Waits until the file at path holds more than bytes, as a render writes it.
bool waitForFileBeyond(const std::string& path, off_t bytes, std::chrono::seconds timeout) {
    return waitFor(
        [&] {
            struct stat status;
            return ::stat(path.c_str(), &status) == 0 && status.st_size > bytes;
        },
        timeout);
}

// The last whole frame that a render has written so far to the WAV file at path, as its six
// samples; false while the file holds none.
bool lastFrameWritten(const std::string& path, float frame[6]) {
    std::ifstream in(path, std::ios::binary);
    char riff[12];
    if (!in.read(riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0) return false;
    // The chunks before the samples (fmt, and libsndfile's fact and PEAK) are skipped.
    for (;;) {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) return false;
        if (std::memcmp(chunk, "data", 4) == 0) break;
        uint32_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | uint32_t(chunk[7]) << 24;
        in.seekg(std::streamoff(size + (size & 1)), std::ios::cur);
    }
    const std::streamoff samplesAt = in.tellg(), frameBytes = 6 * sizeof(float);
    in.seekg(0, std::ios::end);
    std::streamoff frames = (std::streamoff(in.tellg()) - samplesAt) / frameBytes;
    if (frames < 1) return false;
    in.seekg(samplesAt + (frames - 1) * frameBytes);
    return bool(in.read(reinterpret_cast<char*>(frame), frameBytes));
}

// What render and screenshot say, and exit 1 for, when a script's extension has no engine.
const std::string NO_SCR_ENGINE = "norvo: No engine for .scr extension\n";

// A run of a script that no engine serves: written and reported in full, but exit status 1.
void expectRanWithoutEngine(const ProgramResult& r) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(NO_SCR_ENGINE), std::string::npos) << r.err;
}

json_t* loadJson(const std::string& path) {
    json_error_t error;
    json_t* root = json_load_file(path.c_str(), 0, &error);
    EXPECT_TRUE(root) << path << ": " << error.text;
    return root;
}

json_t* firstModule(json_t* patch) {
    return json_array_get(json_object_get(patch, "row"), 0);
}

std::vector<double> params(json_t* module) {
    std::vector<double> values;
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(module, "controls"), i, v)
        values.push_back(json_number_value(v));
    return values;
}

std::string dataString(json_t* module, const char* key) {
    const char* text = json_string_value(json_object_get(json_object_get(module, "state"), key));
    return text ? text : "";
}

// Peak and RMS of output n (1-6) as the report gives them; false when the line is missing.
bool outputLevels(const std::string& report, int n, double& peak, double& rms) {
    std::string key = "out" + std::to_string(n) + ": peak ";
    size_t at = report.find(key);
    return at != std::string::npos &&
           std::sscanf(report.c_str() + at + key.size(), "%lf V, rms %lf V", &peak, &rms) == 2;
}

// Whether norvo renders a Csound script through the plug-in at all: the audio checks below
// stop at once with this reason rather than fail on every value.
bool pluginRunsCsound(Norvo& norvo) {
    std::string file = norvo.write("probe.csd", KNOWN_OUTPUTS_CSD);
    ProgramResult r = norvo.run({"render", file, "--frames", "16"});
    return r.status == 0 && r.out.rfind("Csound: probe.csd", 0) == 0;
}

std::vector<std::string> exampleScripts() {
    std::vector<std::string> files;
    std::string folder = SCRIBLET_PLUGIN_DIR "/examples";
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csd") == 0)
                files.push_back(folder + "/" + name);
        }
        ::closedir(d);
    }
    return files;
}

} // namespace

TEST(ProgramRender, KnownOutputsReachCsvAndWavAlike) {
    Norvo norvo;
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    std::string script = norvo.write("known.csd", KNOWN_OUTPUTS_CSD);
    std::string csv = norvo.dir.file("out.csv"), wav = norvo.dir.file("out.wav");
    ProgramResult r = norvo.run({"render", script, "--frames", "4800", "--input", "1=sine:1000:4",
                                 "--csv", csv, "-o", wav});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Csound: known.csd"), std::string::npos) << r.out;
    double peak = 0, rms = 0;
    ASSERT_TRUE(outputLevels(r.out, 1, peak, rms)) << r.out;
    EXPECT_DOUBLE_EQ(peak, 8.0);
    EXPECT_NEAR(rms, 8.0 / std::sqrt(2.0), 0.05);
    ASSERT_TRUE(outputLevels(r.out, 2, peak, rms)) << r.out;
    EXPECT_DOUBLE_EQ(peak, 0.25);
    // Silent only for the first Csound period or two.
    EXPECT_NEAR(rms, 0.25, 0.002);

    std::vector<std::string> rows = lines(readFile(csv));
    ASSERT_EQ(rows.size(), 4801u);
    EXPECT_EQ(rows[0].substr(0, 30), "frame,out1,out2,out3,out4,out5");
    EXPECT_EQ(rows[1].substr(0, 2), "0,");
    // Well after the first Csound period: out2 and the red light of row 1 are steady.
    std::vector<std::string> cells;
    std::string cell;
    for (std::istringstream in(rows[4001]); std::getline(in, cell, ',');)
        cells.push_back(cell);
    ASSERT_EQ(cells.size(), 43u);
    EXPECT_EQ(cells[0], "4000");
    EXPECT_EQ(cells[2], "0.25");
    EXPECT_EQ(cells[7], "1");

    SF_INFO info = {};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 6);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_EQ(info.frames, 4800);
    std::vector<float> samples(4800 * 6);
    sf_readf_float(file, samples.data(), 4800);
    sf_close(file);
    // The WAV holds the CSV's volts over a 5 V full scale, frame by frame.
    for (size_t frame = 0; frame < 4800; frame += 97) {
        std::istringstream in(rows[frame + 1]);
        std::getline(in, cell, ',');
        for (int o = 0; o < 6; ++o) {
            std::getline(in, cell, ',');
            EXPECT_FLOAT_EQ(samples[frame * 6 + o] * 5.f, std::stof(cell)) << frame << " " << o;
        }
    }
}

// NaN on out1 throughout, infinity on out2, NaN on out3 for half a second and 0.25 V after.
const std::string NOT_FINITE_CSD = csoundtest::document(R"(
instr 1
  aZero = a(0)
  chnset aZero / aZero, "out1"
  chnset a(1) / aZero, "out2"
  chnset (timeinsts() < 0.5 ? aZero / aZero : a(0.25)), "out3"
endin
)",
                                                        16);

// The report's count of frames of output n that were not finite; 0 when it names none.
long long notFiniteFrames(const std::string& report, int n) {
    std::string key = "out" + std::to_string(n) + ": peak ";
    size_t at = report.find(key);
    size_t end = report.find('\n', at);
    std::string line = report.substr(at, end - at);
    size_t comma = line.rfind(", ");
    long long count = 0;
    if (line.find("not finite") != std::string::npos)
        std::sscanf(line.c_str() + comma + 2, "%lld", &count);
    return count;
}

// Frames that are NaN or infinite are counted per output and leave the peak and the RMS to
// the finite frames: one NaN would make the RMS NaN, one infinity the peak infinite.
// The script saved while a long render runs: the old script renders on until the new one
// has started, so the file holds no gap of silence, and the new one plays to the end.
TEST(ProgramRender, AScriptSavedDuringARenderLeavesNoGap) {
    Norvo norvo;
    std::string saws = csoundtest::sixSawsScript();
    std::string script = norvo.write("saws.csd", saws);
    std::string wav = norvo.dir.file("saws.wav");
    // An hour, which it never reaches: however long the new script takes to start on a
    // loaded machine, the render is stopped only once it is heard.
    Background render =
        startProgram(NORVO_PROGRAM, {"render", script, "--seconds", "3600", "-o", wav}, norvo.env,
                     norvo.dir.file("render"));
    ASSERT_GT(render.pid, 0);
    // Saved once the render is under way; the new text also holds out2 at 1 V.
    ASSERT_TRUE(waitForFileBeyond(wav, 1 << 20, std::chrono::seconds(60)));
    std::string marked = saws;
    marked.insert(marked.find("endin"), "  chnset a(1), \"out2\"\n");
    writeFile(script, marked);
    // The new script is heard once the latest frame written holds its 1 V on out2.
    float last[6] = {};
    ASSERT_TRUE(waitFor([&] { return lastFrameWritten(wav, last) && last[1] * 5.f == 1.f; },
                        std::chrono::seconds(120)))
        << render.err();
    ::kill(render.pid, SIGINT);
    ASSERT_EQ(render.wait(std::chrono::seconds(60)), 130) << render.err();
    // Where it stopped is all it says: the scripts ran and raised no error.
    EXPECT_EQ(render.err().rfind("norvo: stopped after ", 0), 0u) << render.err();

    SF_INFO info = {};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    std::vector<float> samples(size_t(info.frames) * 6);
    ASSERT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    long longestSilence = 0, silence = 0;
    // From the end of the first period on, the saws never rest.
    for (sf_count_t frame = 32; frame < info.frames; ++frame) {
        silence = samples[size_t(frame) * 6] == 0.f ? silence + 1 : 0;
        longestSilence = std::max(longestSilence, silence);
    }
    EXPECT_LT(longestSilence, 4) << "frames of silence in a row on out1";
    EXPECT_FLOAT_EQ(samples[size_t(info.frames - 1) * 6 + 1] * 5.f, 1.f) << "the new script played";
}

// --knob and --switch are set before the script starts, so that its i-time code reads them.
TEST(ProgramRender, TheControlsReachTheScriptsFirstPeriod) {
    Norvo norvo;
    std::string script = norvo.write("itime.csd", csoundtest::document(R"(
instr 1
  chnset a(chnget:i("k2")), "out1"
  chnset a(chnget:i("s3")), "out2"
endin
)"));

    ProgramResult r =
        norvo.run({"render", script, "--knob", "2=0.7", "--switch", "3=1", "--seconds", "0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("out1: peak 0.7 V"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("out2: peak 1 V"), std::string::npos) << r.out;
}

TEST(ProgramRender, FramesThatAreNotFiniteAreCountedAndLeftOutOfTheLevels) {
    Norvo norvo;
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    std::string script = norvo.write("nan.csd", NOT_FINITE_CSD);
    ProgramResult r = norvo.run({"render", script, "--frames", "48000"});
    ASSERT_EQ(r.status, 0) << r.err;
    double peak = -1, rms = -1;
    // All but the first Csound period.
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        EXPECT_GT(notFiniteFrames(r.out, n), 48000 - 32) << r.out;
        EXPECT_LE(notFiniteFrames(r.out, n), 48000) << r.out;
        ASSERT_TRUE(outputLevels(r.out, n, peak, rms)) << r.out;
        EXPECT_EQ(peak, 0.0);
        EXPECT_EQ(rms, 0.0);
    }
    EXPECT_NEAR(double(notFiniteFrames(r.out, 3)), 24000.0, 32.0) << r.out;
    ASSERT_TRUE(outputLevels(r.out, 3, peak, rms)) << r.out;
    EXPECT_DOUBLE_EQ(peak, 0.25);
    EXPECT_NEAR(rms, 0.25, 0.001);
    EXPECT_EQ(r.out.find("out4: peak 0 V, rms 0 V\n"), r.out.find("out4: ")) << r.out;
}

// Six outputs of different sizes (out6 mostly negative) and 36 lights of 36 different values,
// (n + 1) / 64 for the n-th light in the CSV's order, which floats hold exactly.
std::string sixOutputsAndLightsScript() {
    std::string body;
    for (int n = 1; n <= 6; ++n)
        body += "  a" + std::to_string(n) + " poscil " + std::to_string(0.1 * n) + ", " +
                std::to_string(97 * n) + "\n  chnset a" + std::to_string(n) +
                (n == 6 ? " - 0.5" : "") + ", \"out" + std::to_string(n) + "\"\n";
    int n = 0;
    for (const char* prefix : {"l", "sl"})
        for (int row = 1; row <= 6; ++row)
            for (char colour : {'r', 'g', 'b'})
                body += "  chnset " + std::to_string(++n) + " / 64, \"" + prefix +
                        std::to_string(row) + colour + "\"\n";
    return "<CsoundSynthesizer>\n<CsInstruments>\nsr = 48000\nksmps = 16\nnchnls = 1\n0dbfs = "
           "1\ninstr 1\n" +
           body +
           "endin\n</CsInstruments>\n<CsScore>\ni 1 0 3600\n</CsScore>\n</CsoundSynthesizer>\n";
}

// The report, the CSV and the WAV of one render agree frame by frame and output by output,
// over several chunks and a partial last one: the report's figures are the ones worked out
// here from the CSV frame after frame, the WAV holds the CSV's volts over 5 V, and every light
// keeps its column.
TEST(ProgramRender, ReportCsvAndWavAgreeOnEveryOutputAndLight) {
    Norvo norvo;
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    std::string script = norvo.write("six.csd", sixOutputsAndLightsScript());
    std::string csv = norvo.dir.file("six.csv"), wav = norvo.dir.file("six.wav");
    const int frames = 9001;
    ProgramResult r =
        norvo.run({"render", script, "--frames", std::to_string(frames), "--csv", csv, "-o", wav});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> rows = lines(readFile(csv));
    ASSERT_EQ(rows.size(), size_t(frames) + 1);
    std::vector<float> csvOutputs(size_t(frames) * 6);
    double peak[6] = {}, sumSquares[6] = {};
    for (int frame = 0; frame < frames; ++frame) {
        std::vector<std::string> cells;
        std::string cell;
        for (std::istringstream in(rows[size_t(frame) + 1]); std::getline(in, cell, ',');)
            cells.push_back(cell);
        ASSERT_EQ(cells.size(), 43u) << frame;
        ASSERT_EQ(cells[0], std::to_string(frame));
        for (int o = 0; o < 6; ++o) {
            float v = std::stof(cells[size_t(o) + 1]);
            csvOutputs[size_t(frame) * 6 + size_t(o)] = v;
            peak[o] = std::max(peak[o], double(std::fabs(v)));
            sumSquares[o] += double(v) * v;
        }
        // After the first periods every light holds its script's value.
        if (frame < 64) continue;
        for (int light = 0; light < 36; ++light)
            ASSERT_EQ(std::stof(cells[size_t(light) + 7]), float(light + 1) / 64.f)
                << frame << " " << light;
    }
    for (int o = 0; o < 6; ++o) {
        std::string expected =
            "out" + std::to_string(o + 1) + ": peak " + norvo::host::formatNumber(peak[o]) +
            " V, rms " + norvo::host::formatNumber(std::sqrt(sumSquares[o] / frames)) + " V\n";
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << r.out;
        EXPECT_GT(peak[o], 0.09 * (o + 1)) << o;
    }

    SF_INFO info = {};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    ASSERT_EQ(info.frames, frames);
    std::vector<float> samples(size_t(frames) * 6);
    EXPECT_EQ(sf_readf_float(file, samples.data(), frames), frames);
    sf_close(file);
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], csvOutputs[i] / 5.f) << "frame " << i / 6 << " output " << i % 6;
}

TEST(ProgramRender, ExamplesRenderToReadableWav) {
    Norvo norvo;
    std::vector<std::string> examples = exampleScripts();
    ASSERT_FALSE(examples.empty()) << "the plug-in folder holds no example";
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    for (const std::string& example : examples) {
        std::string wav = norvo.dir.file("example.wav");
        ProgramResult r = norvo.run({"render", example, "--seconds", "0.5", "-o", wav});
        ASSERT_EQ(r.status, 0) << example << ": " << r.err;
        EXPECT_EQ(r.out.rfind("Csound: ", 0), 0u) << example << ": " << r.out;
        SF_INFO info = {};
        SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
        ASSERT_TRUE(file) << example;
        EXPECT_EQ(info.channels, 6);
        EXPECT_EQ(info.frames, 24000);
        sf_close(file);
    }
}

TEST(ProgramRender, SoundFileFeedsAnInputAtItsOwnRate) {
    Norvo norvo;
    norvo.runScriptsInTheHostsProcess();
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    // A 24 kHz ramp from 0 to full scale over 2400 frames: 0.1 s, so 4800 frames at 48 kHz.
    // Rendering 2400 frames plays its first half.
    std::string source = norvo.dir.file("ramp.wav");
    SF_INFO info = {};
    info.samplerate = 24000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(file);
    std::vector<float> ramp(2400 * 2);
    for (int i = 0; i < 2400; ++i) {
        ramp[i * 2] = float(i) / 2400.f;
        ramp[i * 2 + 1] = -1.f; // the second channel is ignored
    }
    sf_writef_float(file, ramp.data(), 2400);
    sf_close(file);
    std::string script = norvo.write("known.csd", KNOWN_OUTPUTS_CSD);
    ProgramResult r = norvo.run({"render", script, "--frames", "2400", "--input", "1=" + source});
    ASSERT_EQ(r.status, 0) << r.err;
    // out1 = 2 * in1, and in1 has reached half of 5 V, less a Csound period or two.
    double peak = 0, rms = 0;
    ASSERT_TRUE(outputLevels(r.out, 1, peak, rms)) << r.out;
    EXPECT_NEAR(peak, 5.0, 0.1);
}

TEST(ProgramRender, StopSignalEndsALongRenderWithWholeFiles) {
    for (int signal : {SIGINT, SIGTERM}) {
        Norvo norvo;
        ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
        std::string script = norvo.write("known.csd", KNOWN_OUTPUTS_CSD);
        std::string wav = norvo.dir.file("long.wav"), csv = norvo.dir.file("long.csv");
        Background render = startProgram(
            NORVO_PROGRAM, {"render", script, "--seconds", "36000", "-o", wav, "--csv", csv},
            norvo.env, norvo.dir.file("render"));
        ASSERT_GT(render.pid, 0);
        ASSERT_TRUE(waitForFileBeyond(wav, 1 << 20, std::chrono::seconds(30))) << render.err();
        ::kill(render.pid, signal);
        EXPECT_EQ(render.wait(std::chrono::seconds(30)), 130) << render.err();
        long long done = -1, total = -1;
        std::vector<std::string> errLines = lines(render.err());
        ASSERT_FALSE(errLines.empty());
        ASSERT_EQ(std::sscanf(errLines.back().c_str(), "norvo: stopped after %lld of %lld frames",
                              &done, &total),
                  2)
            << render.err();
        EXPECT_EQ(total, 36000LL * 48000);
        EXPECT_GT(done, 0);
        // The WAV file's header holds every frame rendered, and the CSV has a row for each.
        SF_INFO info = {};
        SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
        ASSERT_TRUE(file) << sf_strerror(nullptr);
        EXPECT_EQ(info.frames, done);
        sf_close(file);
        EXPECT_EQ(lines(readFile(csv)).size(), size_t(done) + 1);
        double peak = 0, rms = 0;
        ASSERT_TRUE(outputLevels(render.out(), 2, peak, rms)) << render.out();
        EXPECT_NEAR(rms, 0.25, 1e-3);
    }
}

// The settings file runs every script in the sandbox, the user's own files too, and sets the
// most scripts that run in processes of their own; without them a user's own file has full
// access and every module plays.
TEST(ProgramRender, TheSandboxOfEveryScriptAndTheMostProcessesAreSettings) {
    const struct {
        const char* settings;
        const char* refusal; // null: the shell runs
        bool secondPlays;
    } cases[] = {
        {"{}", nullptr, true},
        {"{\"runEveryScriptInSandbox\": true}",
         "Csound: system_i is not allowed in the sandbox that every script runs in\n", true},
        {"{\"mostScriptProcesses\": 1}", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Norvo norvo;
        ::mkdir(norvo.dir.file("user").c_str(), 0755);
        writeFile(norvo.dir.file("user/Ostrel-Scriblet.json"), c.settings);
        std::string marker = norvo.dir.file("marker");
        std::string shell =
            norvo.write("shell.csd", csoundtest::document("instr 1\n  ires system_i 1, \"touch " +
                                                          marker + "\"\nendin\n"));
        std::string second = norvo.write(
            "second.csd", csoundtest::document("instr 1\n  chnset a(0.5), \"out1\"\nendin\n"));
        ProgramResult r = norvo.run({"render", shell, second, "--frames", "4800", "--out", "2"});
        EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.refusal == nullptr) << r.out << r.err;
        EXPECT_EQ(r.out.find(c.refusal ? c.refusal : "is not allowed") != std::string::npos,
                  c.refusal != nullptr)
            << r.out;
        EXPECT_EQ(r.out.find("out1: peak 0.5 V") != std::string::npos, c.secondPlays) << r.out;
        EXPECT_EQ(r.out.find("the most allowed (the setting \"mostScriptProcesses\")") ==
                      std::string::npos,
                  c.secondPlays)
            << r.out;
    }
}

// A full disk ends a ten-hour render at once, with the system's reason, rather than after
// it has rendered every frame for nothing.
TEST(ProgramRender, AFullDiskEndsTheRenderWithTheReason) {
    Norvo norvo;
    std::string script = norvo.write("known.csd", KNOWN_OUTPUTS_CSD);
    ProgramResult r = norvo.run({"render", script, "--seconds", "36000", "--csv", "/dev/full"});
    EXPECT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("norvo: writing /dev/full failed: No space left on device\n"),
              std::string::npos)
        << r.err;
}

// A small file system of its own, mounted while the object lives; mounted is false where the
// test may not mount one.
struct SmallFileSystem {
    std::string path;
    bool mounted = false;
    explicit SmallFileSystem(const std::string& at) : path(at) {
        mounted = ::mkdir(path.c_str(), 0755) == 0 &&
                  ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    // Writes a file until the file system is full.
    void fill() {
        int fd = ::open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
};

// A render whose file system fills, before the first frame or during the run, fails as a file
// that could not be written (status 1, not a bad argument) and leaves no unfinished file
// behind; the other file of the same render is not left either.
TEST(ProgramRender, AFullFileSystemExitsOneAndLeavesNoUnfinishedFile) {
    Norvo norvo;
    std::string script = norvo.write("known.csd", KNOWN_OUTPUTS_CSD);
    SmallFileSystem small(norvo.dir.file("small"));
    if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const struct {
        const char* what;
        bool full;
        std::vector<std::string> outputs;
    } cases[] = {
        {"a full disk, a WAV file", true, {"-o", small.path + "/out.wav"}},
        {"a full disk, a CSV file", true, {"--csv", small.path + "/out.csv"}},
        {"a disk that fills during the render, both files",
         false,
         {"-o", small.path + "/out.wav", "--csv", small.path + "/out.csv"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.full) small.fill();
        std::vector<std::string> args = {"render", script, "--seconds", "10"};
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        ProgramResult r = norvo.run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the unfinished file was removed"), std::string::npos) << r.err;
        EXPECT_FALSE(testfiles::fileExists(small.path + "/out.wav"));
        EXPECT_FALSE(testfiles::fileExists(small.path + "/out.csv"));
        ::unlink((small.path + "/filler").c_str());
    }
}

TEST(WavWriter, Rf64OnlyWhereAWavFilesSizesWouldWrap) {
    testfiles::TempDir dir;
    struct Case {
        int64_t frames;
        int container;
    };
    // Six 32-bit channels: an hour at 48 kHz is 4.15 GB, 180 million frames 4.32 GB.
    const Case cases[] = {{0, SF_FORMAT_WAV},
                          {48000, SF_FORMAT_WAV},
                          {int64_t(3600) * 48000, SF_FORMAT_WAV},
                          {180000000, SF_FORMAT_RF64},
                          {int64_t(36000) * 48000, SF_FORMAT_RF64}};
    auto chunk = std::make_unique<norvo::host::FrameChunk>();
    chunk->frameCount = 100;
    for (int i = 0; i < 600; ++i)
        chunk->outputs[size_t(i)] = float(i % 6);
    for (const Case& c : cases) {
        std::string path = dir.file(std::to_string(c.frames) + ".wav"), error;
        norvo::host::WavWriter writer;
        ASSERT_TRUE(writer.open(path, 48000, c.frames, error)) << error;
        writer.write(*chunk);
        ASSERT_TRUE(writer.close(error)) << error;
        SF_INFO info = {};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_TRUE(file) << c.frames << ": " << sf_strerror(nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.container) << c.frames;
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT) << c.frames;
        EXPECT_EQ(info.channels, 6);
        EXPECT_EQ(info.frames, 100) << c.frames;
        float frame[6] = {};
        sf_seek(file, 7, SEEK_SET);
        ASSERT_EQ(sf_readf_float(file, frame, 1), 1);
        EXPECT_FLOAT_EQ(frame[5], 5.f / 5.f) << c.frames; // volts over 5 V full scale
        sf_close(file);
    }
}

// The values of --knob and --switch: one value, or steps in time order, each with its time.
TEST(ControlOptions, TimedValuesAreReadInTimeOrderAndBadFormsSayWhatIsWrong) {
    using norvo::host::TimedValue;
    struct Good {
        const char* text;
        std::vector<std::pair<double, float>> steps; // seconds, value
    };
    const Good good[] = {
        {"0.25", {{0, 0.25f}}},
        {"0,1@0.5,0@0.6", {{0, 0}, {0.5, 1}, {0.6, 0}}},
        {"1@0.5,0@0.6", {{0.5, 1}, {0.6, 0}}},
        {"0@0,1@2", {{0, 0}, {2, 1}}},
        {"1e-1,0.5@1e-3", {{0, 0.1f}, {0.001, 0.5f}}},
    };
    for (const Good& g : good) {
        std::vector<TimedValue> values;
        std::string problem;
        ASSERT_TRUE(norvo::host::parseTimedValues(g.text, values, problem)) << g.text << problem;
        ASSERT_EQ(values.size(), g.steps.size()) << g.text;
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].seconds, g.steps[i].first) << g.text << " step " << i;
            EXPECT_EQ(values[i].value, g.steps[i].second) << g.text << " step " << i;
        }
    }
    struct Bad {
        const char* text;
        const char* problem;
    };
    const Bad bad[] = {
        {"", "no value given"},
        {"0,1", "\"1\" needs its time"},
        {"0,1@x", "\"x\" in \"1@x\" is not a time"},
        {"0,1@", "is not a time"},
        {"1@-0.5", "is not a time in seconds (0 or more)"},
        {"0,,1@1", "an empty step"},
        {"0,1@1,", "an empty step"},
        {"loud@1", "\"loud\" is not a number"},
        {"0,1@0.6,0@0.5", "the times must increase (\"0@0.5\" comes after \"1@0.6\")"},
        {"1@0.5,0@0.5", "the times must increase"},
        {"0@nan", "is not a time"},
    };
    for (const Bad& b : bad) {
        std::vector<TimedValue> values;
        std::string problem;
        EXPECT_FALSE(norvo::host::parseTimedValues(b.text, values, problem)) << b.text;
        EXPECT_NE(problem.find(b.problem), std::string::npos) << b.text << ": " << problem;
    }
}

// A step of a switch or a knob lands on the frame of its time, also where it falls at the
// edge of the render's internal stretches of 256 frames and of its chunks of 4096; with
// ksmps 1 the script's output shows it one frame later, as it does an input.
TEST(ProgramRender, ControlStepsLandOnTheirExactFrames) {
    Norvo norvo;
    norvo.runScriptsInTheHostsProcess();
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    std::string script = norvo.write("steps.csd", R"(<CsoundSynthesizer>
<CsInstruments>
sr = 48000
ksmps = 1
nchnls = 1
0dbfs = 1
instr 1
  chnset a(chnget:k("s3")), "out1"
  chnset a(chnget:k("k1")), "out2"
endin
</CsInstruments>
<CsScore>
i 1 0 3600
</CsScore>
</CsoundSynthesizer>
)");
    std::string csv = norvo.dir.file("steps.csv");
    // At 48 kHz: frames 480, 485 (0.0101 s is 484.8 frames), 4096, 4097 and 256 (knob).
    ProgramResult r =
        norvo.run({"render", script, "--frames", "5000", "--csv", csv, "--switch",
                   "3=0,1@0.01,0@0.0101,1@" + norvo::host::formatNumber(4096.0 / 48000, 17) +
                       ",0@" + norvo::host::formatNumber(4097.0 / 48000, 17),
                   "--knob", "1=0.25,0.75@" + norvo::host::formatNumber(256.0 / 48000, 17)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows = lines(readFile(csv));
    ASSERT_EQ(rows.size(), 5001u);
    // Frame by frame, out1 and out2: the switch and the knob as the script saw them.
    std::vector<std::string> changes;
    std::string last;
    for (size_t i = 1; i < rows.size(); ++i) {
        std::istringstream row(rows[i]);
        std::string frame, out1, out2;
        std::getline(row, frame, ',');
        std::getline(row, out1, ',');
        std::getline(row, out2, ',');
        if (out1 + "," + out2 != last) changes.push_back(frame + ":" + out1 + "," + out2);
        last = out1 + "," + out2;
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"0:0,0.25", "257:0,0.75", "481:1,0.75",
                                                 "486:0,0.75", "4097:1,0.75", "4098:0,0.75"}));
}

// What a render, a screenshot and a run without a window print of the errors that scripts
// raise while they run: each once, in the order raised, and how many there were.
TEST(ScriptErrorPrinter, PrintsEachErrorOnceAndCountsThemAll) {
    // Hands over what was queued since the last take, as a module does; `lost` errors
    // beyond the texts kept are counted only.
    struct ErringModule : norvo::engine::Module {
        std::vector<std::string> queued;
        size_t lost = 0;
        size_t takeScriptErrors(std::vector<std::string>& errors) override {
            size_t raised = queued.size() + lost;
            errors.insert(errors.end(), queued.begin(), queued.end());
            queued.clear();
            lost = 0;
            return raised;
        }
    };
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    ASSERT_TRUE(out);
    norvo::host::ScriptErrorPrinter printer;
    printer.to = out;
    int clears = 0;
    printer.beforePrinting = [&clears] { ++clears; };
    ErringModule one, two;
    printer.poll({&one});
    EXPECT_EQ(printer.count(), 0u);
    EXPECT_EQ(printer.summary(), "");
    one.queued = {"INIT ERROR in instr 1 line 4: diskin2: no.wav not found\n", "PERF ERROR"};
    printer.poll({&one});
    printer.poll({&one});
    one.queued = {"third"};
    one.lost = 2;
    two.queued = {"of the second"};
    printer.poll({&one, &two});
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), "norvo: INIT ERROR in instr 1 line 4: diskin2: no.wav not "
                                       "found\n"
                                       "norvo: PERF ERROR\n"
                                       "norvo: module 1: third\n"
                                       "norvo: module 1: 2 more errors whose text was not kept "
                                       "(see log.txt)\n"
                                       "norvo: module 2: of the second\n");
    std::free(text);
    EXPECT_EQ(printer.count(), 6u);
    EXPECT_EQ(printer.summary(), "the script raised 6 errors while it ran");
    // Once for each poll that printed, before its first line.
    EXPECT_EQ(clears, 2);
}

// A script that does not run still gets its files and report, but exits 1 and says why on
// stderr, in the module's words; one that runs exits 0 and says nothing.
TEST(ProgramExitStatus, RenderAndScreenshotExitOneWhenTheScriptDidNotRun) {
    Norvo norvo;
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    std::string body = KNOWN_OUTPUTS_CSD;
    std::string refusedOption = body;
    refusedOption.replace(refusedOption.find("</CsOptions>"), 0, "--nosuch\n");
    std::string brokenOrchestra = body;
    brokenOrchestra.replace(brokenOrchestra.find("endin"), 0, "  aOut oscil 1,\n");
    struct Case {
        const char* what;
        const char* file;
        std::string text;
        int status;
        std::string said; // on stderr, empty for a script that ran
    };
    const Case cases[] = {
        {"no engine for the extension", "notes.scr", "text", 1, NO_SCR_ENGINE},
        {"a refused option", "option.csd", refusedOption, 1,
         "norvo: Csound option --nosuch is not available here"},
        {"a failed compile", "broken.csd", brokenOrchestra, 1, "norvo: Csound could not compile"},
        {"a script that runs", "known.csd", body, 0, ""},
    };
    for (const Case& c : cases) {
        std::string script = norvo.write(c.file, c.text);
        std::string picture = norvo.dir.file("panel.png");
        std::remove(picture.c_str());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"render", script, "--frames", "256"},
              std::vector<std::string>{"screenshot", script, "-o", picture, "--frames", "256"}}) {
            SCOPED_TRACE(std::string(c.what) + ", " + args[0]);
            ProgramResult r = norvo.run(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            if (c.said.empty())
                EXPECT_EQ(r.err.find("norvo: "), std::string::npos) << r.err;
            else
                EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        EXPECT_FALSE(readFile(picture).empty()) << c.what;
    }
}

// An error that Csound raises while the script runs (a sample that cannot be opened at init
// time, an array index out of range at performance time) is printed on stderr once, even
// where the note comes again; the report counts the errors and the status is 1. The render
// and the picture are still made.
// With the descriptors nearly all taken, or the address space, a render says what failed and
// ends with status 1, whichever call runs out first: never a hang, an abort or a silent
// success.
TEST(ProgramExitStatus, RenderWithoutDescriptorsOrMemorySaysWhyAndExitsOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors and address space of its own";
#endif
    Norvo norvo;
    std::string script = norvo.write("few.csd", KNOWN_OUTPUTS_CSD);
    struct Case {
        const char* limit;
        // Any of these reasons, in the words of the call that failed.
        std::vector<const char*> reasons;
    };
    for (const Case& c : {Case{"ulimit -n 6", {"Too many open files"}},
                          Case{"ulimit -v 100000",
                               {"Cannot allocate memory", "Resource temporarily unavailable"}}}) {
        for (int run = 0; run < 20; ++run) {
            SCOPED_TRACE(std::string(c.limit) + ", run " + std::to_string(run));
            ProgramResult r = runProgram(
                "/bin/sh",
                {"-c", std::string(c.limit) + " && exec \"$0\" render \"$1\" --seconds 0.2",
                 NORVO_PROGRAM, script},
                norvo.env, std::chrono::seconds(60));
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, 1) << r.err;
            bool said = std::any_of(c.reasons.begin(), c.reasons.end(), [&](const char* reason) {
                return r.err.find(reason) != std::string::npos;
            });
            EXPECT_TRUE(said) << r.err;
        }
    }
}

TEST(ProgramExitStatus, ErrorsWhileTheScriptRunsArePrintedOnceAndExitOne) {
    Norvo norvo;
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    struct Case {
        const char* what;
        std::string orchestra;
        std::string score;
        const char* error; // on stderr, once for each note
        int count;
    };
    const Case cases[] = {
        {"an init error",
         "instr 1\n  a1 diskin2 \"no-such-sample.wav\", 1\n  chnset a1, \"out1\"\nendin\n",
         "i1 0 0.1\ni1 0.5 0.1", "INIT ERROR in instr 1", 2},
        {"a performance error",
         "instr 2\n  kArr[] init 4\n  kI = 7\n  kArr[kI] = 1\n  chnset a(1), \"out2\"\nendin\n",
         "i2 0.2 0.1", "PERF ERROR in instr 2", 1},
    };
    for (const Case& c : cases) {
        std::string script =
            norvo.write("erring.csd", csoundtest::document(c.orchestra, 32, "1", c.score));
        std::string picture = norvo.dir.file("erring.png");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"render", script, "--seconds", "1"},
              std::vector<std::string>{"screenshot", script, "-o", picture}}) {
            SCOPED_TRACE(std::string(c.what) + ", " + args[0]);
            ProgramResult r = norvo.run(args);
            EXPECT_EQ(r.status, 1) << r.err;
            size_t said = 0;
            for (const std::string& line : lines(r.err))
                said += line.rfind(std::string("norvo: ") + c.error, 0) == 0;
            EXPECT_EQ(said, size_t(c.count)) << r.err;
            std::string total = "the script raised " + std::to_string(c.count) +
                                (c.count == 1 ? " error" : " errors") + " while it ran";
            EXPECT_NE(r.err.find("norvo: " + total), std::string::npos) << r.err;
            if (args[0] == "render") {
                EXPECT_NE(r.out.find("script errors: " + std::to_string(c.count)),
                          std::string::npos)
                    << r.out;
            }
        }
        EXPECT_FALSE(readFile(picture).empty()) << c.what;
    }
}

TEST(ProgramPatch, RoundTripKeepsParametersAndTheScriptsPath) {
    Norvo norvo;
    // An extension that no engine serves: the patch state does not depend on an engine, and
    // is saved although the script did not run. Such a file is not read, so the patch keeps
    // its path alone.
    std::string script = norvo.write("tune.scr", "some script text\n");
    std::string first = norvo.dir.file("first.json"), second = norvo.dir.file("second.json");
    ProgramResult r = norvo.run({"render", script, "--frames", "64", "--knob", "2=0.3", "--knob",
                                 "6=1", "--switch", "3=1", "--save-patch", first});
    expectRanWithoutEngine(r);
    r = norvo.run({"render", first, "--frames", "64", "--save-patch", second});
    expectRanWithoutEngine(r);
    EXPECT_EQ(r.out.rfind("Script: tune.scr\nNo engine for .scr extension\n", 0), 0u) << r.out;
    // Saving over the patch being rendered updates it.
    r = norvo.run({"render", second, "--frames", "64", "--save-patch", second});
    expectRanWithoutEngine(r);

    json_t* a = loadJson(first);
    json_t* b = loadJson(second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(json_integer_value(json_object_get(a, "norvoPatch")), 1);
    std::vector<double> expected{0.5, 0.3, 0.5, 0.5, 0.5, 1, 0, 0, 1, 0, 0, 0};
    for (json_t* patch : {a, b}) {
        json_t* module = firstModule(patch);
        EXPECT_STREQ(json_string_value(json_object_get(module, "kind")), "Scriblet");
        EXPECT_STREQ(json_string_value(json_object_get(module, "maker")), "Scriblet");
        std::vector<double> values = params(module);
        ASSERT_EQ(values.size(), expected.size());
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_FLOAT_EQ(float(values[i]), float(expected[i])) << "param " << i;
        EXPECT_EQ(dataString(module, "path"), script);
        EXPECT_EQ(dataString(module, "script"), "");
    }
    // Written in the C locale's notation whatever the environment says.
    EXPECT_NE(readFile(first).find("0.3"), std::string::npos);
    json_decref(a);
    json_decref(b);
}

TEST(ProgramPatch, UnknownMembersAndModulesAreSavedBack) {
    Norvo norvo;
    std::string script = norvo.write("a.scr", "text");
    std::string patch = norvo.write("mixed.json", R"({"norvoPatch": 1, "future": [1, 2],
      "row": [
        {"maker": "Scriblet", "kind": "Oscillator", "controls": [1]},
        {"maker": "Scriblet", "kind": "Scriblet", "colour": "red",
         "controls": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0, 1, 0, 1, 0, 1],
         "state": {"path": ")" + script + R"(", "script": "text", "extra": true}}],
      "leads": [{"id": 1}]})");
    std::string saved = norvo.dir.file("saved.json");
    ProgramResult r = norvo.run({"render", patch, "--frames", "32", "--save-patch", saved});
    expectRanWithoutEngine(r);
    EXPECT_NE(r.err.find("unknown kind of module \"Oscillator\", skipped"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind("Script: a.scr\n", 0), 0u) << r.out;
    // Saved over itself too, the patch keeps what this host skipped, where it stood.
    r = norvo.run({"render", patch, "--frames", "32", "--save-patch", patch});
    expectRanWithoutEngine(r);
    EXPECT_EQ(readFile(patch), readFile(saved));
    json_t* root = loadJson(saved);
    ASSERT_TRUE(root);
    EXPECT_EQ(json_array_size(json_object_get(root, "future")), 2u);
    EXPECT_EQ(json_array_size(json_object_get(root, "leads")), 1u);
    json_t* modules = json_object_get(root, "row");
    ASSERT_EQ(json_array_size(modules), 2u);
    EXPECT_STREQ(json_string_value(json_object_get(firstModule(root), "kind")), "Oscillator");
    json_t* scriblet = json_array_get(modules, 1);
    EXPECT_STREQ(json_string_value(json_object_get(scriblet, "colour")), "red");
    std::vector<double> values = params(scriblet);
    ASSERT_EQ(values.size(), 12u);
    EXPECT_FLOAT_EQ(float(values[3]), 0.4f);
    EXPECT_FLOAT_EQ(float(values[11]), 1.f);
    json_decref(root);
}

TEST(ProgramPatch, ScriptOfAMissingFileRunsOnlyWithTrust) {
    Norvo norvo;
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    std::string gone = norvo.dir.file("gone.csd");
    json_t* patchJ = json_pack("{s:i, s:[{s:s, s:s, s:[], s:{s:s, s:s}}]}", "norvoPatch", 1, "row",
                               "maker", "Scriblet", "kind", "Scriblet", "controls", "state", "path",
                               gone.c_str(), "script", KNOWN_OUTPUTS_CSD);
    std::string patch = norvo.dir.file("kept.json");
    ASSERT_EQ(json_dump_file(patchJ, patch.c_str(), 0), 0);
    json_decref(patchJ);
    std::string saved = norvo.dir.file("saved.json");
    // No terminal: the prompt's answer is no, and the kept script stays kept, not run; the
    // silence rendered is reported as no success.
    const std::string notRun = "norvo: the script kept in the patch was not run (it runs with "
                               "--trust or a yes on a terminal)\n";
    ProgramResult refused = norvo.run({"render", patch, "--frames", "64", "--save-patch", saved});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(notRun), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.rfind("Script: gone.csd\nThe script kept in the patch was not run.", 0),
              0u)
        << refused.out;
    // The terminal has the program's words, not the log's lines; the log says that the copy
    // waits for the user, never that it is used.
    for (const char* logWords : {"[warn", "[info", "src/", "using script in patch"})
        EXPECT_EQ(refused.err.find(logWords), std::string::npos) << logWords << "\n" << refused.err;
    std::string log = readFile(norvo.dir.file("user/log.txt"));
    EXPECT_NE(log.find("runs only once the user agrees"), std::string::npos) << log;
    EXPECT_EQ(log.find("using script in patch"), std::string::npos) << log;
    json_t* root = loadJson(saved);
    ASSERT_TRUE(root);
    EXPECT_EQ(dataString(firstModule(root), "script"), KNOWN_OUTPUTS_CSD);
    json_decref(root);

    // With --trust it starts, with the engine that the missing file's extension names.
    ProgramResult trusted = norvo.run({"render", patch, "--frames", "64", "--trust"});
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_EQ(trusted.err.find(notRun), std::string::npos) << trusted.err;
    EXPECT_EQ(trusted.out.rfind("Csound: gone.csd\n", 0), 0u) << trusted.out;

    // A screenshot is drawn either way, and says so when the script did not run.
    std::string picture = norvo.dir.file("kept.png");
    ProgramResult drawn = norvo.run({"screenshot", patch, "-o", picture});
    EXPECT_EQ(drawn.status, 1) << drawn.err;
    EXPECT_NE(drawn.err.find(notRun), std::string::npos) << drawn.err;
    EXPECT_FALSE(readFile(picture).empty());
    drawn = norvo.run({"screenshot", patch, "-o", picture, "--trust"});
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_EQ(drawn.err.find(notRun), std::string::npos) << drawn.err;
}

// How often line stands whole in text.
static size_t linesEqualTo(const std::string& text, const std::string& line) {
    std::vector<std::string> all = lines(text);
    return size_t(std::count(all.begin(), all.end(), line));
}

// What a script says while it renders: every line once in log.txt with the script's path, a
// warning on the panel (the report's message row), and every error printed and counted; the
// same in the host's process and apart.
TEST(ProgramRenderMessages, EveryLineIsLoggedShownAndCountedInBothPlacements) {
    struct Case {
        const char* what;
        const char* orchestra;
        const char* score;
        const char* options;
        // Lines that log.txt holds after "Script PATH: ", each as many times as given.
        std::vector<std::pair<std::string, size_t>> logged;
        // In the report (stdout) and on stderr; the exit status.
        std::string reported;
        std::string printed;
        int status;
    };
    std::vector<std::pair<std::string, size_t>> ticks;
    for (int tick = 1; tick <= 6; ++tick)
        ticks.emplace_back("tick " + std::to_string(tick), 1);
    const std::string initError =
        "INIT ERROR in instr 2 (opcode table.i) line 19: table: could not find ftable 99";
    const Case cases[] = {
        {"a printks series, twice a second",
         "instr 1\n  printks \"tick %d\\n\", 0.5, int(timeinsts() * 2 + 0.5) + 1\nendin\n",
         "i1 0 2.9", "", ticks, "\ntick 6\n", "", 0},
        {"a missing instrument's warning",
         "instr 1\n  schedule 5, 0, 1\nendin\n",
         "i1 0.1 1",
         "",
         {{"WARNING: Cannot Find Instrument 5. No action.", 1}},
         "\nWARNING: Cannot Find Instrument 5. No action.\n",
         "",
         0},
        {"60 init errors in one period",
         "instr 1\n  icount = 0\n  while icount < 60 do\n    schedule 2, 0, 1\n"
         "    icount += 1\n  od\n  turnoff\nendin\ninstr 2\n  ival table 0, 99\nendin\n",
         "i1 0.1 1",
         "",
         {{initError, 60}},
         "script errors: 60 (printed on stderr)\n",
         "norvo: the script raised 60 errors while it ran\n",
         1},
        {"four voices on Csound's worker threads (apart; on one thread in the host's process)",
         "instr 1\n  printks \"voice %d\\n\", 1, p4\nendin\n",
         "i1 0 2.5 1\ni1 0 2.5 2\ni1 0 2.5 3\ni1 0 2.5 4",
         "-j 4",
         {{"voice 1", 3}, {"voice 2", 3}, {"voice 3", 3}, {"voice 4", 3}},
         "",
         "",
         0},
    };
    for (const Case& c : cases) {
        for (bool apart : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (apart ? ", apart" : ", in the host's process"));
            Norvo norvo;
            ::mkdir(norvo.dir.file("user").c_str(), 0755);
            writeFile(norvo.dir.file("user/Ostrel-Scriblet.json"),
                      std::string("{\"runScriptsInOwnProcess\": ") + (apart ? "true" : "false") +
                          "}");
            std::string script = norvo.write(
                "talk.csd", csoundtest::document(c.orchestra, 32, "1", c.score, c.options));
            ProgramResult r = norvo.run({"render", script, "--seconds", "3"});
            EXPECT_EQ(r.status, c.status) << r.err;
            std::string log = readFile(norvo.dir.file("user/log.txt"));
            const std::string named = "[debug src/Scriblet.cpp:";
            for (const auto& line : c.logged) {
                // The source line of the log's entry differs between the placements.
                size_t found = 0;
                for (const std::string& entry : lines(log)) {
                    size_t at = entry.find("] Script " + script + ": ");
                    if (entry.rfind(named, 0) == 0 && at != std::string::npos &&
                        entry.substr(at + script.size() + 11) == line.first)
                        ++found;
                }
                EXPECT_EQ(found, line.second) << line.first << "\n" << log;
            }
            EXPECT_NE(r.out.find(c.reported), std::string::npos) << r.out;
            EXPECT_NE(r.err.find(c.printed), std::string::npos) << r.err;
            if (c.status != 0) {
                EXPECT_EQ(linesEqualTo(r.err, "norvo: " + initError), 60u) << r.err;
            }
            EXPECT_EQ(log.find("were not kept"), std::string::npos) << log;
        }
    }
}

// More errors in one period than the queues that carry their texts hold: each text that found
// room is printed once, the rest are said as a count, and the two add up to every error raised,
// in the host's process and through the helper's ring alike.
TEST(ProgramRenderMessages, ErrorsBeyondTheQueuesAreCountedWholeInBothPlacements) {
    const int raised = 300;
    const std::string initError =
        "norvo: INIT ERROR in instr 2 (opcode table.i) line 19: table: could not find ftable 99";
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "apart" : "in the host's process");
        Norvo norvo;
        ::mkdir(norvo.dir.file("user").c_str(), 0755);
        writeFile(norvo.dir.file("user/Ostrel-Scriblet.json"),
                  std::string("{\"runScriptsInOwnProcess\": ") + (apart ? "true" : "false") + "}");
        std::string script = norvo.write(
            "many.csd", csoundtest::document("instr 1\n  icount = 0\n  while icount < " +
                                                 std::to_string(raised) +
                                                 " do\n    schedule 2, 0, 1\n    icount += 1\n"
                                                 "  od\n  turnoff\nendin\n"
                                                 "instr 2\n  ival table 0, 99\nendin\n",
                                             32, "1", "i1 0.1 1"));
        ProgramResult r = norvo.run({"render", script, "--seconds", "1"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("script errors: " + std::to_string(raised) + " (printed on stderr)\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.err.find("norvo: the script raised " + std::to_string(raised) +
                             " errors while it ran\n"),
                  std::string::npos)
            << r.err;
        size_t printed = linesEqualTo(r.err, initError), counted = 0;
        for (const std::string& line : lines(r.err)) {
            if (line.find(" more errors whose text was not kept") != std::string::npos)
                counted += std::stoul(line.substr(std::string("norvo: ").size()));
        }
        // The 128 texts that either queue holds at least.
        EXPECT_GE(printed, 128u) << r.err;
        EXPECT_EQ(printed + counted, size_t(raised)) << r.err;
    }
}

// What a script itself writes (its prints, its errors, the panel's message) reaches the
// terminal and log.txt as text too: a terminal's control sequence in it is shown escaped, in
// either placement, and its lines stay lines.
TEST(ProgramRenderMessages, AScriptsControlSequencesReachTheTerminalAndTheLogEscaped) {
    for (bool apart : {true, false}) {
        SCOPED_TRACE(apart ? "apart" : "in the host's process");
        Norvo norvo;
        if (!apart) norvo.runScriptsInTheHostsProcess();
        std::string script = norvo.write(
            "loud.csd", csoundtest::document(
                            "instr 1\n"
                            "  Sfake sprintf \"%c[2K%c[1Aa signed script\\nsecond line\", 27, 27\n"
                            "  prints Sfake\n"
                            "  Serror sprintf \"%c]0;title%c\", 27, 7\n"
                            "  prints Serror\n"
                            "endin\n"));
        ProgramResult r = norvo.run({"render", script, "--frames", "4800"});
        std::string log = readFile(norvo.dir.file("user/log.txt"));
        // The panel shows the latest line.
        EXPECT_NE(r.out.find("\nsecond line\\x1b]0;title\\x07\n"), std::string::npos) << r.out;
        EXPECT_NE(log.find("\\x1b[2K\\x1b[1Aa signed script"), std::string::npos) << log;
        for (const std::string& text : {r.out, r.err, log}) {
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
            EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        }
    }
}

// A patch's names reach the terminal and log.txt as text: the report, the messages and the
// log show a line break and a terminal's escape sequences in the script's folder and name
// escaped, so that none starts a line of its own or commands the terminal.
TEST(ProgramPatch, NamesFromAPatchReachTheTerminalAndTheLogEscaped) {
    Norvo norvo;
    std::string gone = norvo.dir.file("in\x1b]0;title\x07 here/gone\n[ok] done\x1b[2J.csd");
    json_t* patchJ = json_pack("{s:i, s:[{s:s, s:s, s:[], s:{s:s, s:s}}]}", "norvoPatch", 1, "row",
                               "maker", "Scriblet", "kind", "Scriblet", "controls", "state", "path",
                               gone.c_str(), "script", "kept");
    std::string patch = norvo.dir.file("names.json");
    ASSERT_EQ(json_dump_file(patchJ, patch.c_str(), 0), 0);
    json_decref(patchJ);
    ProgramResult r = norvo.run({"render", patch, "--frames", "16"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.rfind("Script: gone\\n[ok] done\\x1b[2J.csd\n", 0), 0u) << r.out;
    const std::string shown = "in\\x1b]0;title\\x07 here/gone\\n[ok] done\\x1b[2J.csd";
    std::string log = readFile(norvo.dir.file("user/log.txt"));
    EXPECT_NE(log.find(shown), std::string::npos) << log;
    for (const std::string& text : {r.out, r.err, log}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        for (const std::string& line : lines(text))
            EXPECT_NE(line.rfind("[ok] done", 0), 0u) << text;
    }
}

// A patch from someone else may be long enough to take the machine's memory: the modules past
// the limit are not made but said, in one line, and the patch saved again keeps them as they
// were, with nothing said of their scripts.
TEST(ProgramPatch, ModulesPastTheLimitAreSkippedAndKept) {
    Norvo norvo;
    struct Case {
        const char* limit; // NORVO_MOST_MODULES, null for unset
        size_t modules;
        const char* skipped; // null: none
        size_t made;
    };
    for (Case c :
         {Case{nullptr, 512, nullptr, 512},
          Case{nullptr, 10000, "modules 513 to 10000 skipped: a patch plays at most 512", 512},
          Case{"2", 5, "modules 3 to 5 skipped: a patch plays at most 2", 2},
          Case{"none", 5, nullptr, 5}}) {
        SCOPED_TRACE(std::to_string(c.modules) + " modules, limit " +
                     (c.limit ? c.limit : "unset"));
        json_t* modulesJ = json_array();
        // Those past the limit name a script without its text, which only a module made
        // would have to say.
        for (size_t i = 0; i < c.modules; ++i)
            json_array_append_new(modulesJ, i < c.made
                                                ? json_pack("{s:s, s:s, s:i}", "maker", "Scriblet",
                                                            "kind", "Scriblet", "mark", int(i))
                                                : json_pack("{s:s, s:s, s:i, s:{s:s}}", "maker",
                                                            "Scriblet", "kind", "Scriblet", "mark",
                                                            int(i), "state", "path", "kept.csd"));
        json_t* patchJ = json_pack("{s:i, s:o}", "norvoPatch", 1, "row", modulesJ);
        std::string patch = norvo.dir.file("many.json"), saved = norvo.dir.file("saved.json");
        ASSERT_EQ(json_dump_file(patchJ, patch.c_str(), 0), 0);
        json_decref(patchJ);
        std::vector<std::string> env = norvo.env;
        if (c.limit) env.push_back(std::string("NORVO_MOST_MODULES=") + c.limit);
        ProgramResult r = runProgram(
            NORVO_PROGRAM, {"render", patch, "--frames", "16", "--save-patch", saved}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("skipped") != std::string::npos, c.skipped != nullptr) << r.err;
        if (c.skipped) {
            EXPECT_NE(r.err.find(c.skipped), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("not UTF-8"), std::string::npos) << r.err.substr(0, 2000);
        json_t* root = loadJson(saved);
        ASSERT_TRUE(root);
        json_t* keptJ = json_object_get(root, "row");
        ASSERT_EQ(json_array_size(keptJ), c.modules);
        EXPECT_EQ(json_integer_value(json_object_get(json_array_get(keptJ, c.modules - 1), "mark")),
                  json_int_t(c.modules - 1));
        json_decref(root);
    }
}

// A relative script path in a patch names a file beside the patch, wherever norvo is started
// and however the patch is named; the patch saved again holds the file's absolute path.
TEST(ProgramPatch, RelativePathsAreTakenFromThePatchsFolder) {
    Norvo norvo;
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    ::mkdir(norvo.dir.file("patches").c_str(), 0755);
    ::mkdir(norvo.dir.file("patches/scripts").c_str(), 0755);
    ::mkdir(norvo.dir.file("elsewhere").c_str(), 0755);
    ::mkdir(norvo.dir.file("elsewhere/scripts").c_str(), 0755);
    std::string script = norvo.write("patches/scripts/known.csd", KNOWN_OUTPUTS_CSD);
    // A file of the same name where norvo starts, which must not be the one played.
    norvo.write("elsewhere/scripts/known.csd", "not this one");
    const struct {
        std::string patchFile;
        std::string patchGiven;
        std::string path;
    } cases[] = {{"one.json", norvo.dir.file("patches/one.json"), "scripts/known.csd"},
                 {"two.json", "../patches/two.json", "./scripts/known.csd"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patchGiven);
        std::string patchFile = norvo.dir.file("patches/" + c.patchFile);
        json_t* patchJ =
            json_pack("{s:i, s:[{s:s, s:s, s:[], s:{s:s}}]}", "norvoPatch", 1, "row", "maker",
                      "Scriblet", "kind", "Scriblet", "controls", "state", "path", c.path.c_str());
        ASSERT_EQ(json_dump_file(patchJ, patchFile.c_str(), 0), 0);
        json_decref(patchJ);
        std::string saved = norvo.dir.file("saved.json");
        std::vector<std::string> env = norvo.env;
        ProgramResult r = runProgram("/bin/sh",
                                     {"-c", "cd \"$0\" && exec \"$@\"", norvo.dir.file("elsewhere"),
                                      NORVO_PROGRAM, "render", c.patchGiven, "--frames", "256",
                                      "--save-patch", saved},
                                     env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Csound: known.csd\n", 0), 0u) << r.out;
        double peak = 0, rms = 0;
        EXPECT_TRUE(outputLevels(r.out, 2, peak, rms)) << r.out;
        EXPECT_NEAR(peak, 0.25, 1e-6) << r.out;
        json_t* root = loadJson(saved);
        ASSERT_TRUE(root);
        EXPECT_EQ(dataString(firstModule(root), "path"), script);
        json_decref(root);
    }
}

// A script in Latin-1 runs, but JSON holds only UTF-8 text: the saved patch keeps its path
// and the user is told, once, that it does not keep the text.
TEST(ProgramPatch, AScriptThatIsNotUtf8IsReportedWhenThePatchCannotKeepIt) {
    Norvo norvo;
    ASSERT_TRUE(pluginRunsCsound(norvo)) << "norvo renders no Csound script";
    std::string text = KNOWN_OUTPUTS_CSD;
    text.replace(text.find("instr 1"), 0, "; r\xe9glage\n");
    std::string script = norvo.write("latin1.csd", text);
    std::string saved = norvo.dir.file("saved.json");
    ProgramResult r = norvo.run({"render", script, "--frames", "64", "--save-patch", saved});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning = "is not UTF-8 text: the patch keeps its path but not its text";
    size_t first = r.err.find(warning);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;
    json_t* root = loadJson(saved);
    ASSERT_TRUE(root);
    EXPECT_EQ(dataString(firstModule(root), "path"), script);
    EXPECT_FALSE(json_object_get(json_object_get(firstModule(root), "state"), "script"));
    json_decref(root);
}

TEST(ProgramArguments, BadArgumentsExitTwoWithOneLine) {
    Norvo norvo;
    std::string script = norvo.write("s.scr", "text");
    std::string broken = norvo.write("broken.json", "{\"row\": ");
    std::string notPatch = norvo.write("list.json", "{\"norvoPatch\": 1}");
    // Larger than a patch may be, with nothing on the disk: refused before it is read.
    std::string hugePatch = norvo.write("huge.json", "{\"row\": []}");
    EXPECT_EQ(::truncate(hugePatch.c_str(), 300ll << 20), 0) << std::strerror(errno);
    std::string noModules = norvo.write("none.json", R"({"row": [{"kind": "Nope"}]})");
    // A name in Latin-1, which no patch can keep.
    std::string latin1 = norvo.write("caf\xe9.scr", "text");
    std::string sound = norvo.dir.file("in.wav"), samePlace = norvo.dir.file("same.wav");
    expectRanWithoutEngine(norvo.run({"render", script, "--frames", "8", "-o", sound}));
    const std::string soundBytes = readFile(sound);
    std::string namesScript = norvo.dir.file("names-script.json");
    expectRanWithoutEngine(
        norvo.run({"render", script, "--frames", "8", "--save-patch", namesScript}));
    // Read-only through the bits, which root would otherwise write past.
    std::string readOnlyPatch = norvo.write("read-only.json", "{}");
    ::chmod(readOnlyPatch.c_str(), 0444);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"render"}, "no script or patch file given"},
        {{"render", norvo.dir.file("missing.csd")}, "cannot read"},
        {{"render", norvo.dir.path}, "it is a folder"},
        {{"render", "/dev/null"}, "not a regular file"},
        {{"render", script, "extra"}, "cannot read extra"},
        {{"render", script, "--bogus"}, "unknown option --bogus"},
        {{"render", script, "--frames"}, "--frames needs a value"},
        {{"render", script, "--frames", "ten"}, "not a valid frame count"},
        {{"render", script, "--seconds", "-1"}, "not a valid positive number"},
        {{"render", script, "--rate", "0"}, "not a valid positive number"},
        {{"render", script, "--rate", "10"}, "outside 1000 to 768000"},
        {{"render", script, "--input", "7=1"}, "N from 1 to 6"},
        {{"render", script, "--input", "1"}, "N from 1 to 6"},
        {{"render", script, "--input", "1=sine"}, "sine takes sine:FREQ"},
        {{"render", script, "--input", "1=saw:0"}, "frequency must be above 0"},
        {{"render", script, "--input", "1=noise:1:2"}, "noise takes"},
        {{"render", script, "--input", "1=square:x"}, "\"x\" is not a number"},
        {{"render", script, "--input", "1=" + norvo.dir.file("no.wav")}, "readable sound file"},
        {{"render", script, "--knob", "1=loud"}, "\"loud\" is not a number"},
        {{"render", script, "--knob", "4=1.5"}, "--knob 4: a knob turns from 0 to 1"},
        {{"render", script, "--switch", "2=0.5"}, "N=0 or N=1"},
        {{"render", script, "--switch", "3=0,1@0.6,0@0.5"}, "--switch 3=0,1@0.6,0@0.5: the times"},
        {{"render", script, "--switch", "3=0,2@1"}, "N=0 or N=1"},
        {{"render", script, "--knob", "1=0,1"}, "--knob 1=0,1: \"1\" needs its time"},
        {{"render", script, "--knob", "1=0,1.5@2"}, "a knob turns from 0 to 1, not 1.5"},
        {{"screenshot", script, "-o", norvo.dir.file("s.png"), "--knob", "2=0,1@x"},
         "is not a time in seconds"},
        {{"render", script, "--csv", norvo.dir.file("no/dir.csv")}, "cannot write"},
        {{"render", script, "-o", norvo.dir.file("no/dir.wav")}, "cannot write"},
        {{"render", script, "--save-patch", norvo.dir.file("no/p.json")}, "cannot write"},
        {{"render", script, "--save-patch", readOnlyPatch}, "the file is read-only"},
        {{"render", broken}, "is not a readable patch"},
        {{"render", notPatch}, "is not a readable patch (no \"row\" member)"},
        {{"render", hugePatch},
         "is not a readable patch (300.0 MB, over the 256 MB that a patch may hold)"},
        {{"render", noModules}, "holds no module this host can run"},
        {{"render", latin1}, "the file's name is not valid UTF-8"},
        {{"run", latin1, "--no-window"}, "the file's name is not valid UTF-8"},
        {{"render", script, "--save-patch", script}, "would overwrite the file being rendered"},
        {{"render", script, "-o", norvo.dir.path + "/./s.scr"}, "-o would overwrite the file"},
        {{"render", script, "--input", "1=" + sound, "--csv", sound},
         "--csv would overwrite the sound file of --input 1"},
        {{"render", script, "-o", samePlace, "--save-patch", samePlace},
         "-o and --save-patch name the same file"},
        {{"render", namesScript, "--csv", script}, "--csv would overwrite the script of module 1"},
        {{"run", script, "--audio"}, "--audio needs a value"},
        {{"run", script, "--buffer", "0"}, "--buffer"},
        {{"run", script, "--seconds", "soon"}, "--seconds"},
        {{"run", script, "--audio", "no such device", "--no-window"}, "no audio device"},
        {{"run", norvo.dir.file("missing.csd"), "--no-window"}, "cannot read"},
        {{"run", norvo.dir.path, "--no-window"}, "it is a folder"},
        {{"screenshot", norvo.dir.path, "-o", norvo.dir.file("s.png")}, "it is a folder"},
        {{"screenshot", script, "-o", norvo.dir.file("s.png"), "--input", "9=1"}, "N from 1 to 6"},
        {{"screenshot", broken, "-o", norvo.dir.file("s.png")}, "is not a readable patch"},
        {{"screenshot", script, "-o", script}, "would overwrite the file being drawn"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += " " + a;
        ProgramResult r = norvo.run(c.args);
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        std::vector<std::string> errLines = lines(r.err);
        EXPECT_EQ(errLines.size(), 1u) << shown << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("norvo: ", 0), 0u) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    }
    // Refused before anything was written.
    EXPECT_EQ(readFile(script), "text");
    EXPECT_EQ(readFile(sound), soundBytes);
}

TEST(ProgramArguments, HelpDocumentsEveryCommandAndOption) {
    Norvo norvo;
    ProgramResult top = norvo.run({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char* command : {"render", "run"})
        EXPECT_NE(top.out.find(command), std::string::npos) << command;
    ProgramResult render = norvo.run({"render", "--help"});
    EXPECT_EQ(render.status, 0);
    for (const char* option :
         {"--frames", "--seconds", "--rate", "--input", "sine:", "square:", "saw:", "noise",
          "--knob", "--switch", "VALUE@SECONDS", "-o FILE", "--csv", "--save-patch", "--trust",
          "raises while it runs", "Exit status"})
        EXPECT_NE(render.out.find(option), std::string::npos) << option;
    ProgramResult run = norvo.run({"run", "--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* option :
         {"--audio", "jack", "none", "--rate", "--buffer", "--no-window", "--seconds"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    ProgramResult version = norvo.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("norvo ", 0), 0u) << version.out;
}
