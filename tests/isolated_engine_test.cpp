// Scripts run in a helper process of their own: they play as in the host's process, one
// exchange later, and a script that crashes or hangs Csound ends only itself while a module
// beside it plays on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <norvo/engine.hpp>

#include "IsolatedEngine.hpp"
#include "csound_hostile_cases.hpp"
#include "module_drivers.hpp"

using csoundtest::document;
using csoundtest::KNOWN_GOOD_ORCHESTRA;
using csoundtest::ModuleDriver;
using csoundtest::RunApart;

namespace {

// The helpers that crash on purpose die by their own signal, whose name the panel shows.
const bool childrenDieByTheirOwnSignal = (csoundtest::letChildrenDieByTheirOwnSignal(), true);

const char* const MANUAL_EXAMPLES = "/usr/share/doc/csound-doc/html/examples";

// The host's audio runs in buffers of bufferFrames, planned before the scripts start.
struct RealTime {
    explicit RealTime(bool realTime, int bufferFrames = 256) {
        norvo::engine::setAudioBufferFrames(bufferFrames);
        norvo::engine::setAudioRunning(realTime);
    }
    ~RealTime() {
        norvo::engine::setAudioRunning(false);
        norvo::engine::setAudioBufferFrames(0);
    }
};

IsolatedEngine* isolatedEngine(const ModuleDriver& driver) {
    return dynamic_cast<IsolatedEngine*>(driver.module->playingEngine());
}

bool failedToRun(ModuleDriver& driver, std::string& reason) {
    return driver.module->failedToRun(reason);
}

// A script with weight in every output: row 1 a ramp that the knob scales, row 2 the input,
// row 3 a sine, and a light.
std::string twinOrchestra() {
    return "instr 1\n"
           "  kcount init 0\n"
           "  kcount += 1\n"
           "  chnset a(kcount * chnget:k(\"k1\")), \"out1\"\n"
           "  chnset chnget:a(\"in1\"), \"out2\"\n"
           "  chnset oscili(0.5, 441), \"out3\"\n"
           "  chnset kcount % 2, \"l1r\"\n"
           "endin\n";
}

// Plays script for frames frames at 48 kHz with an input ramp on row 1 and the knob moving
// once; the three outputs of every frame.
std::vector<float> playTwin(const std::string& script, int frames) {
    ModuleDriver driver;
    driver.load(script);
    std::vector<float> played;
    for (int frame = 0; frame < frames; ++frame) {
        driver.setInput(0, float(frame % 97) / 97.f);
        if (frame == frames / 2) driver.setKnob(0, 0.125f);
        driver.run(1);
        for (int row = 0; row < 3; ++row)
            played.push_back(driver.output(row));
    }
    return played;
}

// Frames of row at which apart differs from inProcess played delay frames earlier, from frame
// `from` on.
int framesDiffering(const std::vector<float>& apart, const std::vector<float>& inProcess, int row,
                    int delay, int from) {
    int differing = 0;
    for (size_t frame = size_t(from); 3 * frame < apart.size(); ++frame)
        differing += apart[3 * frame + row] != inProcess[3 * (frame - delay) + row];
    return differing;
}

// First in the file, so that the thread that starts the helpers is made by a real-time one.
TEST(IsolatedEngine, AHelperNeverInheritsARealTimePriority) {
    sched_param priority{};
    priority.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
        GTEST_SKIP() << "this system refuses a real-time priority";
    int policies[2] = {-1, -1};
    {
        RunApart running;
        // The first helper may have been spawned before; the second is spawned from now on.
        for (int& policy : policies) {
            ModuleDriver driver;
            driver.load(document(twinOrchestra(), 32));
            IsolatedEngine* engine = isolatedEngine(driver);
            ASSERT_TRUE(engine);
            policy = sched_getscheduler(engine->helperPid());
        }
    }
    sched_param ordinary{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    for (int policy : policies)
        EXPECT_EQ(policy, SCHED_OTHER);
}

// Offline, apart plays frame for frame what the host's process plays, from the first frame on,
// at every period: the script's own sound, its inputs, its knob and its light.
TEST(IsolatedEngine, PlaysFrameForFrameAsInProcessOffline) {
    for (int ksmps : {1, 4, 10, 32, 64}) {
        SCOPED_TRACE("ksmps " + std::to_string(ksmps));
        const int frames = 4800;
        std::string script = document(twinOrchestra(), ksmps);
        std::vector<float> inProcess = playTwin(script, frames);
        std::vector<float> apart;
        {
            RunApart running;
            apart = playTwin(script, frames);
        }
        for (int row = 0; row < 3; ++row)
            EXPECT_EQ(framesDiffering(apart, inProcess, row, 0, 0), 0) << "row " << row;
    }
}

// Live, the helper has a host buffer's time for each period: the latency grows by the buffer,
// rounded up to whole periods, and no more.
TEST(IsolatedEngine, PlansAHostBufferRoundedUpToWholePeriodsLive) {
    const int cases[][3] = {{64, 32, 2},     {256, 32, 8},  {100, 32, 4},
                            {1024, 1, 1024}, {64, 4096, 1}, {0, 32, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(plannedLagPeriods(c[0], c[1]), c[2]) << "buffer " << c[0] << ", ksmps " << c[1];
}

TEST(IsolatedEngine, LightsAndMessagesComeBack) {
    RunApart running;
    ModuleDriver driver;
    driver.load(document("instr 1\n"
                         "  chnset 0.75, \"l2b\"\n"
                         "  chnset 0.5, \"sl3g\"\n"
                         "  prints \"hello from the script\"\n"
                         "endin\n"
                         "instr 2\n"
                         "  prints \"later from the script\"\n"
                         "endin\n",
                         32, "1", "i1 0 3600\ni2 0.1 1"));
    ASSERT_NE(isolatedEngine(driver), nullptr);
    driver.run(2400);
    EXPECT_EQ(driver.light(1, 2), 0.75f);
    EXPECT_EQ(driver.switchLight(2, 1), 0.5f);
    // The first exchange belongs to the start, the later ones to the playing engine.
    EXPECT_NE(driver.message().find("hello from the script"), std::string::npos)
        << driver.message();
    driver.run(4800);
    EXPECT_NE(driver.message().find("later from the script"), std::string::npos)
        << driver.message();
    std::string reason;
    EXPECT_FALSE(failedToRun(driver, reason)) << reason;
}

TEST(IsolatedEngine, SoundFilesAndIncludesAreFoundBesideTheScript) {
    RunApart running;
    ModuleDriver driver;
    driver.folder.write("level.inc", "giLevel = 0.625\n");
    driver.load(
        document("#include \"level.inc\"\ninstr 1\n  chnset a(giLevel), \"out1\"\nendin\n"));
    driver.run(4800);
    EXPECT_EQ(driver.output(0), 0.625f) << driver.message();
}

TEST(IsolatedEngine, AScriptThatDoesNotCompileFailsWithCsoundsMessage) {
    RunApart running;
    ModuleDriver driver;
    driver.load(document("instr 1\n  nosuchopcode 3\nendin\n"));
    driver.run(480);
    std::string reason;
    EXPECT_TRUE(failedToRun(driver, reason));
    EXPECT_EQ(reason.rfind("Csound could not compile", 0), 0u) << reason;
}

// A knob that the panel set to NaN is no move of the script's: reported exchanges later, it
// would put the NaN back over the value the user has turned the knob to since.
TEST(IsolatedEngine, AKnobGivenNaNIsNotMovedBackLater) {
    RunApart running;
    ModuleDriver driver;
    driver.load(document("instr 1\n  chnset upsamp(chnget:k(\"k1\")), \"out1\"\nendin\n"));
    driver.setKnob(0, std::nanf(""));
    driver.run(4800);
    driver.setKnob(0, 0.25f);
    driver.run(4800);
    EXPECT_EQ(driver.module->params[Scriblet::KNOB_PARAM].getValue(), 0.25f);
    EXPECT_EQ(driver.output(0), 0.25f);
}

// A script that ends its helper after half a second with the signal named; the shell of
// system_i is a child of the helper. The dollar sign is written as its code, since Csound
// would take $PPID for a macro.
std::string killsItsHelper(const char* signal) {
    return document("instr 1\n  chnset a(0.25), \"out1\"\nendin\n"
                    "instr 2\n  Scommand sprintf \"kill -s " +
                        std::string(signal) + " %cPPID\", 36\n  ires system_i 1, Scommand\nendin\n",
                    32, "1", "i1 0 3600\ni2 0.5 1");
}

const char* const ENDLESS_LOOP = "instr 1\n  chnset a(0.25), \"out1\"\nendin\n"
                                 "instr 2\n  kx = 0\n  while kx < 1 do\n    kx = 0\n  od\nendin\n";

struct HostileCase {
    const char* what;
    // The script's text, or empty to play the file at path.
    std::string script;
    std::string path;
    // The start of the message that the module shows, or null for any.
    const char* message;
    // Whether the module is then in the failed state.
    bool fails;
};

std::vector<HostileCase> hostileCases() {
    std::vector<HostileCase> cases = {
        {"a segmentation fault", killsItsHelper("SEGV"), "",
         "Csound crashed (segmentation fault). Save the script to start it again.", true},
        {"an abort", killsItsHelper("ABRT"), "",
         "Csound crashed (aborted). Save the script to start it again.", true},
        {"an endless loop at control rate", document(ENDLESS_LOOP, 32, "1", "i1 0 3600\ni2 0.5 1"),
         "", "Csound stopped responding. Save the script to start it again.", true},
        {"exitnow",
         document("instr 1\n  chnset a(0.25), \"out1\"\nendin\ninstr 2\n  exitnow\nendin\n", 32,
                  "1", "i1 0 z\ni2 0.5 1"),
         "", nullptr, false},
    };
    // The manual's examples that crash Csound, played where their data files are.
    for (const char* example : {"setcol.csd", "sfinstr3m.csd"}) {
        std::string path = std::string(MANUAL_EXAMPLES) + "/" + example;
        if (std::filesystem::exists(path)) cases.push_back({example, "", path, nullptr, false});
    }
    return cases;
}

// Steps both modules frame by frame until done says so or 30 seconds of host time have
// passed (which, offline, is as long as the helpers take).
void playSideBySide(ModuleDriver& hostile, ModuleDriver& healthy, int64_t frames,
                    const std::function<void(int64_t)>& eachFrame = nullptr) {
    for (int64_t frame = 0; frame < frames; ++frame) {
        hostile.run(1);
        healthy.run(1);
        if (eachFrame) eachFrame(frame);
    }
}

TEST(IsolatedEngine, AHostileScriptEndsOnlyItselfOffline) {
    RunApart running;
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.what);
        ModuleDriver healthy;
        healthy.load(document(KNOWN_GOOD_ORCHESTRA));
        healthy.setKnob(0, 0.75f);
        ModuleDriver hostile;
        if (c.path.empty())
            hostile.load(c.script);
        else
            hostile.module->setPath(c.path);
        int healthyWrong = 0;
        playSideBySide(hostile, healthy, 2 * 48000, [&](int64_t frame) {
            if (frame > 4800)
                healthyWrong += healthy.output(0) != 0.75f || healthy.output(1) != 0.25f;
        });
        EXPECT_EQ(healthyWrong, 0);
        std::string reason;
        bool failed = failedToRun(hostile, reason);
        if (c.message) {
            bool endedBySanitizer = false;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            // The sanitizer's own handler ends a crashing helper with its exit status.
            endedBySanitizer = hostile.message().rfind("Csound ended its process", 0) == 0;
#endif
            if (!endedBySanitizer) {
                EXPECT_EQ(hostile.message(), c.message);
            }
            EXPECT_EQ(hostile.output(0), 0.f);
        }
        if (c.fails) {
            EXPECT_TRUE(failed) << reason;
            EXPECT_EQ(reason, hostile.message());
        }
        // A save starts a fresh helper, which plays.
        hostile.load(document(KNOWN_GOOD_ORCHESTRA));
        hostile.setKnob(0, 0.5f);
        hostile.run(4800);
        EXPECT_EQ(hostile.output(0), 0.5f) << hostile.message();
        EXPECT_FALSE(failedToRun(hostile, reason)) << reason;
    }
}

// In real time the audio thread never waits for a helper: a hung one costs its exchanges,
// counted as late, until it is killed; the module beside it plays every frame.
TEST(IsolatedEngine, AHungHelperNeverHoldsUpTheAudioThread) {
    // Played faster than real time, a healthy helper would be late too: this one plays in
    // process.
    ModuleDriver healthy;
    healthy.load(document(KNOWN_GOOD_ORCHESTRA));
    healthy.setKnob(0, 0.75f);
    RunApart running;
    ModuleDriver hostile;
    // After the start, whose first exchange the preparing thread waits for.
    hostile.load(document(ENDLESS_LOOP, 32, "1", "i1 0 3600\ni2 0.5 1"));
    IsolatedEngine* engine = isolatedEngine(hostile);
    ASSERT_NE(engine, nullptr);
    RealTime realTime(true);
    const std::string stopped = "Csound stopped responding. Save the script to start it again.";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool sawLate = false;
    while (hostile.message() != stopped && std::chrono::steady_clock::now() < deadline) {
        playSideBySide(hostile, healthy, 64);
        norvo::engine::endBuffer();
        // Lateness is counted, never put over the script's own words.
        sawLate = sawLate || hostile.message().find("late") != std::string::npos;
    }
    EXPECT_FALSE(sawLate);
    EXPECT_GT(engine->lateExchanges(), 0u);
    std::string reason;
    EXPECT_TRUE(failedToRun(hostile, reason));
    EXPECT_EQ(reason, stopped);
    EXPECT_EQ(hostile.output(0), 0.f);
    healthy.run(1);
    EXPECT_EQ(healthy.output(0), 0.75f);
}

// A save whose first period never ends is ended like a hung script, after the watchdog's second
// (about 1.1 s on an idle machine; the bound leaves room for two busy cores), while the last
// good version plays on; the next good save is heard as soon after that.
TEST(IsolatedEngine, ASaveStuckInItsFirstPeriodEndsAsHungAndTheNextSaveStartsAtOnce) {
    RunApart running;
    ModuleDriver driver;
    driver.load(document("instr 1\n  chnset a(0.25), \"out1\"\nendin\n"));
    driver.run(4800);
    ASSERT_EQ(driver.output(0), 0.25f) << driver.message();
    std::string path = driver.module->pathCopy();
    using Clock = std::chrono::steady_clock;
    // The render goes on meanwhile, on a thread of its own, as the host's would.
    std::atomic<bool> playing{true};
    std::thread render([&] {
        norvo::engine::setSteppedOffline(true);
        while (playing.load())
            driver.run(64);
        norvo::engine::setSteppedOffline(false);
    });
    auto saved = Clock::now();
    testfiles::writeFile(path, document("instr 1\n  kx = 0\n  while kx < 1 do\n    kx = 0\n"
                                        "  od\n  chnset a(0.5), \"out1\"\nendin\n"));
    bool ended = testfiles::waitFor(
        [&] { return driver.message().find(HELPER_HUNG_MESSAGE) != std::string::npos; },
        std::chrono::seconds(5));
    auto endedAfter = Clock::now() - saved;
    EXPECT_TRUE(ended) << driver.message();
    EXPECT_LT(endedAfter, std::chrono::milliseconds(3000));
    EXPECT_EQ(driver.output(0), 0.25f) << "the last good version plays on";
    auto good = Clock::now();
    testfiles::writeFile(path, document("instr 1\n  chnset a(0.75), \"out1\"\nendin\n"));
    bool heard =
        testfiles::waitFor([&] { return driver.output(0) == 0.75f; }, std::chrono::seconds(5));
    auto heardAfter = Clock::now() - good;
    playing = false;
    render.join();
    EXPECT_TRUE(heard) << driver.message();
    EXPECT_LT(heardAfter, std::chrono::milliseconds(3000));
}

// A spare helper that was stopped would never answer: the start that takes it ends it and takes
// another, and the script plays.
TEST(IsolatedEngine, AStoppedSpareHelperIsReplacedNeverHandedAStart) {
    RunApart running;
    prepareSpareHelper();
    int spare = -1;
    ASSERT_TRUE(testfiles::waitFor([&] { return (spare = spareHelperPid()) > 0; }));
    ASSERT_EQ(::kill(spare, SIGSTOP), 0);
    // The signal takes effect as the process next runs.
    ASSERT_TRUE(testfiles::waitFor([&] {
        std::string stat = testfiles::readFile("/proc/" + std::to_string(spare) + "/stat");
        size_t name = stat.rfind(')');
        return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'T';
    }));
    ModuleDriver driver;
    driver.load(document(KNOWN_GOOD_ORCHESTRA));
    driver.setKnob(0, 0.75f);
    driver.run(4800);
    EXPECT_EQ(driver.output(0), 0.75f) << driver.message();
    IsolatedEngine* engine = isolatedEngine(driver);
    ASSERT_NE(engine, nullptr);
    EXPECT_NE(engine->helperPid(), spare);
    // Ended, not left stopped.
    EXPECT_TRUE(testfiles::waitFor([&] { return ::kill(spare, 0) != 0; }));
}

// The host trusts nothing that the helper writes into the shared record: ring heads beyond the
// rings and texts longer than their slots end the helper as broken, and random values anywhere
// in the record while the module plays never crash or stall the host.
TEST(IsolatedEngine, AHelperThatWritesAnythingIntoTheRecordNeverHarmsTheHost) {
    RunApart running;
    const std::string broke = std::string(HELPER_BROKE_MESSAGE) + ". " + RESTART_ADVICE;
    enum Writes { HEAD_FAR_AHEAD, TEXT_BEYOND_ITS_SLOT, RANDOM_VALUES };
    for (Writes writes : {HEAD_FAR_AHEAD, TEXT_BEYOND_ITS_SLOT, RANDOM_VALUES}) {
        bool scribble = writes == RANDOM_VALUES;
        SCOPED_TRACE(scribble                   ? "random values anywhere"
                     : writes == HEAD_FAR_AHEAD ? "an error ring's head far ahead"
                                                : "an error longer than its slot");
        ModuleDriver driver;
        driver.load(document(KNOWN_GOOD_ORCHESTRA));
        IsolatedEngine* engine = isolatedEngine(driver);
        ASSERT_NE(engine, nullptr);
        EngineChannel* channel = engine->sharedChannel();
        driver.run(4800);
        if (!scribble) {
            uint32_t head = channel->errors.head.load();
            if (writes == HEAD_FAR_AHEAD) {
                channel->errors.head.store(head + 100000);
            } else {
                channel->errors.entries[head % EngineChannel::ERROR_SLOTS].length =
                    uint32_t(ChannelError::BYTES);
                channel->errors.head.store(head + 1);
            }
            ASSERT_TRUE(testfiles::waitFor([&] {
                driver.run(64);
                return driver.message() == broke;
            })) << driver.message();
            continue;
        }
        std::atomic<bool> done{false};
        std::thread scribbler([&] {
            // Everything past the record's first words, which only say whether it is one.
            auto* words = reinterpret_cast<std::atomic<uint32_t>*>(channel);
            size_t count = sizeof(EngineChannel) / sizeof(uint32_t);
            uint64_t seed = 12345;
            while (!done.load()) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                words[1 + (seed >> 33) % (count - 1)].store(uint32_t(seed >> 7),
                                                            std::memory_order_relaxed);
            }
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline)
            driver.run(480);
        done = true;
        scribbler.join();
        // Still stepping after the record was torn up, and the module ends as a helper that
        // broke, crashed or hung does.
        const std::string advice = std::string(". ") + RESTART_ADVICE;
        EXPECT_TRUE(testfiles::waitFor([&] {
            driver.run(480);
            const std::string message = driver.message();
            return message.size() > advice.size() &&
                   message.compare(message.size() - advice.size(), advice.size(), advice) == 0;
        })) << driver.message();
    }
}

// No more helpers run at once than the setting allows: a module beyond it says why and runs
// nothing, and one starts again once another has ended.
TEST(IsolatedEngine, NoMoreHelpersRunThanTheMostAllowed) {
    RunApart running;
    setMostScriptProcesses(2);
    std::vector<std::unique_ptr<ModuleDriver>> modules;
    for (int n = 0; n < 3; ++n) {
        modules.emplace_back(new ModuleDriver);
        modules.back()->load(document(KNOWN_GOOD_ORCHESTRA));
        modules.back()->setKnob(0, 0.75f);
        modules.back()->run(4800);
    }
    setMostScriptProcesses(0);
    EXPECT_EQ(modules[0]->output(0), 0.75f) << modules[0]->message();
    EXPECT_EQ(modules[1]->output(0), 0.75f) << modules[1]->message();
    EXPECT_EQ(modules[2]->output(0), 0.f);
    EXPECT_NE(modules[2]->message().find("the most allowed"), std::string::npos)
        << modules[2]->message();
}

// A module that goes away while a save of its script still compiles apart does not wait for
// the compile: the helper is ended at once.
TEST(IsolatedEngine, AModuleGoesAwayAtOnceWhileASaveStillCompiles) {
    RunApart running;
    auto driver = std::make_unique<ModuleDriver>();
    driver->load(document(KNOWN_GOOD_ORCHESTRA));
    driver->run(4800);
    prepareSpareHelper();
    int spare = -1;
    ASSERT_TRUE(testfiles::waitFor([&] { return (spare = spareHelperPid()) > 0; }));
    // Its header counts for minutes before the script starts.
    testfiles::writeFile(driver->module->pathCopy(),
                         document("i1 = 0\nwhile i1 < 1e11 do\n  i1 += 1\nod\n"
                                  "instr 1\n  chnset a(0.5), \"out1\"\nendin\n"));
    // The save has taken the spare, so that its compile is under way.
    ASSERT_TRUE(testfiles::waitFor([&] { return spareHelperPid() != spare; }));
    auto began = std::chrono::steady_clock::now();
    driver.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

// Waits until the helper has done every exchange handed over, within ten seconds.
bool waitUntilCaughtUp(IsolatedEngine* engine) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!engine->caughtUp())
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

// In real time the host calls a module for a whole buffer at once and wakes the helper at the
// buffer's end; the helper has until the same frame of the next buffer. An input then comes out
// the host's-process latency plus the buffer, rounded up to whole periods, later, at every
// impulse, and nothing is late.
TEST(IsolatedEngine, InRealTimeTheLatencyIsOneHostBufferMoreAndStays) {
    for (int buffer : {64, 256}) {
        SCOPED_TRACE("buffer " + std::to_string(buffer));
        RunApart running;
        RealTime realTime(true, buffer);
        ModuleDriver driver;
        driver.load(document("instr 1\n  chnset chnget:a(\"in1\"), \"out1\"\nendin\n"));
        IsolatedEngine* engine = isolatedEngine(driver);
        ASSERT_NE(engine, nullptr);
        const int expected = 2 * 32 - 1 + plannedLagPeriods(buffer, 32) * 32;
        EXPECT_EQ(engine->latencyFrames(), expected);
        std::vector<int64_t> delays;
        int64_t sentAt = -1;
        for (int b = 0; b < 200; ++b) {
            // The device's time between two buffers, in which the helper works.
            ASSERT_TRUE(waitUntilCaughtUp(engine));
            for (int frame = 0; frame < buffer; ++frame) {
                int64_t now = driver.frame;
                bool impulse = now % 1000 == 7;
                driver.setInput(0, impulse ? 1.f : 0.f);
                if (impulse) sentAt = now;
                driver.run(1);
                if (driver.output(0) != 0.f && sentAt >= 0) delays.push_back(now - sentAt);
            }
            norvo::engine::endBuffer();
        }
        ASSERT_FALSE(delays.empty());
        for (int64_t delay : delays)
            EXPECT_EQ(delay, expected);
        EXPECT_EQ(engine->lateExchanges(), 0u);
    }
}

// Csound's worker threads (-j) may crash a second instance in one process; apart, each
// instance is the first of its process. Twenty saves of such a script while every core is
// busy all play.
TEST(IsolatedEngine, TwentyReloadsOfAWorkerThreadScriptUnderLoadAllPlay) {
    RunApart running;
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back([&] {
            volatile unsigned spin = 0;
            while (!stop.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    ModuleDriver driver;
    for (int save = 1; save <= 20; ++save) {
        SCOPED_TRACE("save " + std::to_string(save));
        std::string orchestra = "instr 1\n  chnset a(" + std::to_string(save) +
                                "), \"out1\"\nendin\ninstr 2\n  chnset a(0.5), \"out2\"\nendin\n";
        driver.load(document(orchestra, 32, "1", "i1 0 3600\ni2 0 3600", "-j 4"));
        driver.run(4800);
        EXPECT_EQ(driver.output(0), float(save)) << driver.message();
        EXPECT_EQ(driver.output(1), 0.5f);
    }
    stop = true;
    for (std::thread& t : load)
        t.join();
}

// The hostile scripts that Csound survives run apart as in process: each leaves its message,
// and a known-good script runs after it.
TEST(IsolatedEngine, TheSharedHostileTableRunsApart) {
    RunApart running;
    for (const csoundtest::HostileCase& c : csoundtest::hostileCases()) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_THREAD__)
        // Ten megabytes of text take the helper longer than a second an exchange under
        // ThreadSanitizer, which then counts it as hung, rightly.
        if (std::string(c.what).find("ten megabytes") != std::string::npos) continue;
#endif
        ModuleDriver driver;
        driver.load(c.script, "hostile.csd");
        EXPECT_EQ(driver.engineName(), "Csound");
        driver.run(48000);
        if (c.message) {
            std::string message = driver.message();
            EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message);
        }
        if (!std::isnan(c.out2)) {
            EXPECT_EQ(driver.output(1), c.out2);
        }
        driver.module->setPath(driver.folder.write("good.csd", document(KNOWN_GOOD_ORCHESTRA)));
        driver.setKnob(0, 0.75f);
        driver.run(4800);
        EXPECT_EQ(driver.output(0), 0.75f);
        EXPECT_EQ(driver.output(1), 0.25f);
        EXPECT_EQ(driver.light(0, 1), 0.5f);
    }
}

} // namespace

namespace {

// The helper's exchange thread, as the kernel has it: its policy and real-time priority.
std::pair<int, int> helperScheduling(const IsolatedEngine* engine) {
    sched_param param{};
    int policy = sched_getscheduler(engine->helperPid());
    sched_getparam(engine->helperPid(), &param);
    return {policy, param.sched_priority};
}

// Plays buffers live until the helper's thread is scheduled as wanted, within ten seconds.
bool playUntilScheduled(ModuleDriver& driver, std::pair<int, int> wanted) {
    IsolatedEngine* engine = isolatedEngine(driver);
    return testfiles::waitFor([&] {
        driver.run(64);
        norvo::engine::endBuffer();
        return waitUntilCaughtUp(engine) && helperScheduling(engine) == wanted;
    });
}

// Plays buffers live, for a change that is not to happen.
void playBuffers(ModuleDriver& driver, int buffers) {
    for (int b = 0; b < buffers; ++b) {
        driver.run(64);
        norvo::engine::endBuffer();
        ASSERT_TRUE(waitUntilCaughtUp(isolatedEngine(driver)));
    }
}

} // namespace

// Live, the helper runs two below the audio thread's real-time priority and follows it as it
// changes; a change that the kernel refuses leaves the helper playing where it was.
TEST(IsolatedEngine, AHelperRunsBelowTheAudioThreadAndARefusedChangeIsHarmless) {
    sched_param probe{};
    probe.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &probe) != 0)
        GTEST_SKIP() << "this system refuses a real-time priority";
    sched_param ordinary{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    RunApart running;
    RealTime realTime(true, 64);
    ModuleDriver driver;
    driver.load(document("instr 1\n  chnset a(0.5), \"out1\"\nendin\n"));
    IsolatedEngine* engine = isolatedEngine(driver);
    ASSERT_NE(engine, nullptr);
    // The watchdog runs between the two, so that a helper that loops can never starve it.
    struct Case {
        int audioPriority;
        std::pair<int, int> helper;
        std::pair<int, int> watchdog;
    };
    const Case cases[] = {{70, {SCHED_FIFO, 68}, {SCHED_FIFO, 69}},
                          {2, {SCHED_OTHER, 0}, {SCHED_FIFO, 1}},
                          {40, {SCHED_FIFO, 38}, {SCHED_FIFO, 39}},
                          {0, {SCHED_OTHER, 0}, {SCHED_OTHER, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("audio thread at " + std::to_string(c.audioPriority));
        norvo::engine::setAudioThreadPriority(c.audioPriority);
        EXPECT_TRUE(playUntilScheduled(driver, c.helper));
        EXPECT_TRUE(testfiles::waitFor([&] { return engine->watchdogScheduling() == c.watchdog; }));
    }
    // A priority that no kernel grants: refused, and the script plays on.
    engine->sharedChannel()->wantedPriority.store(1000);
    playBuffers(driver, 20);
    EXPECT_EQ(driver.output(0), 0.5f);
    std::string reason;
    EXPECT_FALSE(failedToRun(driver, reason)) << reason;
    EXPECT_EQ(helperScheduling(engine), std::make_pair(SCHED_OTHER, 0));
    norvo::engine::setAudioThreadPriority(30);
    EXPECT_TRUE(playUntilScheduled(driver, {SCHED_FIFO, 28}));
    norvo::engine::setAudioThreadPriority(0);
}

// A confined helper may never take more than the priority below the audio thread's as its
// script started (its kernel limit), whatever the host asks later; it plays on all the same.
TEST(IsolatedEngine, AConfinedHelperNeverRisesAboveThePriorityItStartedUnder) {
    RunApart running;
    setEveryScriptConfined(true);
    RealTime realTime(true, 64);
    norvo::engine::setAudioThreadPriority(50);
    ModuleDriver driver;
    driver.load(document("instr 1\n  chnset a(0.5), \"out1\"\nendin\n"));
    setEveryScriptConfined(false);
    IsolatedEngine* engine = isolatedEngine(driver);
    ASSERT_NE(engine, nullptr);
    rlimit ceiling{};
    ASSERT_EQ(prlimit(engine->helperPid(), RLIMIT_RTPRIO, nullptr, &ceiling), 0);
    EXPECT_LE(ceiling.rlim_max, 48u);
    norvo::engine::setAudioThreadPriority(90);
    playBuffers(driver, 20);
    EXPECT_LE(helperScheduling(engine).second, 48);
    EXPECT_EQ(driver.output(0), 0.5f);
    std::string reason;
    EXPECT_FALSE(failedToRun(driver, reason)) << reason;
    norvo::engine::setAudioThreadPriority(0);
}

// A buffer's helpers are all woken at its end, however many: beyond a few, the wakers wake
// them in a tree. Every helper does each buffer's periods before the next buffer, every buffer.
TEST(IsolatedEngine, EveryHelperOfABufferIsWokenAtItsEnd) {
    RunApart running;
    RealTime realTime(true, 64);
    std::vector<std::unique_ptr<ModuleDriver>> drivers;
    for (int m = 0; m < 24; ++m) {
        drivers.push_back(std::make_unique<ModuleDriver>());
        drivers.back()->load(document("instr 1\n  chnset a(0.5), \"out1\"\nendin\n"));
        ASSERT_NE(isolatedEngine(*drivers.back()), nullptr);
    }
    for (int b = 0; b < 100; ++b) {
        SCOPED_TRACE("buffer " + std::to_string(b));
        // Each buffer wakes a different share of them, the whole list at last.
        size_t playing = b < 50 ? size_t(1 + b % 24) : drivers.size();
        for (size_t m = 0; m < playing; ++m)
            drivers[m]->run(64);
        norvo::engine::endBuffer();
        for (size_t m = 0; m < playing; ++m)
            ASSERT_TRUE(waitUntilCaughtUp(isolatedEngine(*drivers[m])));
    }
    for (auto& driver : drivers)
        EXPECT_EQ(driver->output(0), 0.5f);
}
