// norvo run without a device or a window: stopping cleanly, the autosave that brings a
// patch back after a crash, and what it says when something keeps it from playing.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_process.hpp"

using namespace program_test;

namespace {

struct LiveNorvo {
    TempDir dir;
    std::vector<std::string> env = norvoEnvironment(dir);
    std::string autosave() const { return dir.file("user/autosave.json"); }
    // Csound on the audio thread, with no helper whose watchdog a loaded machine could set off.
    void runScriptsInTheHostsProcess() {
        ::mkdir(dir.file("user").c_str(), 0755);
        writeFile(dir.file("user/Ostrel-Scriblet.json"), "{\"runScriptsInOwnProcess\": false}");
    }
};

std::string savedData(const std::string& patchPath, const char* key) {
    json_t* root = json_load_file(patchPath.c_str(), 0, nullptr);
    json_t* module = json_array_get(json_object_get(root, "row"), 0);
    const char* text = json_string_value(json_object_get(json_object_get(module, "state"), key));
    std::string out = text ? text : "<none>";
    json_decref(root);
    return out;
}

bool endsWithSummary(const std::string& out) {
    std::vector<std::string> all = lines(out);
    long long frames = 0, underruns = 0;
    double percent = 0;
    return !all.empty() &&
           std::sscanf(all.back().c_str(), "frames %lld, underruns %lld, worst callback %lf%%",
                       &frames, &underruns, &percent) == 3 &&
           frames > 0;
}

// Whether the process has a handler of its own for signal (its SigCgt mask in /proc).
bool catchesSignal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

TEST(ProgramRun, StopSignalsEndTheRunCleanlyAfterAnAutosave) {
    // The panel says "under way" once a tenth of a second has played, well past the one
    // buffer that the run plays before its clock starts and leaves uncounted: a stop after
    // that comes after frames that the summary counts.
    const std::string text = R"(<CsoundSynthesizer>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1
instr 1
  prints "under way\n"
endin
</CsInstruments>
<CsScore>
i 1 0.1 0.01
</CsScore>
</CsoundSynthesizer>
)";
    // SIGHUP comes when the terminal that started it is closed.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        LiveNorvo norvo;
        norvo.runScriptsInTheHostsProcess();
        std::string script = norvo.dir.write("live.csd", text);
        Background run = startProgram(
            NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "60", script},
            norvo.env, norvo.dir.file("run"));
        ASSERT_GT(run.pid, 0);
        // The autosave appears while it runs, within about a second.
        ASSERT_TRUE(waitFor([&] { return savedData(norvo.autosave(), "path") == script; },
                            std::chrono::seconds(20)))
            << run.err();
        ASSERT_TRUE(
            waitFor([&] { return run.err().find("norvo: under way\n") != std::string::npos; },
                    std::chrono::seconds(20)))
            << run.err();
        ::kill(run.pid, signal);
        EXPECT_EQ(run.wait(std::chrono::seconds(20)), 0) << "signal " << signal << run.err();
        EXPECT_TRUE(endsWithSummary(run.out())) << run.out();
        EXPECT_EQ(savedData(norvo.autosave(), "script"), text);
    }
}

TEST(ProgramRun, WithoutFileReopensTheAutosaveScriptIncluded) {
    LiveNorvo norvo;
    std::string script = norvo.dir.file("lost.csd");
    writeFile(script, "only copy");
    ProgramResult first = runProgram(
        NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "0.3", script},
        norvo.env);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(endsWithSummary(first.out)) << first.out;
    EXPECT_EQ(savedData(norvo.autosave(), "path"), script);

    // The script file is gone, as after a crash that took the editor's work with it.
    std::remove(script.c_str());
    ProgramResult second = runProgram(
        NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "0.3"}, norvo.env);
    ASSERT_EQ(second.status, 0) << second.err;
    // The reopened module still holds the path and its text (waiting for consent), and the
    // autosave written at exit keeps both.
    EXPECT_EQ(savedData(norvo.autosave(), "path"), script);
    EXPECT_EQ(savedData(norvo.autosave(), "script"), "only copy");
}

TEST(ProgramRun, ASecondStopSignalEndsARunStuckInItsScript) {
    for (int signal : {SIGINT, SIGTERM}) {
        LiveNorvo norvo;
        // Csound never comes back from this instrument's init pass.
        std::string script = norvo.dir.write("stuck.csd", R"(<CsoundSynthesizer>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1
instr 1
  iCount = 0
again:
  iCount += 1
  igoto again
endin
</CsInstruments>
<CsScore>
i 1 0 100
</CsScore>
</CsoundSynthesizer>
)");
        Background run = startProgram(
            NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "60", script},
            norvo.env, norvo.dir.file("run"));
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(waitFor([&] { return catchesSignal(run.pid, signal); })) << run.err();
        ::kill(run.pid, signal);
        // The first signal asks for a clean stop, which never comes; the second ends it.
        ASSERT_TRUE(waitFor([&] { return !catchesSignal(run.pid, signal); }))
            << "signal " << signal << " is still caught after the first one";
        ::kill(run.pid, signal);
        EXPECT_EQ(run.wait(std::chrono::seconds(20)), 128 + signal) << run.err();
    }
}

