// The norvo program with scripts in their own process: a script that crashes or hangs Csound
// ends a render by itself with status 1 and a whole file, and a live run plays to its end
// under a JACK server without an underrun.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "csound_support.hpp"
#include "program_process.hpp"

using namespace program_test;

namespace {

// The helpers that crash on purpose die by their own signal, whose name the panel shows.
const bool childrenDieByTheirOwnSignal = (csoundtest::letChildrenDieByTheirOwnSignal(), true);

// Settings that run scripts apart, in the user folder that norvo gets.
void runScriptsApart(const TempDir& dir) {
    ::mkdir(dir.file("user").c_str(), 0755);
    writeFile(dir.file("user/Ostrel-Scriblet.json"), "{\"runScriptsInOwnProcess\": true}");
}

const char* const PLAYING = "instr 1\n  chnset a(0.25), \"out1\"\nendin\n";

// Ends its helper with signal after `at` seconds; the dollar sign is written as its code, as
// Csound would take $PPID for a macro.
std::string killsItsHelper(const char* signal, const char* at) {
    return csoundtest::document(std::string(PLAYING) + "instr 2\n  Scommand sprintf \"kill -s " +
                                    signal + " %cPPID\", 36\n  ires system_i 1, Scommand\nendin\n",
                                32, "1", std::string("i1 0 3600\ni2 ") + at + " 1");
}

std::string loopsForEver(const char* at) {
    return csoundtest::document(
        std::string(PLAYING) + "instr 2\n  kx = 0\n  while kx < 1 do\n    kx = 0\n  od\nendin\n",
        32, "1", std::string("i1 0 3600\ni2 ") + at + " 1");
}

long long wavFrames(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return -1;
    sf_close(file);
    return info.frames;
}

TEST(IsolatedProgram, RenderEndsByItselfWithAWholeFile) {
    struct Case {
        const char* what;
        std::string script;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"a healthy script", csoundtest::document(PLAYING), 0, nullptr},
        {"a segmentation fault", killsItsHelper("SEGV", "0.5"), 1,
         "Csound crashed (segmentation fault). Save the script to start it again."},
        {"an abort", killsItsHelper("ABRT", "0.5"), 1,
         "Csound crashed (aborted). Save the script to start it again."},
        {"an endless loop", loopsForEver("0.5"), 1,
         "Csound stopped responding. Save the script to start it again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        runScriptsApart(dir);
        std::string script = dir.write("script.csd", c.script);
        ProgramResult r = runProgram(
            NORVO_PROGRAM, {"render", script, "--seconds", "2", "-o", dir.file("out.wav")},
            norvoEnvironment(dir), std::chrono::seconds(60));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(wavFrames(dir.file("out.wav")), 2 * 48000);
        if (c.message)
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        else
            EXPECT_NE(r.out.find("out1: peak 0.25 V"), std::string::npos) << r.out;
    }
}

// The manual's examples that end the host in process, and a script that ends itself: apart,
// each render ends by itself with a whole file and a status that says whether the script ran.
TEST(IsolatedProgram, WhatEndsTheHostInProcessEndsOnlyTheScriptApart) {
    const char* const examples = "/usr/share/doc/csound-doc/html/examples";
    std::vector<std::pair<std::string, std::string>> cases = {
        {"exitnow", csoundtest::document(std::string(PLAYING) + "instr 2\n  exitnow\nendin\n", 32,
                                         "1", "i1 0 z\ni2 0.5 1")}};
    for (const char* example : {"setcol.csd", "sfinstr3m.csd", "tabifd.csd"})
        if (testfiles::fileExists(std::string(examples) + "/" + example))
            cases.push_back({example, ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        TempDir dir;
        runScriptsApart(dir);
        std::string script = c.second.empty() ? std::string(examples) + "/" + c.first
                                              : dir.write("script.csd", c.second);
        ProgramResult r = runProgram(
            NORVO_PROGRAM, {"render", script, "--seconds", "1", "-o", dir.file("out.wav")},
            norvoEnvironment(dir), std::chrono::seconds(60));
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.out << r.err;
        EXPECT_EQ(wavFrames(dir.file("out.wav")), 48000);
    }
}

// JACK keeps at most eight servers in its registry, so the tests of every build tree use one
// name, one at a time.
struct JackServer {
    int lock = ::open("/tmp/norvo-jack-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    std::vector<std::string> env{"JACK_DEFAULT_SERVER=norvo-test", "JACK_NO_AUDIO_RESERVATION=1"};
    Background server;

    explicit JackServer(const TempDir& dir) {
        if (lock >= 0) ::flock(lock, LOCK_EX);
        server = startProgram("jackd", {"--realtime", "-d", "dummy", "-r", "48000", "-p", "256"},
                              env, dir.file("jackd"));
    }
    ~JackServer() {
        server.stop();
        if (lock >= 0) ::close(lock);
    }
    bool waitUntilUp() {
        return runProgram("jack_wait", {"-w", "-t", "20"}, env, std::chrono::seconds(30)).status ==
               0;
    }
};

TEST(IsolatedProgram, ALiveRunPlaysToItsEndWithoutAnUnderrun) {
    struct Case {
        const char* what;
        std::string script;
    };
    const Case cases[] = {
        {"a crash after a second", killsItsHelper("SEGV", "1")},
        {"an endless loop after a second", loopsForEver("1")},
    };
    TempDir dir;
    runScriptsApart(dir);
    JackServer jack(dir);
    ASSERT_GT(jack.server.pid, 0) << "cannot start jackd";
    ASSERT_TRUE(jack.waitUntilUp()) << jack.server.err();
    std::vector<std::string> env = jack.env;
    for (const std::string& entry : norvoEnvironment(dir))
        env.push_back(entry);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string script = dir.write("script.csd", c.script);
        // This machine is shared: another process may take the core for a buffer's time now
        // and then. Up to three runs; one must get through without an underrun.
        long long frames = -1, underruns = -1;
        for (int attempt = 0; attempt < 3 && underruns != 0; ++attempt) {
            ProgramResult r = runProgram(
                NORVO_PROGRAM, {"run", "--no-window", "--audio", "jack", "--seconds", "3", script},
                env, std::chrono::seconds(30));
            ASSERT_FALSE(r.timedOut);
            std::vector<std::string> out = lines(r.out);
            ASSERT_FALSE(out.empty()) << r.err;
            double percent = -1;
            ASSERT_EQ(std::sscanf(out.back().c_str(),
                                  "frames %lld, underruns %lld, worst callback %lf%%", &frames,
                                  &underruns, &percent),
                      3)
                << out.back();
        }
        EXPECT_GE(frames, 3 * 48000 - 4 * 256);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_EQ(underruns, 0);
#endif
    }
}

} // namespace
