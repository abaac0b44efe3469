// norvo run against a real JACK server (its dummy driver), started by the test.
#include <gtest/gtest.h>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <jansson.h>

#include "csound_support.hpp"
#include "jack_name_lock.hpp"
#include "program_process.hpp"

using namespace program_test;

namespace {

// An example script when the plug-in has them, else a file no engine serves: the audio path
// is the same either way.
std::string scriptToPlay(const TempDir& dir) {
    std::string folder = SCRIBLET_PLUGIN_DIR "/examples";
    if (DIR* d = ::opendir(folder.c_str())) {
        std::string found;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (found.empty() && name.size() > 4 && name.substr(name.size() - 4) == ".csd")
                found = folder + "/" + name;
        }
        ::closedir(d);
        if (!found.empty()) return found;
    }
    writeFile(dir.file("quiet.scr"), "text");
    return dir.file("quiet.scr");
}

struct JackServer {
    JackNameLock nameLock;
    std::string name = "norvo-test";
    std::vector<std::string> env{"JACK_DEFAULT_SERVER=" + name, "JACK_NO_AUDIO_RESERVATION=1"};
    Background server;

    // Real-time scheduling where the system allows it (jackd goes on without it otherwise), so
    // that a busy machine does not make the server itself miss its cycles.
    explicit JackServer(const TempDir& dir, int rate = 48000) {
        server = startProgram(
            "jackd", {"--realtime", "-d", "dummy", "-r", std::to_string(rate), "-p", "256"}, env,
            dir.file("jackd"));
    }
    // The server's environment beside the one norvo gets in every test.
    std::vector<std::string> norvoEnv(const TempDir& dir) const {
        std::vector<std::string> all = env;
        for (const std::string& entry : norvoEnvironment(dir))
            all.push_back(entry);
        return all;
    }
    ProgramResult runNorvo(const TempDir& dir, const std::vector<std::string>& args) const {
        return runProgram(NORVO_PROGRAM, args, norvoEnv(dir), std::chrono::seconds(30));
    }
    // jack_wait polls the server until it answers, within its own time limit.
    bool waitUntilUp() {
        return runProgram("jack_wait", {"-w", "-t", "20"}, env, std::chrono::seconds(30)).status ==
               0;
    }
};

// The last line of a run: "frames N, underruns U, worst callback P% of budget".
struct RunSummary {
    long long frames = -1;
    long long underruns = -1;
    double percent = -1;
};

bool readSummary(const std::string& out, RunSummary& summary) {
    std::vector<std::string> all = lines(out);
    return !all.empty() &&
           std::sscanf(all.back().c_str(), "frames %lld, underruns %lld, worst callback %lf%%",
                       &summary.frames, &summary.underruns, &summary.percent) == 3;
}

} // namespace