// The most processor time in seconds that a child process of pid (of any of its threads) has
// taken in user mode.
double busiestChildSeconds(pid_t pid) {
    double most = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder) return 0;
    while (dirent* task = ::readdir(folder)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream children(tasks + "/" + task->d_name + "/children");
        for (long child; children >> child;) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t named = line.rfind(')');
            if (named == std::string::npos) continue;
            // The fields after the name in parentheses: the user time is the 12th.
            std::istringstream fields(line.substr(named + 1));
            std::string field;
            for (int n = 0; n < 12 && fields >> field;)
                ++n;
            if (fields) most = std::max(most, std::stod(field) / double(::sysconf(_SC_CLK_TCK)));
        }
    }
    ::closedir(folder);
    return most;
}

// A script in a process of its own whose start would take minutes does not hold the host's
// exit: a stop signal while it starts gives the start up at once, and says so.
TEST(ProgramRun, AStopSignalGivesUpAStartUnderWay) {
    LiveNorvo norvo;
    // The header counts for minutes before the script starts.
    std::string script = norvo.dir.write("slow.csd", R"(<CsoundSynthesizer>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1
iCount = 0
while iCount < 1e11 do
  iCount += 1
od
instr 1
endin
</CsInstruments>
<CsScore>
i 1 0 100
</CsScore>
</CsoundSynthesizer>
)");
    Background run = startProgram(
        NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "120", script},
        norvo.env, norvo.dir.file("run"));
    ASSERT_GT(run.pid, 0);
    // The helper is in the script's header: it has computed for half a second.
    ASSERT_TRUE(
        waitFor([&] { return busiestChildSeconds(run.pid) > 0.5; }, std::chrono::seconds(20)))
        << run.err();
    ASSERT_TRUE(catchesSignal(run.pid, SIGTERM));
    ::kill(run.pid, SIGTERM);
    // Well within the minute that a start may take before its helper counts as hung.
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), 0) << run.err();
    EXPECT_NE(run.err().find("norvo: The script's start was given up: the host quits\n"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(run.err().find("stopped responding"), std::string::npos) << run.err();
}

TEST(ProgramRun, WithoutTheWindowTheModuleMessageGoesToStderrOncePerChange) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    for (const Case& c :
         {Case{"notes.txt", "no engine reads this", "norvo: No engine for .txt extension"},
          Case{"broken.csd",
               "<CsoundSynthesizer><CsInstruments>\ninstr 1\n  garbage(\nendin\n"
               "</CsInstruments></CsoundSynthesizer>\n",
               "norvo: Csound could not compile"}}) {
        LiveNorvo norvo;
        std::string script = norvo.dir.write(c.name, c.text);
        ProgramResult r = runProgram(
            NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "0.5", script},
            norvo.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(occurrences(r.err, std::string(c.message) + "\n"), 1u) << c.name << ": " << r.err;
    }
}

// An error that the script raises while it plays is printed on stderr once, though the
// panel shows it as its message too; a later note's error of the same text is printed again.
TEST(ProgramRun, WithoutTheWindowEachErrorWhileTheScriptPlaysGoesToStderrOnce) {
    LiveNorvo norvo;
    std::string script = norvo.dir.write("erring.csd", R"(<CsoundSynthesizer>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1
instr 1
  a1 diskin2 "no-such-sample.wav", 1
  chnset a1, "out1"
endin
instr 2
  kArr[] init 4
  kI = 7
  kArr[kI] = 1
endin
</CsInstruments>
<CsScore>
i 1 0 0.1
i 2 0.2 0.1
i 1 0.4 0.1
</CsScore>
</CsoundSynthesizer>
)");
    ProgramResult r = runProgram(
        NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "1.5", script},
        norvo.env);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t initErrors = 0, perfErrors = 0;
    for (const std::string& line : lines(r.err)) {
        initErrors += line.rfind("norvo: INIT ERROR in instr 1", 0) == 0;
        perfErrors += line.rfind("norvo: PERF ERROR in instr 2", 0) == 0;
    }
    EXPECT_EQ(initErrors, 2u) << r.err;
    EXPECT_EQ(perfErrors, 1u) << r.err;
}

