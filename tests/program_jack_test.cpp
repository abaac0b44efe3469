// norvo run against a real JACK server (its dummy driver), started by the test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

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
    std::string name;
    std::vector<std::string> env;
    Background server;

    // Real-time scheduling where the system allows it (jackd goes on without it otherwise), so
    // that a busy machine does not make the server itself miss its cycles.
    explicit JackServer(const TempDir& dir)
        : name("norvo-test-" + std::to_string(::getpid())), env{"JACK_DEFAULT_SERVER=" + name,
                                                                "JACK_NO_AUDIO_RESERVATION=1"} {
        server = startProgram("jackd", {"--realtime", "-d", "dummy", "-r", "48000", "-p", "256"},
                              env, dir.file("jackd"));
    }
    // jack_wait polls the server until it answers, within its own time limit.
    bool waitUntilUp() {
        return runProgram("jack_wait", {"-w", "-t", "20"}, env, std::chrono::seconds(30)).status ==
               0;
    }
};

} // namespace

TEST(ProgramJack, RunsTwoSecondsInRealTimeWithoutUnderruns) {
    TempDir dir;
    JackServer jack(dir);
    ASSERT_GT(jack.server.pid, 0) << "cannot start jackd";
    ASSERT_TRUE(jack.waitUntilUp()) << jack.server.err();

    std::vector<std::string> env = jack.env;
    for (const std::string& entry : norvoEnvironment(dir))
        env.push_back(entry);
    ProgramResult r =
        runProgram(NORVO_PROGRAM,
                   {"run", "--no-window", "--audio", "jack", "--seconds", "2", scriptToPlay(dir)},
                   env, std::chrono::seconds(30));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    long long frames = -1, underruns = -1;
    double percent = -1;
    ASSERT_EQ(std::sscanf(out.back().c_str(), "frames %lld, underruns %lld, worst callback %lf%%",
                          &frames, &underruns, &percent),
              3)
        << out.back();
    EXPECT_NE(out.back().find("% of budget"), std::string::npos) << out.back();
    // About two seconds at 48 kHz: a buffer or two either way at start and stop.
    EXPECT_GE(frames, 2 * 48000 - 4 * 256);
    EXPECT_LE(frames, 2 * 48000 + 20 * 256);
    // A sanitizer build runs several times slower than the program people play, so its
    // callbacks may miss their time; only a plain build is held to no underrun.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(underruns, 0);
#endif
    EXPECT_GT(percent, 0.0) << "the callbacks were timed";
}
