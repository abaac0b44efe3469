// norvo run --midi PORT under a JACK server (its dummy driver): a JACK client of the test's own
// sends notes on a MIDI port and records norvo's output 1, which plays each note's pitch.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include <jack/jack.h>
#include <jack/midiport.h>

#include "csound_support.hpp"
#include "jack_name_lock.hpp"
#include "program_process.hpp"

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

// Sends the note asked for (one note on, and a note off for the one before) and records its
// audio input. The process callback allocates nothing: the recording is made beforehand.
class Sender {
public:
    Sender() : recording(size_t(20 * RATE), 0.f) {
        jack_status_t status{};
        client = jack_client_open("midisender", JackOptions(JackNoStartServer | JackServerName),
                                  &status, SERVER_NAME);
        if (!client) return;
        midiOut = jack_port_register(client, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        audioIn = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        active = midiOut && audioIn && jack_set_process_callback(client, process, this) == 0 &&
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
    // The frequency of the recording between two frames, from its rising zero crossings.
    double frequency(int64_t from, int64_t to) const {
        double first = -1, last = -1;
        int crossings = 0;
        for (int64_t i = from + 1; i < to; ++i) {
            float a = recording[size_t(i - 1)], b = recording[size_t(i)];
            if (!(a < 0 && b >= 0)) continue;
            double at = double(i - 1) + a / (a - b);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
        return crossings > 1 ? (crossings - 1) * RATE / (last - first) : 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* midiOut = nullptr;
    jack_port_t* audioIn = nullptr;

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
            jack_midi_event_write(midi, 0, on, 3);
            self->sounding = key;
        }
        auto* in = static_cast<const float*>(jack_port_get_buffer(self->audioIn, frames));
        int64_t at = self->recorded.load(std::memory_order_relaxed);
        for (jack_nframes_t f = 0; f < frames && size_t(at) < self->recording.size(); ++f)
            self->recording[size_t(at++)] = in[f];
        self->recorded.store(at, std::memory_order_release);
        return 0;
    }

    std::vector<float> recording;
    std::atomic<int64_t> recorded{0};
    std::atomic<int> wanted{-1};
    int sounding = -1;
    bool active = false;
};

// norvo's first audio output port, empty while it has none.
std::string norvoOutput(jack_client_t* client) {
    const char** ports =
        jack_get_ports(client, "^norvo[^:]*:", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    std::string first = ports && ports[0] ? ports[0] : "";
    jack_free(ports);
    return first;
}

} // namespace

TEST(ProgramMidiJack, NotesFromAJackMidiPortPlayTheirPitches) {
    JackNameLock nameLock;
    TempDir dir;
    std::vector<std::string> jackEnv{std::string("JACK_DEFAULT_SERVER=") + SERVER_NAME,
                                     "JACK_NO_AUDIO_RESERVATION=1"};
    Background server =
        startProgram("jackd", {"-d", "dummy", "-r", std::to_string(RATE), "-p", "256"}, jackEnv,
                     dir.file("jackd"));
    ASSERT_GT(server.pid, 0);
    ASSERT_EQ(runProgram("jack_wait", {"-w", "-t", "20"}, jackEnv, std::chrono::seconds(30)).status,
              0);
    auto owned = std::make_unique<Sender>();
    Sender& sender = *owned;
    ASSERT_TRUE(sender.ok()) << "cannot open the test's JACK client";
    std::string voice = dir.write("voice.csd", VOICE_CSD);
    std::vector<std::string> env = jackEnv;
    for (const std::string& entry : norvoEnvironment(dir))
        env.push_back(entry);
    Background run = startProgram(NORVO_PROGRAM,
                                  {"run", "--no-window", "--audio", "jack", "--midi",
                                   "midisender:notes", "--seconds", "30", voice},
                                  env, dir.file("run"));
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(waitFor(
        [&] {
            std::string err = run.err();
            return err.find("playing on") != std::string::npos &&
                   err.find("reads the MIDI port JACK: midisender:notes") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << run.err();
    std::string output;
    ASSERT_TRUE(waitFor([&] { return !(output = norvoOutput(sender.client)).empty(); },
                        std::chrono::seconds(10)));
    ASSERT_EQ(jack_connect(sender.client, output.c_str(), jack_port_name(sender.audioIn)), 0);
    struct Note {
        int key;
        double hertz;
    };
    for (const Note& n : {Note{57, 220.0}, Note{69, 440.0}, Note{64, 329.6276}}) {
        sender.play(n.key);
        const int64_t from = sender.framesRecorded();
        // A quarter of a second for the note to arrive, then a quarter measured.
        const int64_t settled = from + RATE / 4, until = settled + RATE / 4;
        ASSERT_TRUE(
            waitFor([&] { return sender.framesRecorded() >= until; }, std::chrono::seconds(10)));
        EXPECT_NEAR(sender.frequency(settled, until), n.hertz, n.hertz * 0.01) << "key " << n.key;
    }
    EXPECT_EQ(run.stop(), 0) << run.err();
    // The test's client leaves before its server does.
    owned.reset();
    server.stop();
}