TEST(ProgramRun, ADamagedAutosaveIsKeptAsideAndTheRunStartsEmpty) {
    for (const char* damaged : {"{\"norvoPatch\":1,\"modu\n", "{\"row\":[]}\n"}) {
        LiveNorvo norvo;
        ::mkdir(norvo.dir.file("user").c_str(), 0700);
        std::string earlier = norvo.autosave() + ".bad";
        writeFile(earlier, "an earlier damaged autosave");
        writeFile(norvo.autosave(), damaged);
        ProgramResult r =
            runProgram(NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "0.3"},
                       norvo.env);
        ASSERT_EQ(r.status, 0) << damaged << r.err;
        EXPECT_TRUE(endsWithSummary(r.out)) << r.out;
        EXPECT_NE(r.err.find("norvo: warning: the last session's autosave " + norvo.autosave() +
                             " could not be opened ("),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("starting empty"), std::string::npos) << r.err;
        // Neither the damaged file nor the one set aside before is lost.
        EXPECT_EQ(readFile(norvo.autosave() + ".bad.2"), damaged);
        EXPECT_EQ(readFile(earlier), "an earlier damaged autosave");
        // The run's own autosave holds its empty module.
        EXPECT_EQ(savedData(norvo.autosave(), "path"), "");
    }
}

TEST(ProgramRun, ListingNoAudioDeviceSaysHowToRunWithoutOne) {
    LiveNorvo norvo;
    // ALSA with an empty configuration, no PulseAudio server, and no JACK server of this name.
    std::string alsa = norvo.dir.write("asound.conf", "");
    std::vector<std::string> env = norvo.env;
    for (const std::string& entry :
         {"ALSA_CONFIG_PATH=" + alsa, "PULSE_SERVER=unix:" + norvo.dir.file("no-pulse"),
          "JACK_DEFAULT_SERVER=norvo-none-" + std::to_string(::getpid())})
        env.push_back(entry);
    ProgramResult r = runProgram(NORVO_PROGRAM, {"run", "--audio", "list"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no audio device was found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--audio none"), std::string::npos) << r.err;
}

// With no JACK server and no ALSA sequencer, a MIDI port listed or asked for gets the program's
// one line, and the MIDI and audio libraries' own complaints stay off the terminal.
TEST(ProgramRun, NoMidiPortIsSaidInOneLine) {
    LiveNorvo norvo;
    std::string alsa = norvo.dir.write("asound.conf", "");
    std::string script = norvo.dir.write("s.scr", "text");
    std::vector<std::string> env = norvo.env;
    for (const std::string& entry : {"ALSA_CONFIG_PATH=" + alsa, "JACK_DEFAULT_SERVER=norvo-none-" +
                                                                     std::to_string(::getpid())})
        env.push_back(entry);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"run", "--midi", "list"}, 0, "norvo: no MIDI input port was found\n"},
        {{"run", "--midi", "keys", "--audio", "none", "--no-window", script},
         2,
         "norvo: no MIDI input port matches \"keys\": there is none\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = runProgram(NORVO_PROGRAM, c.args, env);
        EXPECT_EQ(r.status, c.status) << c.args[2] << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args[2];
        EXPECT_EQ(r.err, c.says) << c.args[2];
    }
}

// On a terminal without a display the consent question is typed; Ctrl+C while it waits
// stops the program then, not only after someone answers.
TEST(ProgramRun, AStopSignalEndsTheConsentQuestionOnATerminal) {
    LiveNorvo norvo;
    std::string patch = norvo.dir.file("carried.json");
    json_t* root = json_pack("{s:i, s:[{s:s, s:s, s:{s:s, s:s}}]}", "norvoPatch", 1, "row", "maker",
                             "Scriblet", "kind", "Scriblet", "state", "path",
                             norvo.dir.file("gone.csd").c_str(), "script", "carried text");
    ASSERT_EQ(json_dump_file(root, patch.c_str(), 0), 0);
    json_decref(root);

    int terminal = -1, side = -1;
    ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    ::fcntl(side, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> env = norvo.env;
    env.insert(env.end(), {"DISPLAY=", "WAYLAND_DISPLAY="});
    Background run = startProgramOnTerminal(
        NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "60", patch}, env,
        side);
    ASSERT_GT(run.pid, 0);
    std::string shown;
    ASSERT_TRUE(waitFor(
        [&] {
            char buffer[512];
            struct pollfd ready = {terminal, POLLIN, 0};
            if (::poll(&ready, 1, 0) > 0) {
                ssize_t n = ::read(terminal, buffer, sizeof buffer);
                if (n > 0) shown.append(buffer, size_t(n));
            }
            return shown.find("[y/N]") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << shown;
    ::kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(std::chrono::seconds(20)), 0) << shown;
    ::close(terminal);
    ::close(side);
}
