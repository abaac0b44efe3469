// norvo run under a JACK server (its dummy driver), heard through a JACK client of the test's
// own: notes sent on its MIDI port play their pitches through the host's MIDI module (--midi
// PORT) and through a script's own Csound MIDI input, in either placement; and a patch's Audio
// module plays what its inputs carry and carries the device's inputs on its outputs, also
// once the window has changed the patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include <jansson.h>

#include <jack/jack.h>
#include <jack/midiport.h>

#include "csound_support.hpp"
#include "jack_name_lock.hpp"
#include "program_process.hpp"
#include "program_window.hpp"

using namespace program_test;

namespace {

constexpr int RATE = 48000;
const char* const SERVER_NAME = "norvo-test";

// A sine at the pitch of in 1 (V/oct, 0 V middle C), at full scale while the gate (in 2) is on.
const std::string VOICE_CSD = csoundtest::document(R"(instr 1
  kvoct chnget "in1"
  kgate chnget "in2"
  chnset poscil(kgate / 2, 261.6256 * 2 ^ kvoct), "out1"
endin)",
                                                   32);

// The same voice from Csound's own MIDI input: a JACK MIDI port that Csound opens itself.
const std::string OWN_MIDI_CSD =
    csoundtest::document(R"(massign 0, 1
instr 1
  chnmix poscil(2.5, cpsmidi()), "out1"
endin)",
                         32, "1", "f 0 3600", "-+rtaudio=jack -M0 -+rtmidi=jack");

// Sends the note asked for (one note on, and a note off for the one before), plays a sine of
// 0.1 of full scale on its audio output while asked, and records its two audio inputs. The
// process callback allocates nothing: the recordings are made beforehand.
class Sender {
public:
    static constexpr int INPUTS = 2;

    Sender() {
        for (std::vector<float>& r : recording)
            r.assign(size_t(20 * RATE), 0.f);
        jack_status_t status{};
        client = jack_client_open("midisender", JackOptions(JackNoStartServer | JackServerName),
                                  &status, SERVER_NAME);
        if (!client) return;
        midiOut = jack_port_register(client, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        audioOut = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        active = midiOut && audioOut;
        for (int i = 0; i < INPUTS; ++i) {
            const std::string name = "in" + std::to_string(i + 1);
            audioIn[i] = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsInput, 0);
            active = active && audioIn[i];
        }
        active = active && jack_set_process_callback(client, process, this) == 0 &&
                 jack_activate(client) == 0;
    }
    ~Sender() {
        if (!client) return;
        if (active) jack_deactivate(client);
        jack_client_close(client);
    }
    bool ok() const { return active; }
    int64_t framesRecorded() const { return recorded.load(std::memory_order_acquire); }
    void play(int key) { wanted.store(key, std::memory_order_release); }
    void playSine(double hertz) { sineHertz.store(hertz, std::memory_order_release); }
    // The frequency of input 1's (or 2's) recording between two frames, from its rising zero
    // crossings.
    double frequency(int64_t from, int64_t to, int input = 1) const {
        const std::vector<float>& recorded = recording[input - 1];
        double first = -1, last = -1;
        int crossings = 0;
        for (int64_t i = from + 1; i < to; ++i) {
            float a = recorded[size_t(i - 1)], b = recorded[size_t(i)];
            if (!(a < 0 && b >= 0)) continue;
            double at = double(i - 1) + a / (a - b);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
        return crossings > 1 ? (crossings - 1) * RATE / (last - first) : 0;
    }
    // The largest magnitude of input 1's (or 2's) recording between two frames.
    float peak(int64_t from, int64_t to, int input = 1) const {
        float most = 0.f;
        for (int64_t i = from; i < to; ++i)
            most = std::max(most, std::fabs(recording[input - 1][size_t(i)]));
        return most;
    }

    jack_client_t* client = nullptr;
    jack_port_t* midiOut = nullptr;
    jack_port_t* audioOut = nullptr;
    jack_port_t* audioIn[INPUTS] = {};

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Sender*>(arg);
        void* midi = jack_port_get_buffer(self->midiOut, frames);
        jack_midi_clear_buffer(midi);
        int key = self->wanted.load(std::memory_order_acquire);
        if (key != self->sounding) {
            if (self->sounding >= 0) {
                unsigned char off[3] = {0x80, (unsigned char)self->sounding, 0};
                jack_midi_event_write(midi, 0, off, 3);
            }
            unsigned char on[3] = {0x90, (unsigned char)key, 100};
            if (key >= 0) jack_midi_event_write(midi, 0, on, 3);
            self->sounding = key;
        }
        auto* out = static_cast<float*>(jack_port_get_buffer(self->audioOut, frames));
        const double hertz = self->sineHertz.load(std::memory_order_acquire);
        for (jack_nframes_t f = 0; f < frames; ++f) {
            out[f] = hertz > 0 ? float(0.1 * std::sin(self->phase)) : 0.f;
            self->phase = std::fmod(self->phase + 2 * M_PI * hertz / RATE, 2 * M_PI);
        }
        const int64_t start = self->recorded.load(std::memory_order_relaxed);
        int64_t at = start;
        for (int i = 0; i < INPUTS; ++i) {
            auto* in = static_cast<const float*>(jack_port_get_buffer(self->audioIn[i], frames));
            std::vector<float>& recorded = self->recording[i];
            at = start;
            for (jack_nframes_t f = 0; f < frames && size_t(at) < recorded.size(); ++f)
                recorded[size_t(at++)] = in[f];
        }
        self->recorded.store(at, std::memory_order_release);
        return 0;
    }

