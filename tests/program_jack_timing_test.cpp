// norvo run under a JACK server (its dummy driver) at a chosen period, heard through a JACK
// client of the test's own that plays into input 1 and records output 1: how many frames an
// input takes to come out, with the script in the host's process and apart, and whether saves
// of a playing script leave a gap or a click.
//
// Each latency run is short by default; SCRIBLET_JACK_TIMING_SECONDS=60 gives the long form,
// which takes longer than CTest allows: run the program itself for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jack/jack.h>

#include "csound_support.hpp"
#include "jack_name_lock.hpp"
#include "program_process.hpp"

using namespace program_test;

namespace {

constexpr int RATE = 48000;
constexpr int KSMPS = 32;
// One frame at half of full scale every quarter of a second.
constexpr int64_t IMPULSE_SPACING = RATE / 4;
constexpr float IMPULSE = 0.5f;
const char* const SERVER_NAME = "norvo-test";

struct Placement {
    const char* name;
    bool apart;
};
const Placement IN_PROCESS{"in process", false};
const Placement APART{"apart", true};

struct JackServer {
    JackNameLock nameLock;
    std::vector<std::string> env{std::string("JACK_DEFAULT_SERVER=") + SERVER_NAME,
                                 "JACK_NO_AUDIO_RESERVATION=1"};
    Background server;

    JackServer(const TempDir& dir, int period) {
        server = startProgram(
            "jackd",
            {"--realtime", "-d", "dummy", "-r", std::to_string(RATE), "-p", std::to_string(period)},
            env, dir.file("jackd"));
    }
    bool waitUntilUp() {
        return server.pid > 0 &&
               runProgram("jack_wait", {"-w", "-t", "20"}, env, std::chrono::seconds(30)).status ==
                   0;
    }
};

// A client of the test's own with one input and one output port, on the test's server.
class TestClient {
public:
    explicit TestClient(const char* name) {
        jack_status_t status{};
        client = jack_client_open(name, JackOptions(JackNoStartServer | JackServerName), &status,
                                  SERVER_NAME);
        if (!client) return;
        in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    }
    ~TestClient() {
        if (!client) return;
        if (active) jack_deactivate(client);
        jack_client_close(client);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool activate(JackProcessCallback process, void* arg) {
        active = client && in && out && jack_set_process_callback(client, process, arg) == 0 &&
                 jack_activate(client) == 0;
        return active;
    }
    std::string inName() const { return jack_port_name(in); }
    std::string outName() const { return jack_port_name(out); }

    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;

private:
    bool active = false;
};

// Plays impulses on its output when asked and records every frame of its input, counting
// frames in its own cycles. The process callback allocates nothing: the recording is made
// before the client starts.
class Probe {
public:
    explicit Probe(double seconds) : recording(size_t(seconds * RATE), 0.f) {
        client.activate(process, this);
    }
    bool ok() const { return client.client && client.in; }

    // count impulses IMPULSE_SPACING apart, the first at the start of the next cycle.
    void playImpulses(int64_t count) {
        impulses.store(count, std::memory_order_relaxed);
        impulsesAsked.store(true, std::memory_order_release);
    }
    // The first impulse's frame, -1 until it has played.
    int64_t impulsesFrom() const { return firstImpulse.load(std::memory_order_acquire); }
    // Frames recorded so far: every one before this is final.
    int64_t frames() const {
        return std::min<int64_t>(frameCount.load(std::memory_order_acquire),
                                 int64_t(recording.size()));
    }
    float at(int64_t frame) const { return recording[size_t(frame)]; }
    bool waitForFrame(int64_t frame, double seconds) const {
        return waitFor([&] { return frames() >= frame; },
                       std::chrono::milliseconds(int64_t(seconds * 1000)));
    }

private:
    static int process(jack_nframes_t count, void* self) {
        static_cast<Probe*>(self)->cycle(count);
        return 0;
    }
    void cycle(jack_nframes_t count) {
        auto* out = static_cast<float*>(jack_port_get_buffer(client.out, count));
        const auto* in = static_cast<const float*>(jack_port_get_buffer(client.in, count));
        int64_t start = frameCount.load(std::memory_order_relaxed);
        if (firstImpulse.load(std::memory_order_relaxed) < 0 &&
            impulsesAsked.load(std::memory_order_acquire))
            firstImpulse.store(start, std::memory_order_release);
        int64_t from = firstImpulse.load(std::memory_order_relaxed);
        int64_t until = from + impulses.load(std::memory_order_relaxed) * IMPULSE_SPACING;
        for (jack_nframes_t i = 0; i < count; ++i) {
            int64_t f = start + i;
            bool impulse = from >= 0 && f >= from && f < until && (f - from) % IMPULSE_SPACING == 0;
            out[i] = impulse ? IMPULSE : 0.f;
            if (f < int64_t(recording.size())) recording[size_t(f)] = in[i];
        }
        frameCount.store(start + count, std::memory_order_release);
    }

