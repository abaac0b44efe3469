// The MIDI module offline: a MIDI file written by the test, rendered through the module into a
// voice script and from the module's own outputs, and the files the render refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include <jansson.h>

#include "csound_support.hpp"
#include "midi_files.hpp"
#include "program_process.hpp"

using namespace program_test;
using namespace midi_test;

namespace {

constexpr int KSMPS = 32;
// From a message to the voice's outputs: the cable's frame, the period in which the script's
// k-rate read waits for it, and the script's own 2 * ksmps - 1.
constexpr size_t VOICE_DELAY = 3 * KSMPS;

// A sine at the pitch of in 1 (V/oct, 0 V middle C) on out 1; the gate (in 2) and velocity
// (in 3) copied to outs 2 and 3.
const std::string VOICE_CSD = csoundtest::document(R"(instr 1
  kvoct chnget "in1"
  chnset poscil(5, 261.6256 * 2 ^ kvoct), "out1"
  chnset upsamp(chnget:k("in2")), "out2"
  chnset upsamp(chnget:k("in3")), "out3"
endin)",
                                                   32);

std::vector<uint8_t> on(int key, int velocity) {
    return {0x90, uint8_t(key), uint8_t(velocity)};
}
std::vector<uint8_t> off(int key) {
    return {0x80, uint8_t(key), 0};
}

// The frequency of a sine from its rising zero crossings between frames from and to.
double frequency(const std::vector<double>& signal, size_t from, size_t to, double rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to && i < signal.size(); ++i) {
        if (!(signal[i - 1] < 0 && signal[i] >= 0)) continue;
        // The crossing between the two frames.
        double at = double(i - 1) + signal[i - 1] / (signal[i - 1] - signal[i]);
        if (first < 0) first = at;
        last = at;
        ++crossings;
    }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0;
}

size_t firstFrameAtLeast(const std::vector<double>& column, size_t from, double level) {
    for (size_t i = from; i < column.size(); ++i)
        if (column[i] >= level) return i;
    return column.size();
}

} // namespace

// Three notes through the module into the voice: each plays its pitch, its gate opens within
// the voice's delay (VOICE_DELAY) of the note's time and closes after it, and its velocity
// follows.
TEST(ProgramMidi, AFilePlaysItsNotesThroughAVoiceInBothPlacements) {
    struct Note {
        int key;
        int velocity;
        uint32_t onTick, offTick;
        double hertz;
    };
    const std::vector<Note> notes = {
        {57, 100, 240, 576, 220.0}, {69, 64, 720, 1056, 440.0}, {76, 127, 1200, 1536, 659.2551}};
    std::vector<TimedMessage> track;
    for (const Note& n : notes) {
        track.push_back({n.onTick, on(n.key, n.velocity)});
        track.push_back({n.offTick, off(n.key)});
    }
    for (bool apart : {true, false}) {
        SCOPED_TRACE(apart ? "apart" : "in the host's process");
        Norvo norvo;
        if (!apart) norvo.runScriptsInTheHostsProcess();
        std::string voice = norvo.write("voice.csd", VOICE_CSD);
        std::string midi = norvo.write("notes.mid", midiFile({track}));
        std::string csv = norvo.dir.file("out.csv");
        ProgramResult r =
            norvo.run({"render", "--midi", midi, voice, "--seconds", "1.8", "--csv", csv});
        ASSERT_EQ(r.status, 0) << r.err;
        // The panel's display names the host module.
        EXPECT_NE(r.out.find("module 2: MIDI\n"), std::string::npos) << r.out;
        auto columns = testfiles::csvColumns(readFile(csv));
        const std::vector<double>& tone = columns["out1"];
        const std::vector<double>& gate = columns["out2"];
        const std::vector<double>& velocity = columns["out3"];
        ASSERT_EQ(gate.size(), size_t(1.8 * 48000));
        for (const Note& n : notes) {
            SCOPED_TRACE("key " + std::to_string(n.key));
            const size_t onFrame = n.onTick * FRAMES_PER_TICK;
            const size_t offFrame = n.offTick * FRAMES_PER_TICK;
            size_t opened = firstFrameAtLeast(gate, onFrame - VOICE_DELAY, 5);
            EXPECT_GE(opened, onFrame);
            EXPECT_LE(opened, onFrame + VOICE_DELAY);
            EXPECT_LT(gate[offFrame + VOICE_DELAY], 1) << "the gate stays open after the note";
            EXPECT_NEAR(velocity[onFrame + VOICE_DELAY], 10.0 * n.velocity / 127, 1e-4);
            // The note's own stretch, past the delay.
            double hertz = frequency(tone, onFrame + VOICE_DELAY, offFrame, 48000);
            EXPECT_NEAR(hertz, n.hertz, n.hertz * 0.01);
        }
    }
}