    std::vector<float> recording[INPUTS];
    std::atomic<int64_t> recorded{0};
    std::atomic<int> wanted{-1};
    std::atomic<double> sineHertz{0};
    double phase = 0;
    int sounding = -1;
    bool active = false;
};

// The audio ports of norvo's client of one direction, in their order; empty while it has none.
std::vector<std::string> norvoPorts(jack_client_t* client, unsigned long direction) {
    const char** ports = jack_get_ports(client, "^norvo[^:]*:", JACK_DEFAULT_AUDIO_TYPE, direction);
    std::vector<std::string> names;
    for (size_t i = 0; ports && ports[i]; ++i)
        names.push_back(ports[i]);
    jack_free(ports);
    return names;
}

// Waits until norvo's client has at least two audio ports each way, and gives them.
bool waitForNorvoPorts(jack_client_t* client, std::vector<std::string>& inputs,
                       std::vector<std::string>& outputs, std::chrono::seconds seconds) {
    return waitFor(
        [&] {
            inputs = norvoPorts(client, JackPortIsInput);
            outputs = norvoPorts(client, JackPortIsOutput);
            return inputs.size() >= 2 && outputs.size() >= 2;
        },
        seconds);
}

// A script that plays its input 1 doubled on its output 1.
const char* const DOUBLER = R"(instr 1
  chnset chnget:a("in1") * 2, "out1"
endin)";

// A patch of the doubler script at path, alone or with an Audio module whose output 1 feeds the
// script's input 1 and whose input 2 plays the script's output 1.
std::string doublerPatch(const std::string& path, bool withAudioModule) {
    std::string script =
        "{\"maker\": \"Scriblet\", \"kind\": \"Scriblet\", \"state\": {\"path\": \"" + path +
        "\"}}";
    if (!withAudioModule) return "{\"row\": [" + script + "]}";
    return "{\"row\": [" + script +
           ", {\"maker\": \"Norvo\", \"kind\": \"Audio\"}], \"cords\": [{\"fromModule\": 2, "
           "\"output\": 1, \"toModule\": 1, \"input\": 1}, {\"fromModule\": 1, \"output\": 1, "
           "\"toModule\": 2, \"input\": 2}]}";
}