    std::vector<float> recording;
    std::atomic<int64_t> frameCount{0};
    std::atomic<bool> impulsesAsked{false};
    std::atomic<int64_t> impulses{0};
    std::atomic<int64_t> firstImpulse{-1};

public:
    // Last, so that it stops calling back before the rest goes.
    TestClient client{"timing-probe"};
};

// A client that copies its input to its output in the same cycle: a loop through it shows the
// frames that the graph adds by itself.
class Loopback {
public:
    Loopback() : client("timing-loopback") { client.activate(process, this); }
    TestClient client;

private:
    static int process(jack_nframes_t count, void* self) {
        TestClient& c = static_cast<Loopback*>(self)->client;
        std::copy_n(static_cast<const float*>(jack_port_get_buffer(c.in, count)), count,
                    static_cast<float*>(jack_port_get_buffer(c.out, count)));
        return 0;
    }
};

// The port of a client whose name starts with "client:" and ends in the lowest number, of the
// given direction; empty when there is none.
std::string firstPort(jack_client_t* c, const std::string& clientName, unsigned long flags) {
    const char** ports =
        jack_get_ports(c, ("^" + clientName + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, flags);
    std::string best;
    long bestNumber = -1;
    for (const char** p = ports; p && *p; ++p) {
        std::string name = *p;
        size_t digits = name.find_last_not_of("0123456789") + 1;
        long number = digits < name.size() ? std::atol(name.c_str() + digits) : 0;
        if (best.empty() || number < bestNumber) {
            best = name;
            bestNumber = number;
        }
    }
    if (ports) jack_free(ports);
    return best;
}

struct TargetPorts {
    std::string in1, out1;
};

bool findPorts(jack_client_t* c, const std::string& clientName, TargetPorts& ports) {
    ports.in1 = firstPort(c, clientName, JackPortIsInput);
    ports.out1 = firstPort(c, clientName, JackPortIsOutput);
    return !ports.in1.empty() && !ports.out1.empty();
}

// The probe's output into in1 alone (what the host connected there by itself is taken away)
// and out1 into the probe's input.
bool wire(const Probe& probe, const TargetPorts& target) {
    jack_client_t* c = probe.client.client;
    std::string probeOut = probe.client.outName();
    if (const char** sources =
            jack_port_get_all_connections(c, jack_port_by_name(c, target.in1.c_str()))) {
        for (const char** s = sources; *s; ++s)
            if (probeOut != *s) jack_disconnect(c, *s, target.in1.c_str());
        jack_free(sources);
    }
    auto connect = [c](const std::string& from, const std::string& to) {
        int result = jack_connect(c, from.c_str(), to.c_str());
        return result == 0 || result == EEXIST;
    };
    return connect(probeOut, target.in1) && connect(target.out1, probe.client.inName());
}

// For every impulse, the frames from the one that played it to the first frame that came back
// above half its height, before the next impulse; -1 for one that did not come back.
std::vector<int64_t> echoLatencies(const Probe& probe, int64_t impulses) {
    std::vector<int64_t> out;
    int64_t from = probe.impulsesFrom();
    for (int64_t k = 0; k < impulses && from >= 0; ++k) {
        int64_t played = from + k * IMPULSE_SPACING;
        int64_t echo = -1;
        for (int64_t f = played; f < played + IMPULSE_SPACING && f < probe.frames() && echo < 0;
             ++f)
            if (probe.at(f) > IMPULSE / 2) echo = f - played;
        out.push_back(echo);
    }
    return out;
}

// "127 x20" or "127 x12, 159 x8" ("lost" for impulses that did not come back), in order of
// first appearance.
std::string tally(const std::vector<int64_t>& values) {
    std::vector<std::pair<int64_t, int>> counts;
    for (int64_t v : values) {
        auto it = std::find_if(counts.begin(), counts.end(), [v](auto& c) { return c.first == v; });
        if (it == counts.end())
            counts.push_back({v, 1});
        else
            ++it->second;
    }
    std::string out;
    for (auto& c : counts)
        out += (out.empty() ? "" : ", ") + (c.first < 0 ? "lost" : std::to_string(c.first)) + " x" +
               std::to_string(c.second);
    return out.empty() ? "none" : out;
}

// The value most impulses gave, -1 without any.
int64_t commonest(const std::vector<int64_t>& values) {
    std::map<int64_t, int> counts;
    for (int64_t v : values)
        ++counts[v];
    int64_t best = -1;
    int bestCount = 0;
    for (auto& c : counts)
        if (c.second > bestCount) {
            best = c.first;
            bestCount = c.second;
        }
    return best;
}

bool allEqual(const std::vector<int64_t>& values) {
    return !values.empty() && values.front() >= 0 &&
           std::all_of(values.begin(), values.end(),
                       [&](int64_t v) { return v == values.front(); });
}

int64_t roundUpToKsmps(int64_t frames) {
    return (frames + KSMPS - 1) / KSMPS * KSMPS;
}

double latencyRunSeconds() {
    const char* asked = std::getenv("SCRIBLET_JACK_TIMING_SECONDS");
    double seconds = asked ? std::atof(asked) : 0;
    return seconds >= 4 ? seconds : 6;
}

std::vector<std::string> norvoEnv(const TempDir& dir, const JackServer& jack, Placement placement) {
    ::mkdir(dir.file("user").c_str(), 0755);
    writeFile(dir.file("user/Ostrel-Scriblet.json"), std::string("{\"runScriptsInOwnProcess\": ") +
                                                         (placement.apart ? "true" : "false") +
                                                         "}");
    std::vector<std::string> env = jack.env;
    for (const std::string& entry : norvoEnvironment(dir))
        env.push_back(entry);
    return env;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The underruns in norvo's last line, "frames N, underruns U, worst callback P% of budget,
// late periods L"; -1 without it.
long long underruns(const std::string& out) {
    std::vector<std::string> all = lines(out);
    long long frames = 0, count = -1;
    if (all.empty() ||
        std::sscanf(all.back().c_str(), "frames %lld, underruns %lld", &frames, &count) != 2)
        return -1;
    return count;
}

// The late periods in that line: a helper that an overloaded machine did not run in time.
long long latePeriods(const std::string& out) {
    std::vector<std::string> all = lines(out);
    size_t at = all.empty() ? std::string::npos : all.back().find("late periods ");
    return at == std::string::npos ? -1 : std::atoll(all.back().c_str() + at + 13);
}

// norvo run of script with its help line on stderr and its ports wired to the probe.
void startWired(const TempDir& dir, const JackServer& jack, Placement placement,
                const std::string& script, double seconds, const std::string& helpLine,
                Probe& probe, Background& run) {
    ASSERT_TRUE(probe.ok()) << "cannot open the test's JACK client";
    // A run before this one has left the graph.
    TargetPorts ports;
    ASSERT_TRUE(waitFor([&] { return !findPorts(probe.client.client, "norvo", ports); },
                        std::chrono::seconds(20)));
    run = startProgram(
        NORVO_PROGRAM,
        {"run", "--no-window", "--audio", "jack", "--seconds", std::to_string(seconds), script},
        norvoEnv(dir, jack, placement), dir.file("run"));
    ASSERT_GT(run.pid, 0);
    // Wired once the stream runs, so that the host's own connections are made by then.
    ASSERT_TRUE(waitFor(
        [&] {
            std::string err = run.err();
            return err.find("playing on") != std::string::npos &&
                   err.find(helpLine) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << run.err();
    ASSERT_TRUE(findPorts(probe.client.client, "norvo", ports)) << "norvo's ports are missing";
    ASSERT_TRUE(wire(probe, ports)) << ports.in1 << ", " << ports.out1;
}

// The frames through the loop of the probe and a client that passes its input straight on.
void measureGraphOffset(int64_t& offset) {
    Probe probe(10);
    Loopback loopback;
    ASSERT_TRUE(probe.ok() && loopback.client.client) << "cannot open the test's JACK clients";
    TargetPorts ports{loopback.client.inName(), loopback.client.outName()};
    ASSERT_TRUE(wire(probe, ports));
    const int64_t impulses = 8;
    probe.playImpulses(impulses);
    ASSERT_TRUE(waitFor([&] { return probe.impulsesFrom() >= 0; }));
    ASSERT_TRUE(probe.waitForFrame(probe.impulsesFrom() + impulses * IMPULSE_SPACING, 10));
    std::vector<int64_t> latencies = echoLatencies(probe, impulses);
    ASSERT_TRUE(allEqual(latencies)) << tally(latencies);
    offset = latencies.front();
}

// The latencies of every impulse in one run of the script that copies in1 to out1.
void measureRun(const TempDir& dir, const JackServer& jack, Placement placement, double seconds,
                std::vector<int64_t>& latencies, long long& underrunCount) {
    const std::string helpLine = "copies input 1 to output 1";
    std::string script = dir.write(
        "copy.csd", csoundtest::document("instr 1\n  prints \"" + helpLine +
                                             "\\n\"\n  chnset chnget:a(\"in1\"), \"out1\"\n"
                                             "endin\n",
                                         KSMPS));
    // The impulses end well before the run does, and their last echo is in by then.
    const int64_t impulses = int64_t((seconds - 2.5) * RATE) / IMPULSE_SPACING;
    Probe probe(seconds + 20);
    Background run;
    startWired(dir, jack, placement, script, seconds, helpLine, probe, run);
    if (::testing::Test::HasFatalFailure()) return;
    probe.playImpulses(impulses);
    ASSERT_TRUE(waitFor([&] { return probe.impulsesFrom() >= 0; }));
    ASSERT_TRUE(probe.waitForFrame(probe.impulsesFrom() + impulses * IMPULSE_SPACING, seconds + 10))
        << run.err();
    latencies = echoLatencies(probe, impulses);
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), 0) << run.err();
    underrunCount = underruns(run.out());
    // A late period is lost sound too: counted with the underruns.
    if (underrunCount >= 0 && latePeriods(run.out()) > 0) underrunCount += latePeriods(run.out());
}

} // namespace

// A frame written into input 1 comes back after as many frames every time: within a run, from
// one run to the next, and as many as the script's own two periods less one (beside what the
// graph and norvo's stream add) in the host's process; apart, one host buffer more, rounded up
// to whole periods.
// A sanitizer build runs several times slower than the program people play: real time is
// held only in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool REAL_TIME_BUILD = false;
#else
const bool REAL_TIME_BUILD = true;
#endif

TEST(ProgramJackTiming, AnInputComesOutAfterTheSameFramesEveryTime) {
    if (!REAL_TIME_BUILD) GTEST_SKIP() << "a sanitizer build does not play in real time";
    const double seconds = latencyRunSeconds();
    for (int period : {64, 256}) {
        SCOPED_TRACE("buffer " + std::to_string(period));
        TempDir dir;
        JackServer jack(dir, period);
        ASSERT_TRUE(jack.waitUntilUp()) << jack.server.err();
        int64_t graph = -1;
        measureGraphOffset(graph);
        if (HasFatalFailure()) return;
        // Beside the module's own frames: the graph's loop, and a buffer of norvo's stream,
        // whose audio library hands a cycle's inputs to the next cycle's callback.
        const int64_t outside = graph + period;
        std::printf("buffer %d: the graph's own loop adds %lld frames, norvo's stream %d\n", period,
                    (long long)graph, period);
        std::map<bool, int64_t> latency;
        for (Placement placement : {IN_PROCESS, APART}) {
            SCOPED_TRACE(placement.name);
            std::vector<int64_t> runs;
            for (int run = 1; run <= 3; ++run) {
                SCOPED_TRACE("run " + std::to_string(run));
                std::vector<int64_t> latencies;
                long long underrunCount = -1;
                measureRun(dir, jack, placement, seconds, latencies, underrunCount);
                if (HasFatalFailure()) return;
                std::printf(
                    "buffer %d, %s, run %d: latency %s (frames x impulses), %lld underruns\n",
                    period, placement.name, run, tally(latencies).c_str(), underrunCount);
                std::fflush(stdout);
                // A run that the machine could not play in time loses impulses or delays
                // them; only whole runs are held to the latency.
                if (underrunCount != 0) continue;
                EXPECT_TRUE(allEqual(latencies)) << tally(latencies);
                runs.push_back(commonest(latencies));
            }
            if (runs.empty()) GTEST_SKIP() << "no run of " << placement.name << " played in time";
            EXPECT_TRUE(allEqual(runs)) << tally(runs);
            latency[placement.apart] = runs.front();
        }
        EXPECT_EQ(latency[false] - outside, 2 * KSMPS - 1);
        EXPECT_EQ(latency[true] - latency[false], roundUpToKsmps(period));
    }
}

// A steady sine saved twenty times while it plays, in place and by a new file renamed over the
// old one, three times with a typo that leaves the old version playing: after its first sound
// the output never falls silent and never steps further than the sine itself does, and every
// start shows the script's own line rather than a late exchange.
TEST(ProgramJackTiming, SavesWhileAScriptPlaysLeaveNoGapAndNoClick) {
    if (!REAL_TIME_BUILD) GTEST_SKIP() << "a sanitizer build does not play in real time";
    // The sine's swing at the output (0.5 of 0dbfs is 0.5 V, over 5 V full scale) and its
    // largest step from one frame to the next; a fade from one version to the next adds less
    // than the margin.
    const double amplitude = 0.5 / 5;
    const double sineStep = 2 * amplitude * std::sin(std::acos(-1.0) * 441 / RATE);
    const double stepLimit = sineStep + 0.0025;
    auto version = [](int n, bool typo) {
        return csoundtest::document(
            "instr 1\n  prints \"steady sine, version " + std::to_string(n) + "\\n\"\n  chnset " +
                (typo ? "oscilx" : "oscili") + ":a(0.5, 441), \"out1\"\nendin\n",
            KSMPS);
    };
    auto helpLine = [](int n) { return "norvo: steady sine, version " + std::to_string(n) + "\n"; };
    const char* const kept = "The previous version still plays.";
    for (int period : {64, 256, 1024}) {
        SCOPED_TRACE("buffer " + std::to_string(period));
        TempDir dir;
        JackServer jack(dir, period);
        ASSERT_TRUE(jack.waitUntilUp()) << jack.server.err();
        for (Placement placement : {IN_PROCESS, APART}) {
            SCOPED_TRACE(placement.name);
            std::string script = dir.write("sine.csd", version(0, false));
            Probe probe(90);
            Background run;
            startWired(dir, jack, placement, script, 80, "steady sine, version 0", probe, run);
            if (HasFatalFailure()) return;
            std::vector<int64_t> savedAt;
            std::string unshown; // the saves whose line (or kept version) never showed
            for (int save = 1; save <= 20; ++save) {
                bool typo = save == 5 || save == 12 || save == 18;
                bool renamed = save % 2 == 0;
                SCOPED_TRACE("save " + std::to_string(save) +
                             (renamed ? ", renamed" : ", in place") +
                             (typo ? ", with a typo" : ""));
                // A tenth of a second of the playing version between saves.
                ASSERT_TRUE(probe.waitForFrame(probe.frames() + RATE / 10, 10));
                size_t keptBefore = occurrences(run.err(), kept);
                savedAt.push_back(probe.frames());
                if (renamed) {
                    writeFile(dir.file("sine.csd.new"), version(save, typo));
                    ASSERT_EQ(std::rename(dir.file("sine.csd.new").c_str(), script.c_str()), 0);
                } else {
                    writeFile(script, version(save, typo));
                }
                // A reload takes a small part of a second; once one has not shown, the rest
                // are given less time, so that a run that never shows them still ends soon.
                bool shown = waitFor(
                    [&] {
                        std::string err = run.err();
                        return typo ? occurrences(err, kept) > keptBefore
                                    : err.find(helpLine(save)) != std::string::npos;
                    },
                    std::chrono::seconds(unshown.empty() ? 3 : 1));
                if (!shown) unshown += " " + std::to_string(save);
            }
            ASSERT_TRUE(probe.waitForFrame(probe.frames() + RATE / 2, 10));
            const int64_t end = probe.frames();
            EXPECT_EQ(run.stop(), 0) << run.err();
            long long underrunCount = underruns(run.out());
            long long late = latePeriods(run.out());
            std::string err = run.err();
            EXPECT_EQ(unshown, "") << "saves that did not show their line:" << unshown << "\n"
                                   << err;
            EXPECT_EQ(err.find("Csound is late"), std::string::npos) << err;

            // Runs of more than two exact zeros after the first sound, and the largest step.
            int64_t first = 0;
            while (first < end && probe.at(first) == 0.f)
                ++first;
            ASSERT_LT(first, end) << "no sound came back";
            std::vector<std::pair<int64_t, int64_t>> silences; // (first frame, length)
            double largest = 0;
            int64_t largestAt = -1;
            for (int64_t f = first + 1, zeros = 0; f < end; ++f) {
                zeros = probe.at(f) == 0.f ? zeros + 1 : 0;
                if (zeros == 3) silences.push_back({f - 2, 3});
                if (zeros > 3) silences.back().second = zeros;
                double step = std::fabs(double(probe.at(f)) - probe.at(f - 1));
                if (step > largest) {
                    largest = step;
                    largestAt = f;
                }
            }
            // Where a frame fell, after which save.
            auto place = [&](int64_t frame) {
                int64_t after = -1;
                for (size_t s = 0; s < savedAt.size(); ++s)
                    if (savedAt[s] <= frame) after = int64_t(s);
                return after < 0 ? "before the first save"
                                 : std::to_string(frame - savedAt[size_t(after)]) +
                                       " frames after save " + std::to_string(after + 1);
            };
            // The first few, which tell the pattern.
            std::string gaps;
            for (size_t i = 0; i < silences.size() && i < 8; ++i)
                gaps += (gaps.empty() ? "" : "; ") + std::to_string(silences[i].second) +
                        " frames " + place(silences[i].first);
            if (silences.size() > 8) gaps += "; ...";
            std::printf("buffer %d, %s: %zu silences%s%s; largest step %.4f %s (the sine's own "
                        "%.4f); lines not shown after saves:%s; %lld underruns\n",
                        period, placement.name, silences.size(), gaps.empty() ? "" : ": ",
                        gaps.c_str(), largest, largestAt < 0 ? "" : place(largestAt).c_str(),
                        sineStep, unshown.empty() ? " none" : unshown.c_str(), underrunCount);
            std::fflush(stdout);
            EXPECT_GE(late, 0) << run.out();
            if (late == 0 && underrunCount == 0) {
                EXPECT_TRUE(silences.empty()) << gaps;
                EXPECT_LE(largest, stepLimit) << place(largestAt);
                continue;
            }
            // An overloaded machine: every frame of silence is one that the run counted, a
            // late period's or an underrun's.
            int64_t silent = 0;
            for (const auto& silence : silences)
                silent += silence.second;
            std::printf("  overloaded: %lld late periods, %lld underruns\n", late, underrunCount);
            EXPECT_LE(silent, late * KSMPS + underrunCount * period) << gaps;
        }
    }
}
