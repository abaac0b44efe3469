/*
 * Builds Csound documents, drives a Scriblet or a bare CsoundEngine on the caller's thread, and
 * runs other programs with their output captured. A ModuleDriver takes the long way: load writes a
 * file and hands its path to the module, and run then steps the module. An EngineDriver calls the
 * engine directly and holds the module's texts mutex each time it replaces, steps or destroys it.
 */
#include "csound_support.hpp"

#include "IsolatedEngine.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "CsoundEngine.hpp"

extern char** environ;

namespace csoundtest {

std::string sixSawsScript() {
    return readFile(std::string(SCRIBLET_SOURCE_DIR) + "/tests/scripts/six_saws.csd");
}

std::string document(const std::string& orchestra, int ksmps, const std::string& zeroDbfs,
                     const std::string& score, const std::string& options) {
    std::ostringstream text;
    text << "<CsoundSynthesizer>\n<CsOptions>\n"
         << options << "\n</CsOptions>\n<CsInstruments>\nsr = 48000\nksmps = " << ksmps
         << "\nnchnls = 1\n0dbfs = " << zeroDbfs << "\n"
         << orchestra << "\n</CsInstruments>\n<CsScore>\n"
         << score << "\n</CsScore>\n</CsoundSynthesizer>\n";
    return text.str();
}

// The old setting is read in the initialiser, before the body changes it, so nested scopes each
// put back what they found.
RunApart::RunApart(bool apart) : before(scriptsRunApart()) {
    setScriptsRunApart(apart);
}

RunApart::~RunApart() {
    setScriptsRunApart(before);
}

ModuleDriver::ModuleDriver() : module(new Scriblet) {}

void ModuleDriver::load(const std::string& text, const std::string& name) {
    module->setPath(folder.write(name, text));
}

void ModuleDriver::run(int64_t count) {
    Scriblet::ProcessArgs args;
    args.sampleRate = 48000.f;
    args.sampleTime = 1.f / 48000.f;
    for (int64_t i = 0; i < count; ++i) {
        // The counter lives in the driver, so run(100) followed by run(50) passes frames 0 to 99
        // and then 100 to 149.
        args.frame = frame++;
        module->process(args);
    }
}

std::string ModuleDriver::engineName() const {
    std::lock_guard<std::mutex> lock(module->textsMutex());
    return module->engineName;
}

CsoundEngine* ModuleDriver::engine() const {
    // The cast gives null both when nothing plays and when the playing engine is of another type.
    return dynamic_cast<CsoundEngine*>(module->playingEngine());
}

EngineDriver::~EngineDriver() {
    // Member order alone would destroy the engine before the module; doing it here puts that under
    // the lock, which is released before the module and its mutex go.
    std::lock_guard<std::mutex> lock(module->textsMutex());
    engine.reset();
}

void EngineDriver::start(const std::string& script, const std::string& path) {
    std::lock_guard<std::mutex> lock(module->textsMutex());
    engine.reset(new CsoundEngine);
    engine->host = module.get();
    engine->run(path, script);
}

void EngineDriver::period() {
    std::lock_guard<std::mutex> lock(module->textsMutex());
    // start must have come first, as engine is null until then.
    engine->process();
}

// The result points into the strings of texts, so that vector must stay alive and unchanged while
// the pointers are in use. The closing null marks the end of the list for posix_spawn.
static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

static std::vector<std::string> environment(const std::map<std::string, std::string>& set,
                                            const std::vector<std::string>& unset) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        // Names in set are dropped here too, since their new values are appended below and the
        // child would otherwise get two entries for one name. With A in set as 1 and B in unset,
        // "A=0", "B=2", "C=3" becomes "C=3", "A=1".
        bool dropped = set.count(name) > 0;
        for (const std::string& u : unset)
            dropped = dropped || u == name;
        if (!dropped) result.push_back(text);
    }
    for (const auto& [name, value] : set)
        result.push_back(name + "=" + value);
    return result;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& set,
                         const std::vector<std::string>& unset, int timeoutSeconds,
                         const std::string& workingFolder) {
    ProgramResult result;
    TempFolder capture;
    // Output goes to files, not pipes, so a child that writes a lot cannot block on a full pipe
    // while the loop below only polls.
    std::string outPath = capture.path + "/out", errPath = capture.path + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment(set, unset);
    std::vector<char*> argvPointers = pointers(argv), envPointers = pointers(env);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program has to be a path. If the start fails, the
    // result keeps its defaults: status -1, signal 0, timedOut false.
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(),
                              envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            // This wait blocks until the killed child is reaped, which leaves no zombie and fills
            // status for the checks below.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An exit with code 3 gives status 3 and signal 0; a death by SIGKILL leaves status at -1 and
    // gives signal 9.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// Skips the six characters of the label and lets atol pass over the blanks and stop at the unit,
// so "VmRSS:    5124 kB" gives 5124. Without such a line, or without /proc, the result is -1.
long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void letChildrenDieByTheirOwnSignal() {
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string value = options ? options : "";
    // Appended after a colon so that options already set are kept: "detect_leaks=0" becomes
    // "detect_leaks=0:handle_segv=0".
    setenv("ASAN_OPTIONS", (value + (value.empty() ? "" : ":") + "handle_segv=0").c_str(), 1);
#endif
}

} // namespace csoundtest