// The MIDI input port that a script's Csound opened, empty while there is none.
std::string csoundMidiInput(jack_client_t* client) {
    const char** ports =
        jack_get_ports(client, "^csound6-midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    std::string first = ports && ports[0] ? ports[0] : "";
    jack_free(ports);
    return first;
}

// A JACK server of the test's own and the test's client on it.
struct JackRig {
    JackNameLock nameLock;
    TempDir dir;
    std::vector<std::string> env{std::string("JACK_DEFAULT_SERVER=") + SERVER_NAME,
                                 "JACK_NO_AUDIO_RESERVATION=1"};
    Background server;
    std::unique_ptr<Sender> sender;

    bool start() {
        server = startProgram("jackd", {"-d", "dummy", "-r", std::to_string(RATE), "-p", "256"},
                              env, dir.file("jackd"));
        if (server.pid <= 0 ||
            runProgram("jack_wait", {"-w", "-t", "20"}, env, std::chrono::seconds(30)).status != 0)
            return false;
        sender = std::make_unique<Sender>();
        return sender->ok();
    }
    // norvo run of args, its user folder in folder, the scripts apart unless inProcess.
    Background runNorvo(const TempDir& folder, bool inProcess,
                        const std::vector<std::string>& args) const {
        if (inProcess) {
            ::mkdir(folder.file("user").c_str(), 0755);
            writeFile(folder.file("user/Ostrel-Scriblet.json"),
                      "{\"runScriptsInOwnProcess\": false}");
        }
        std::vector<std::string> all = env;
        for (const std::string& entry : norvoEnvironment(folder))
            all.push_back(entry);
        return startProgram(NORVO_PROGRAM, args, all, folder.file("run"));
    }
    ~JackRig() {
        // The test's client leaves before its server does.
        sender.reset();
        server.stop();
    }
};

// norvo run's window on the doubler's patch, with the Audio module or alone, playing through the
// rig's server, and its ports once it has two each way; empty, or why it did not come up.
std::string openDoublerWindow(JackRig& rig, LiveWindow& live, bool withAudioModule,
                              std::vector<std::string>& inputs, std::vector<std::string>& outputs) {
    if (!live.x.waitUntilUp()) return live.why();
    std::string doubler = live.dir.write("double.csd", csoundtest::document(DOUBLER));
    writeFile(live.patch, doublerPatch(doubler, withAudioModule));
    live.audio = "jack";
    live.runEnv = rig.env;
    if (!live.reopen()) return live.why();
    if (!waitForNorvoPorts(rig.sender->client, inputs, outputs, std::chrono::seconds(20)))
        return "norvo's JACK ports did not come\n" + live.why();
    return "";
}

} // namespace

// Each test with a JACK server and a client of the test's own on it.
class ProgramMidiJack : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.start()) << "cannot start jackd or the test's JACK client\n"
                                 << rig.server.err();
    }
    JackRig rig;
};