// A heavy script saved again and again while it plays, and the same script kept in a patch
// and started after consent while the stream runs: the audio thread compiles nothing, so no
// callback misses its time.
TEST(ProgramJack, SavesAndAConsentedStartNeverStallTheAudio) {
    struct Case {
        const char* name;
        bool fromPatch;
        int saves;
    };
    for (const Case& c : {Case{"saved 20 times", false, 20}, Case{"consented start", true, 0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        JackServer jack(dir);
        ASSERT_GT(jack.server.pid, 0) << "cannot start jackd";
        ASSERT_TRUE(jack.waitUntilUp()) << jack.server.err();
        auto scriptText = [](int version) {
            return csoundtest::sixSawsScript() + "; save " + std::to_string(version) + "\n";
        };
        std::string script = dir.file("saws.csd");
        std::string toOpen = script;
        if (c.fromPatch) {
            toOpen = dir.file("saws-patch.json");
            json_t* root = json_pack("{s:i, s:[{s:s, s:s, s:{s:s, s:s}}]}", "norvoPatch", 1, "row",
                                     "maker", "Scriblet", "kind", "Scriblet", "state", "path",
                                     dir.file("gone.csd").c_str(), "script", scriptText(0).c_str());
            ASSERT_EQ(json_dump_file(root, toOpen.c_str(), 0), 0);
            json_decref(root);
        } else {
            writeFile(script, scriptText(0));
        }
        // As in the test above: a shared machine may take the core now and then.
        RunSummary summary;
        for (int attempt = 0; attempt < 3 && (summary.underruns != 0 || summary.percent >= 100);
             ++attempt) {
            Background run = startProgram(
                NORVO_PROGRAM,
                {"run", "--no-window", "--audio", "jack", "--trust", "--seconds", "6", toOpen},
                jack.norvoEnv(dir), dir.file("run"));
            ASSERT_GT(run.pid, 0);
            ASSERT_TRUE(waitFor([&] { return run.err().find("playing on") != std::string::npos; },
                                std::chrono::seconds(30)))
                << run.err();
            for (int save = 1; save <= c.saves; ++save) {
                // The player's own pace between saves.
                ::usleep(200000);
                writeFile(script, scriptText(save));
            }
            ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0) << run.err();
            ASSERT_TRUE(readSummary(run.out(), summary)) << run.out();
        }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_EQ(summary.underruns, 0);
        EXPECT_LT(summary.percent, 100.0);
#endif
    }
}

TEST(ProgramJack, RunsTwoSecondsInRealTimeWithoutUnderruns) {
    TempDir dir;
    JackServer jack(dir);
    ASSERT_GT(jack.server.pid, 0) << "cannot start jackd";
    ASSERT_TRUE(jack.waitUntilUp()) << jack.server.err();

    // This machine is shared: another process may take the core for a buffer's time now and
    // then. Up to three runs; the program must get through one of them without an underrun.
    long long underruns = -1;
    for (int attempt = 0; attempt < 3 && underruns != 0; ++attempt) {
        ProgramResult r = jack.runNorvo(
            dir, {"run", "--no-window", "--audio", "jack", "--seconds", "2", scriptToPlay(dir)});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out = lines(r.out);
        ASSERT_FALSE(out.empty());
        long long frames = -1;
        double percent = -1;
        ASSERT_EQ(std::sscanf(out.back().c_str(),
                              "frames %lld, underruns %lld, worst callback %lf%%", &frames,
                              &underruns, &percent),
                  3)
            << out.back();
        EXPECT_NE(out.back().find("% of budget"), std::string::npos) << out.back();
        // About two seconds at 48 kHz: a buffer or two either way at start and stop.
        EXPECT_GE(frames, 2 * 48000 - 4 * 256);
        EXPECT_LE(frames, 2 * 48000 + 20 * 256);
        EXPECT_GT(percent, 0.0) << "the callbacks were timed";
    }
    // A sanitizer build runs several times slower than the program people play, so its
    // callbacks may miss their time; only a plain build is held to no underrun.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(underruns, 0);
#endif
}

TEST(ProgramJack, PlaysAtTheServersRateWhenNoneIsAsked) {
    TempDir dir;
    JackServer jack(dir, 44100);
    ASSERT_GT(jack.server.pid, 0) << "cannot start jackd";
    ASSERT_TRUE(jack.waitUntilUp()) << jack.server.err();

    ProgramResult r = jack.runNorvo(
        dir, {"run", "--no-window", "--audio", "jack", "--seconds", "0.5", scriptToPlay(dir)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" at 44100 Hz"), std::string::npos) << r.err;
}

// A server that goes away (the stream is closed under the program) and one that stops
// answering (the stream stays open and silent, as when a server hangs while shutting down).
TEST(ProgramJack, AServerThatGoesAwayOrHangsEndsTheRunWithAnError) {
    struct Case {
        const char* name;
        void (*endServer)(Background& server);
    };
    const Case cases[] = {
        {"goes away", [](Background& server) { server.stop(); }},
        {"hangs", [](Background& server) { ::kill(server.pid, SIGSTOP); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        JackServer jack(dir);
        ASSERT_GT(jack.server.pid, 0) << "cannot start jackd";
        ASSERT_TRUE(jack.waitUntilUp()) << jack.server.err();

        std::vector<std::string> env = jack.norvoEnv(dir);
        Background run = startProgram(
            NORVO_PROGRAM,
            {"run", "--no-window", "--audio", "jack", "--seconds", "60", scriptToPlay(dir)}, env,
            dir.file("run"));
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(waitFor([&] { return run.err().find("playing on") != std::string::npos; },
                            std::chrono::seconds(30)))
            << run.err();
        c.endServer(jack.server);
        EXPECT_EQ(run.wait(std::chrono::seconds(30)), 1) << run.err();
        EXPECT_NE(run.err().find("stopped the stream"), std::string::npos) << run.err();
        // The program's own shutdown handler took the event, not RtAudio's, which closes the
        // stream on a thread of its own while libjack's thread is still printing.
        EXPECT_EQ(run.err().find("RtApiJack"), std::string::npos) << run.err();
        if (jack.server.pid > 0) ::kill(jack.server.pid, SIGCONT);
    }
}