// The module's own outputs heard directly: every message lands on the frame of its tick.
TEST(ProgramMidi, TheModulesOutputsChangeOnTheFramesOfTheirMessages) {
    // Tempo on the first track, notes on the second and the clock on the third: the tracks
    // merge in time order.
    const std::vector<TimedMessage> notes = {
        {10, on(60, 127)},        // C4 held
        {20, on(64, 50)},         // E4 over it: the last note sounds
        {30, off(64)},            // back to the C held
        {40, {0xE0, 0x7F, 0x7F}}, // bend to the top: two semitones up
        {50, {0xB1, 0x01, 0x7F}}, // the modulation wheel to the top, on channel 2
        {60, off(60)},            // nothing held: the gate closes, the pitch stays
        {70, {0x90, 67, 0}},      // a note on of velocity 0 is a note off
    };
    // Real-time messages are escaped in a file (F7, length 1).
    const std::vector<TimedMessage> clock = {{80, {0xF7, 0x01, 0xFA}}, {81, {0xF7, 0x01, 0xF8}}};
    Norvo norvo;
    std::string voice = norvo.write("voice.csd", VOICE_CSD);
    std::string midi = norvo.write("parts.mid", midiFile({notes, clock}));
    std::string csv = norvo.dir.file("midi.csv");
    ProgramResult r = norvo.run(
        {"render", voice, "--midi", midi, "--out", "2", "--frames", "4200", "--csv", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    auto columns = testfiles::csvColumns(readFile(csv));
    struct Expect {
        int frame;
        const char* column;
        double volts;
    };
    const double semitone = 1.0 / 12;
    const std::vector<Expect> expected = {
        {499, "out2", 0},
        {500, "out2", 10},
        {500, "out1", 0},
        {500, "out3", 10},
        {999, "out1", 0},
        {1000, "out1", 4 * semitone},
        {1000, "out3", 50 * 10.0 / 127},
        {1500, "out1", 0},
        {1500, "out2", 10},
        {1999, "out1", 0},
        {2000, "out1", 2 * semitone},
        {2499, "out4", 0},
        {2500, "out4", 10},
        {2999, "out2", 10},
        {3000, "out2", 0},
        {3000, "out1", 2 * semitone},
        {3499, "out2", 0},
        {3999, "out6", 0},
        {4000, "out6", 10},
        {4047, "out6", 10},
        {4048, "out6", 0},
        {4049, "out5", 0},
        {4050, "out5", 10},
        {4097, "out5", 10},
        {4098, "out5", 0},
    };
    for (const Expect& e : expected)
        EXPECT_NEAR(columns[e.column].at(size_t(e.frame)), e.volts, 1e-5)
            << e.column << " at frame " << e.frame;
}

// --midi's module is numbered after the scripts and feeds V/oct, gate and velocity to inputs 1,
// 2 and 3 of module 1, unless a cable from it says otherwise; an input that is taken already
// is left alone. The wires as the saved patch holds them.
TEST(ProgramMidi, TheMidiModulesDefaultCablesGiveWayToTheCommandLines) {
    struct Case {
        const char* what;
        int scripts;
        std::vector<std::string> args;
        std::vector<std::string> wires;
    };
    const std::vector<Case> cases = {
        {"by default", 1, {}, {"2.out1:1.in1", "2.out2:1.in2", "2.out3:1.in3"}},
        {"a cable from the MIDI module", 1, {"--cable", "2.out5:1.in6"}, {"2.out5:1.in6"}},
        {"an input fed by --input", 1, {"--input", "2=5"}, {"2.out1:1.in1", "2.out3:1.in3"}},
        {"an input that another module's cable takes",
         2,
         {"--cable", "2.out1:1.in1"},
         {"2.out1:1.in1", "3.out2:1.in2", "3.out3:1.in3"}},
    };
    Norvo norvo;
    std::string voice = norvo.write("voice.csd", VOICE_CSD);
    std::string midi = norvo.write("note.mid", midiFile({{{0, on(60, 100)}}}));
    std::string patch = norvo.dir.file("saved.json");
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", "--midi",       midi, "--frames",
                                         "10",     "--save-patch", patch};
        for (int i = 0; i < c.scripts; ++i)
            args.push_back(voice);
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = norvo.run(args);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        json_t* root = json_load_file(patch.c_str(), 0, nullptr);
        ASSERT_TRUE(root) << c.what;
        std::vector<std::string> wires;
        size_t i;
        json_t* wire;
        json_array_foreach(json_object_get(root, "cords"), i, wire) {
            auto n = [&](const char* key) {
                return std::to_string(json_integer_value(json_object_get(wire, key)));
            };
            wires.push_back(n("fromModule") + ".out" + n("output") + ":" + n("toModule") + ".in" +
                            n("input"));
        }
        json_t* last = json_array_get(json_object_get(root, "row"), size_t(c.scripts));
        EXPECT_STREQ(json_string_value(json_object_get(last, "kind")), "MIDI") << c.what;
        json_decref(root);
        EXPECT_EQ(wires, c.wires) << c.what;
    }
}

// A file that is not a MIDI file, or whose lengths point past its end, is refused before
// anything plays, named as printable text.
TEST(ProgramMidi, BadMidiFilesAreRefusedWithStatusTwo) {
    std::string good = midiFile({{{0, on(60, 100)}}});
    std::string pastEnd = good;
    // The note track's length (after the header and the tempo track) made longer than the file.
    pastEnd[14 + 8 + 11 + 4] = char(0x7F);
    // A note track cut inside its last event, its length made to match.
    std::string cut = good.substr(0, good.size() - 5);
    cut[14 + 8 + 11 + 7] = char(cut.size() - (14 + 8 + 11 + 8));
    std::string fewerTracks = good;
    fewerTracks[11] = 9;
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"text.mid", "not a MIDI file at all", "no MThd header"},
        {"past\x01"
         "end.mid",
         pastEnd, "runs past the end"},
        {"tracks.mid", fewerTracks, "fewer tracks than its header says"},
        {"empty.mid", "", "no MThd header"},
        {"cut.mid", cut, "ends inside an event"},
    };
    Norvo norvo;
    std::string voice = norvo.write("voice.csd", VOICE_CSD);
    for (const Case& c : cases) {
        std::string midi = norvo.write(c.name, c.bytes);
        ProgramResult r = norvo.run({"render", voice, "--midi", midi, "--frames", "100"});
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x01'), std::string::npos) << "the name is shown as printable text";
    }
    ProgramResult missing =
        norvo.run({"render", voice, "--midi", norvo.dir.file("none.mid"), "--frames", "100"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open the MIDI file"), std::string::npos) << missing.err;
}