// Notes from the test's port through the host's MIDI module into a voice, and into a script
// that reads MIDI itself, in each placement: each note plays its pitch on output 1.
TEST_F(ProgramMidiJack, NotesFromAJackMidiPortPlayTheirPitches) {
    Sender& sender = *rig.sender;
    struct Case {
        const char* what;
        const std::string& script;
        bool hostModule; // --midi PORT, else the script's own port
        bool inProcess;
    };
    const std::vector<Case> cases = {
        {"the host's MIDI module", VOICE_CSD, true, false},
        {"Csound's own MIDI, apart", OWN_MIDI_CSD, false, false},
        {"Csound's own MIDI, in the host's process", OWN_MIDI_CSD, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string voice = dir.write("voice.csd", c.script);
        std::vector<std::string> args = {"run",  "--no-window", "--audio",
                                         "jack", "--seconds",   "30"};
        if (c.hostModule) args.insert(args.end(), {"--midi", "midisender:notes"});
        args.push_back(voice);
        Background run = rig.runNorvo(dir, c.inProcess, args);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(waitFor(
            [&] {
                std::string err = run.err();
                return err.find("playing on") != std::string::npos &&
                       (!c.hostModule || err.find("reads the MIDI port JACK: midisender:notes") !=
                                             std::string::npos);
            },
            std::chrono::seconds(30)))
            << run.err();
        std::vector<std::string> outputs;
        ASSERT_TRUE(waitFor(
            [&] { return !(outputs = norvoPorts(sender.client, JackPortIsOutput)).empty(); },
            std::chrono::seconds(10)));
        ASSERT_EQ(
            jack_connect(sender.client, outputs[0].c_str(), jack_port_name(sender.audioIn[0])), 0);
        if (!c.hostModule) {
            std::string port;
            ASSERT_TRUE(waitFor([&] { return !(port = csoundMidiInput(sender.client)).empty(); },
                                std::chrono::seconds(10)))
                << run.err();
            ASSERT_EQ(jack_connect(sender.client, jack_port_name(sender.midiOut), port.c_str()), 0);
        }
        struct Note {
            int key;
            double hertz;
        };
        for (const Note& n : {Note{57, 220.0}, Note{69, 440.0}, Note{64, 329.6276}}) {
            sender.play(n.key);
            const int64_t from = sender.framesRecorded();
            // A quarter of a second for the note to arrive, then a quarter measured.
            const int64_t settled = from + RATE / 4, until = settled + RATE / 4;
            ASSERT_TRUE(waitFor([&] { return sender.framesRecorded() >= until; },
                                std::chrono::seconds(10)));
            EXPECT_NEAR(sender.frequency(settled, until), n.hertz, n.hertz * 0.01)
                << "key " << n.key;
        }
        EXPECT_EQ(run.stop(), 0) << run.err();
        // Csound's port goes with the run, so that the next run's is the one found.
        EXPECT_TRUE(waitFor([&] { return csoundMidiInput(sender.client).empty(); },
                            std::chrono::seconds(10)));
        // The next run's note starts anew.
        sender.play(-1);
    }
}

// A patch with an Audio module: the device's input 1 reaches a script through the module's
// output 1, and the script's doubled copy reaches the device's output 2 through the module's
// input 2. The device's output 1 stays silent, though module 1, heard by default without an
// Audio module, plays the copy on its output 1.
TEST_F(ProgramMidiJack, AnAudioModulePlaysItsInputsAndCarriesTheDevicesInputs) {
    Sender& sender = *rig.sender;
    TempDir dir;
    std::string doubler = dir.write("double.csd", csoundtest::document(DOUBLER));
    std::string patch = dir.write("audio.json", doublerPatch(doubler, true));
    Background run = rig.runNorvo(
        dir, false, {"run", "--no-window", "--audio", "jack", "--seconds", "30", patch});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(waitFor([&] { return run.err().find("playing on") != std::string::npos; },
                        std::chrono::seconds(30)))
        << run.err();
    std::vector<std::string> inputs, outputs;
    ASSERT_TRUE(waitForNorvoPorts(sender.client, inputs, outputs, std::chrono::seconds(10)));
    ASSERT_EQ(jack_connect(sender.client, jack_port_name(sender.audioOut), inputs[0].c_str()), 0);
    for (int i = 0; i < Sender::INPUTS; ++i)
        ASSERT_EQ(jack_connect(sender.client, outputs[size_t(i)].c_str(),
                               jack_port_name(sender.audioIn[i])),
                  0);
    sender.playSine(220.0);
    const int64_t settled = sender.framesRecorded() + RATE / 4, until = settled + RATE / 4;
    ASSERT_TRUE(
        waitFor([&] { return sender.framesRecorded() >= until; }, std::chrono::seconds(10)));
    EXPECT_NEAR(sender.frequency(settled, until, 2), 220.0, 2.2);
    EXPECT_NEAR(sender.peak(settled, until, 2), 0.2f, 0.004f);
    EXPECT_EQ(sender.peak(settled, until, 1), 0.f);
    EXPECT_EQ(run.stop(), 0) << run.err();
}

// The same patch in the window: a module added from the menu of empty space publishes the
// patch anew, and the device still feeds and plays the Audio module.
TEST_F(ProgramMidiJack, TheWindowsChangesKeepTheAudioModuleAsTheDevice) {
    Sender& sender = *rig.sender;
    LiveWindow live;
    std::vector<std::string> inputs, outputs;
    ASSERT_EQ(openDoublerWindow(rig, live, true, inputs, outputs), "");
    ASSERT_EQ(jack_connect(sender.client, jack_port_name(sender.audioOut), inputs[0].c_str()), 0);
    ASSERT_EQ(jack_connect(sender.client, outputs[1].c_str(), jack_port_name(sender.audioIn[1])),
              0);
    sender.playSine(220.0);
    // A quarter of a second measured after a quarter to settle.
    auto measured = [&] {
        const int64_t settled = sender.framesRecorded() + RATE / 4, until = settled + RATE / 4;
        EXPECT_TRUE(
            waitFor([&] { return sender.framesRecorded() >= until; }, std::chrono::seconds(10)));
        return std::make_pair(sender.frequency(settled, until, 2), sender.peak(settled, until, 2));
    };
    std::pair<double, float> before = measured();
    EXPECT_NEAR(before.first, 220.0, 2.2);
    EXPECT_NEAR(before.second, 0.2f, 0.004f);

    // A module added to the right of the two, seen in the patch that Ctrl+S saves.
    live.xdotool({"windowsize", "--sync", live.window, "800", "380"});
    live.click("click", 3, 500.f, 200.f);
    live.click("click", 1, 510.f, 230.f);
    live.xdotool({"key", "ctrl+s"});
    ASSERT_TRUE(waitFor(
        [&] {
            json_t* saved = json_load_file(live.patch.c_str(), 0, nullptr);
            size_t modules = json_array_size(json_object_get(saved, "row"));
            json_decref(saved);
            return modules == 3;
        },
        std::chrono::seconds(10)))
        << live.why();
    std::pair<double, float> after = measured();
    EXPECT_NEAR(after.first, 220.0, 2.2);
    EXPECT_NEAR(after.second, 0.2f, 0.004f);
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}

// A MIDI module of a patch that names no port reads the one chosen in its panel's menu: the
// notes play through its cables into the voice, and the patch saves the port.
TEST_F(ProgramMidiJack, AMidiModuleReadsThePortChosenInItsMenu) {
    Sender& sender = *rig.sender;
    LiveWindow live;
    ASSERT_TRUE(live.x.waitUntilUp()) << live.why();
    std::string voice = live.dir.write("voice.csd", VOICE_CSD);
    writeFile(live.patch,
              "{\"row\": [{\"maker\": \"Scriblet\", \"kind\": \"Scriblet\", \"state\": "
              "{\"path\": \"" +
                  voice +
                  "\"}}, {\"maker\": \"Norvo\", \"kind\": \"MIDI\"}], \"cords\": "
                  "[{\"fromModule\": 2, \"output\": 1, \"toModule\": 1, \"input\": 1}, "
                  "{\"fromModule\": 2, \"output\": 2, \"toModule\": 1, \"input\": 2}]}");
    live.audio = "jack";
    live.runEnv = rig.env;
    ASSERT_TRUE(live.reopen()) << live.why();
    live.xdotool({"windowsize", "--sync", live.window, "800", "380"});
    // The MIDI panel is right of the script's, 225 pixels in. Its menu, opened above its jacks:
    // its title, "Initialize", "Remove module", the ports' heading, "None", then the ports.
    live.click("click", 3, 255.f, 40.f);
    live.click("click", 1, 265.f, 150.f);
    ASSERT_TRUE(waitFor(
        [&] {
            return live.norvo.err().find(
                       "a MIDI module reads the MIDI port JACK: midisender:notes") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)))
        << live.why();
    std::vector<std::string> outputs;
    ASSERT_TRUE(
        waitFor([&] { return !(outputs = norvoPorts(sender.client, JackPortIsOutput)).empty(); },
                std::chrono::seconds(10)));
    ASSERT_EQ(jack_connect(sender.client, outputs[0].c_str(), jack_port_name(sender.audioIn[0])),
              0);
    for (const auto& [key, hertz] : {std::pair<int, double>{57, 220.0}, {69, 440.0}}) {
        sender.play(key);
        const int64_t settled = sender.framesRecorded() + RATE / 4, until = settled + RATE / 4;
        ASSERT_TRUE(
            waitFor([&] { return sender.framesRecorded() >= until; }, std::chrono::seconds(10)));
        EXPECT_NEAR(sender.frequency(settled, until), hertz, hertz * 0.01) << "key " << key;
    }
    std::remove(live.patch.c_str());
    live.xdotool({"key", "ctrl+s"});
    std::string port;
    EXPECT_TRUE(waitFor(
        [&] {
            json_t* saved = json_load_file(live.patch.c_str(), 0, nullptr);
            json_t* midi = json_array_get(json_object_get(saved, "row"), 1);
            const char* name =
                json_string_value(json_object_get(json_object_get(midi, "state"), "port"));
            port = name ? name : "";
            json_decref(saved);
            return !port.empty();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(port, "midisender:notes");
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}

// An Audio module added in the window becomes the device: the device's input 1, which fed the
// script's input 1 directly, then reaches it only through the module's output 1, and the
// device's output 2 plays the module's input 2.
TEST_F(ProgramMidiJack, AnAudioModuleAddedInTheWindowBecomesTheDevice) {
    Sender& sender = *rig.sender;
    LiveWindow live;
    std::vector<std::string> inputs, outputs;
    ASSERT_EQ(openDoublerWindow(rig, live, false, inputs, outputs), "");
    ASSERT_EQ(jack_connect(sender.client, jack_port_name(sender.audioOut), inputs[0].c_str()), 0);
    for (int i = 0; i < Sender::INPUTS; ++i)
        ASSERT_EQ(jack_connect(sender.client, outputs[size_t(i)].c_str(),
                               jack_port_name(sender.audioIn[i])),
                  0);
    sender.playSine(220.0);
    // The peaks of the device's two outputs over a quarter of a second, after a quarter.
    auto peaks = [&] {
        const int64_t settled = sender.framesRecorded() + RATE / 4, until = settled + RATE / 4;
        EXPECT_TRUE(
            waitFor([&] { return sender.framesRecorded() >= until; }, std::chrono::seconds(10)));
        return std::make_pair(sender.peak(settled, until, 1), sender.peak(settled, until, 2));
    };
    std::pair<float, float> before = peaks();
    EXPECT_NEAR(before.first, 0.2f, 0.004f);
    EXPECT_EQ(before.second, 0.f);

    // The Audio module, the third entry under the menu's title, at 400 pixels; then its
    // output 1 (a column 43 pixels in) to the script's input 1, and the script's output 1 to
    // its input 2 (17 pixels in, the second jack down).
    live.xdotool({"windowsize", "--sync", live.window, "800", "380"});
    live.click("click", 3, 400.f, 200.f);
    live.click("click", 1, 410.f, 250.f);
    live.drag(443.f, 62.f, 23.9144f, 283.54f);
    live.drag(23.9144f, 331.44f, 417.f, 100.f);
    live.xdotool({"key", "ctrl+s"});
    ASSERT_TRUE(waitFor(
        [&] {
            json_t* saved = json_load_file(live.patch.c_str(), 0, nullptr);
            size_t cords = json_array_size(json_object_get(saved, "cords"));
            json_decref(saved);
            return cords == 2;
        },
        std::chrono::seconds(10)))
        << live.why();
    std::pair<float, float> after = peaks();
    EXPECT_EQ(after.first, 0.f);
    EXPECT_NEAR(after.second, 0.2f, 0.004f);
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}
