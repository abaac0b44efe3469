// RealtimeSanitizer over the audio thread: the example scripts and the hostile scripts run in a
// Scriblet module with the sanitizer's runtime watching every process call. Inside the
// watched region any allocation, free, lock, sleep, file or socket call ends the program
// with a report and a stack, except for what Csound takes itself on every engine step (the
// module takes no lock there):
// - the API lock that csoundPerformKsmps takes, once per performed period;
// - the spin locks that Csound's audio-channel opcodes (chnget and chnset of audio) take
//   around each copy inside that API lock. They spin on an atomic without a system call,
//   and nothing else takes them: the engine reads the channel buffers through pointers.
// These are let through, by mutex and by caller, and counted, in this program's own
// pthread_mutex_lock and pthread_spin_lock: the runtime's interceptors are weak symbols, so
// ours take their place and hand every other call to them. The code under test is the
// plug-in's own objects as g++ builds them; nothing in it knows about the sanitizer.
//
// Without arguments the program runs every case in a child process of its own (the runtime
// of LLVM 19 stops at the first report and has no options or suppressions) and prints a
// line per case and "N passed, N failed". With --case ID it runs one case.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IsolatedEngine.hpp"
#include "csound_hostile_cases.hpp"
#include "module_drivers.hpp"

extern "C" {
// The runtime's interface (compiler-rt 19): the watched region of the calling thread, and a
// bypass that lets calls through inside it.
void __rtsan_realtime_enter();
void __rtsan_realtime_exit();
void __rtsan_off();
void __rtsan_on();
// The runtime's own interceptors, which report when called inside the region.
int __interceptor_pthread_mutex_lock(pthread_mutex_t* mutex);
int __interceptor_pthread_mutex_unlock(pthread_mutex_t* mutex);
int __interceptor_pthread_spin_lock(pthread_spinlock_t* lock);
}

namespace {

// The engine steps watched per case, after the warm-up.
const int WATCHED_STEPS = 3000;
// The first engine steps run unwatched: the score's notes at time 0 start in the first one,
// where Csound allocates their instances and the scripts print their line of help.
const int WARMUP_STEPS = 1;
// The exit status of a case whose locks were not the expected ones.
const int WRONG_LOCKS = 3;

// What the audio thread's locks let through, set before the watched region.
struct Permits {
    // csoundPerformKsmps's code: its API lock is taken by csoundLockMutex, which jumps to
    // pthread_mutex_lock, so the return address lies in csoundPerformKsmps itself.
    uintptr_t performBegin = 0;
    uintptr_t performEnd = 0;
    // The executable code of the Csound library.
    uintptr_t csoundCodeBegin = 0;
    uintptr_t csoundCodeEnd = 0;
};
Permits permits;
// The mutexes that csoundPerformKsmps took, one per Csound instance: every later one must be
// one of them. Two instances play at once while a new script fades in.
const int INSTANCES_AT_ONCE = 2;
std::atomic<pthread_mutex_t*> csoundApiLocks[INSTANCES_AT_ONCE] = {};
std::atomic<long> csoundLocks{0};
std::atomic<long> csoundSpinLocks{0};
thread_local bool onAudioThread = false;
thread_local bool holdingCsoundLock = false;

int lockBypassed(pthread_mutex_t* mutex) {
    __rtsan_off();
    int result = __interceptor_pthread_mutex_lock(mutex);
    __rtsan_on();
    return result;
}

int unlockBypassed(pthread_mutex_t* mutex) {
    __rtsan_off();
    int result = __interceptor_pthread_mutex_unlock(mutex);
    __rtsan_on();
    return result;
}

bool calledFromPerformKsmps(uintptr_t caller) {
    return caller >= permits.performBegin && caller < permits.performEnd;
}

bool calledFromCsound(uintptr_t caller) {
    return caller >= permits.csoundCodeBegin && caller < permits.csoundCodeEnd;
}

// Whether mutex is, or now becomes, one of the instances' API locks.
bool isCsoundApiLock(pthread_mutex_t* mutex) {
    for (std::atomic<pthread_mutex_t*>& slot : csoundApiLocks) {
        pthread_mutex_t* expected = nullptr;
        if (slot.compare_exchange_strong(expected, mutex) || expected == mutex) return true;
    }
    return false;
}

bool isKnownCsoundApiLock(pthread_mutex_t* mutex) {
    for (std::atomic<pthread_mutex_t*>& slot : csoundApiLocks)
        if (slot.load() == mutex) return true;
    return false;
}

} // namespace

extern "C" int pthread_spin_lock(pthread_spinlock_t* lock) {
    uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    if (onAudioThread && holdingCsoundLock && calledFromCsound(caller)) {
        ++csoundSpinLocks;
        __rtsan_off();
        int result = __interceptor_pthread_spin_lock(lock);
        __rtsan_on();
        return result;
    }
    return __interceptor_pthread_spin_lock(lock);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (onAudioThread) {
        uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
        if (!holdingCsoundLock && calledFromPerformKsmps(caller) && isCsoundApiLock(mutex)) {
            holdingCsoundLock = true;
            ++csoundLocks;
            return lockBypassed(mutex);
        }
    }
    return __interceptor_pthread_mutex_lock(mutex);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    if (onAudioThread) {
        if (holdingCsoundLock && isKnownCsoundApiLock(mutex)) {
            holdingCsoundLock = false;
            return unlockBypassed(mutex);
        }
    }
    return __interceptor_pthread_mutex_unlock(mutex);
}

namespace {

struct Case {
    std::string id;
    std::string what;
    std::string script;
    std::string fileName;
    enum Outcome {
        // No report at all.
        CLEAN,
        // The control: the driver itself allocates on the watched audio thread, and the
        // runtime must say so, which shows that the watch works.
        REPORTED,
        // Csound ends the script in a period, or the script schedules notes while it plays:
        // the only report may be an allocation that Csound makes inside a period for itself
        // (on its way out, or for the event it queues).
        CLEAN_OR_CSOUND_OWN_ALLOCATION,
    };
    Outcome expected = CLEAN;
    // How the script starts: before the audio thread plays, or while it plays, replacing a
    // running script (a save) or after the user's consent to a patch's script.
    enum Start { BEFORE_PLAYING, SAVED_WHILE_PLAYING, CONSENTED_WHILE_PLAYING };
    Start start = BEFORE_PLAYING;
    // The script runs in a process of its own, live: the audio thread hands each period over,
    // takes one back and wakes the helper at each buffer's end.
    bool apart = false;
};

// The host's buffer in the cases whose scripts run apart.
const int BUFFER_FRAMES = 256;

std::vector<std::string> exampleFiles() {
    std::vector<std::string> names;
    std::string folder = std::string(SCRIBLET_SOURCE_DIR) + "/examples";
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csd") == 0)
                names.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A message longer than std::string keeps without the heap, printed every period.
std::string longMessageEveryPeriod() {
    return csoundtest::document(
        "instr 1\n  printks \"a message of more than fifteen bytes\\n\", 0\nendin\n", 32);
}

// Whether the script queues score events from its instruments, for which Csound allocates
// each event inside the period.
bool schedulesNotesWhilePlaying(const std::string& script) {
    for (const char* opcode : {"schedkwhen", "event ", "event\t", "schedule ", "scoreline"})
        if (script.find(opcode) != std::string::npos) return true;
    return false;
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const std::string& path : exampleFiles()) {
        std::string name = path.substr(path.rfind('/') + 1);
        std::string script = testfiles::readFile(path);
        cases.push_back({"example:" + name, "example " + name, script, name,
                         schedulesNotesWhilePlaying(script) ? Case::CLEAN_OR_CSOUND_OWN_ALLOCATION
                                                            : Case::CLEAN});
    }
    std::vector<csoundtest::HostileCase> hostile = csoundtest::hostileCases();
    for (size_t i = 0; i < hostile.size(); ++i)
        cases.push_back(
            {"hostile:" + std::to_string(i), std::string("hostile: ") + hostile[i].what,
             hostile[i].script, "hostile.csd",
             hostile[i].endsWhilePlaying ? Case::CLEAN_OR_CSOUND_OWN_ALLOCATION : Case::CLEAN});
    cases.push_back({"long-message", "a message of 36 bytes every period", longMessageEveryPeriod(),
                     "message.csd", Case::CLEAN});
    cases.push_back({"control", "control: an allocation of the driver's own on the audio thread",
                     longMessageEveryPeriod(), "message.csd", Case::REPORTED});
    std::string sixSaws = csoundtest::sixSawsScript();
    cases.push_back({"save-while-playing", "six saws saved again while they play", sixSaws,
                     "saws.csd", Case::CLEAN, Case::SAVED_WHILE_PLAYING});
    cases.push_back({"consented-start", "six saws kept in a patch, started after consent", sixSaws,
                     "saws.csd", Case::CLEAN, Case::CONSENTED_WHILE_PLAYING});
    cases.push_back({"apart:six-saws", "six saws apart", sixSaws, "saws.csd", Case::CLEAN,
                     Case::BEFORE_PLAYING, true});
    cases.push_back({"apart:long-message", "a message of 36 bytes every period, apart",
                     longMessageEveryPeriod(), "message.csd", Case::CLEAN, Case::BEFORE_PLAYING,
                     true});
    cases.push_back({"apart:save-while-playing", "six saws apart saved again while they play",
                     sixSaws, "saws.csd", Case::CLEAN, Case::SAVED_WHILE_PLAYING, true});
    return cases;
}

int findCsoundCode(dl_phdr_info* info, size_t, void*) {
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libcsound64")) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
        permits.csoundCodeBegin = info->dlpi_addr + segment.p_vaddr;
        permits.csoundCodeEnd = permits.csoundCodeBegin + segment.p_memsz;
        return 1;
    }
    return 0;
}

// Finds csoundPerformKsmps's code and the whole library's in the loaded Csound library.
bool findCsound() {
    if (!dl_iterate_phdr(findCsoundCode, nullptr)) return false;
    void* start = dlsym(RTLD_DEFAULT, "csoundPerformKsmps");
    Dl_info info;
    void* entry = nullptr;
    if (!start || !dladdr1(start, &info, &entry, RTLD_DL_SYMENT) || !entry) return false;
    const ElfW(Sym)* symbol = static_cast<const ElfW(Sym)*>(entry);
    if (symbol->st_size == 0) return false;
    permits.performBegin = reinterpret_cast<uintptr_t>(start);
    permits.performEnd = permits.performBegin + symbol->st_size;
    return true;
}

// Moves the inputs, knobs and switches as a player would, so that the scripts' branches run:
// a 10 V gate on input 1 every 100 ms, switch 1 held every other 100 ms, knobs sweeping.
// Plain stores into the module's atomics, as the host makes them.
void playTheControls(Scriblet& module, int64_t frame) {
    bool high = (frame / 4800) % 2 == 1;
    module.inputs[0].setVoltage(high ? 10.f : 0.f);
    module.params[Scriblet::SWITCH_PARAM].setValue((frame / 4800) % 4 == 1 ? 1.f : 0.f);
    for (int row = 0; row < ROW_COUNT; ++row)
        module.params[Scriblet::KNOB_PARAM + row].setValue(float(frame % 96000) / 96000.f);
}

__attribute__((noinline)) void allocateOnTheAudioThread() {
    void* volatile block = std::malloc(64);
    std::free(block);
}

struct AudioLoop {
    csoundtest::ModuleDriver& driver;
    Scriblet::ProcessArgs args;

    explicit AudioLoop(csoundtest::ModuleDriver& d) : driver(d) {
        args.sampleRate = 48000.f;
        args.sampleTime = 1.f / 48000.f;
    }
    void frame() {
        playTheControls(*driver.module, driver.frame);
        args.frame = driver.frame++;
        driver.module->process(args);
    }
    void unwatched(int64_t frames) {
        for (int64_t n = 0; n < frames; ++n)
            frame();
    }
    void watched(int64_t frames, bool allocate = false) {
        __rtsan_realtime_enter();
        for (int64_t n = 0; n < frames; ++n)
            frame();
        if (allocate) allocateOnTheAudioThread();
        __rtsan_realtime_exit();
    }
    // Whole buffers, each ended as the host ends one, and between them the device's time, in
    // which a helper that plays the script apart catches up, unwatched.
    void watchedBuffers(int64_t frames) {
        auto* apart = dynamic_cast<IsolatedEngine*>(driver.module->playingEngine());
        // The frames before, unwatched, end a buffer of their own.
        norvo::engine::endBuffer();
        for (int64_t done = 0; done < frames; done += BUFFER_FRAMES) {
            while (apart && !apart->caughtUp())
                std::this_thread::yield();
            __rtsan_realtime_enter();
            for (int n = 0; n < BUFFER_FRAMES; ++n)
                frame();
            norvo::engine::endBuffer();
            __rtsan_realtime_exit();
        }
    }
};

// Scripts made while it lives run apart, live in buffers of BUFFER_FRAMES, when apart is set.
struct Placement {
    csoundtest::RunApart runApart;
    bool apart;
    explicit Placement(bool a) : runApart(a), apart(a) {
        if (!apart) return;
        norvo::engine::setAudioBufferFrames(BUFFER_FRAMES);
        norvo::engine::setAudioRunning(true);
    }
    ~Placement() {
        if (!apart) return;
        norvo::engine::setAudioRunning(false);
        norvo::engine::setAudioBufferFrames(0);
    }
};

int runStartWhilePlaying(const Case& c);

// One case on an audio thread of its own; 0 when the watched region kept to the permitted
// locks (a report ends the program before this returns).
int runCase(const Case& c) {
    if (c.start != Case::BEFORE_PLAYING) return runStartWhilePlaying(c);
    if (!findCsound()) {
        std::fprintf(stderr, "csoundPerformKsmps not found in the Csound library\n");
        return 2;
    }
    Placement placement(c.apart);
    csoundtest::ModuleDriver driver;
    driver.load(c.script, c.fileName);
    long steps = 0, csound = 0, spins = 0;
    int64_t frames = 0;
    // Frames per engine step, as the script's start set them: the module takes a step on
    // the last frame of each such run, counted from the start.
    int64_t period =
        int64_t(driver.module->playingBlock().bufferSize) * driver.module->stepDivider();
    std::thread audio([&] {
        onAudioThread = true;
        AudioLoop loop(driver);
        loop.unwatched(period * WARMUP_STEPS);
        // Right after a step: the watched frames hold exactly WATCHED_STEPS steps.
        frames = period * WATCHED_STEPS;
        csoundLocks = 0;
        csoundSpinLocks = 0;
        if (c.apart) {
            // Whole buffers that hold the watched steps.
            frames = (frames + BUFFER_FRAMES - 1) / BUFFER_FRAMES * BUFFER_FRAMES;
            loop.watchedBuffers(frames);
        } else {
            loop.watched(frames, c.expected == Case::REPORTED);
        }
        steps = frames / period;
        csound = csoundLocks.load();
        spins = csoundSpinLocks.load();
        onAudioThread = false;
    });
    audio.join();
    std::printf("frames %" PRId64 ", engine steps %ld, Csound API locks %ld, Csound channel spin "
                "locks %ld\n",
                frames, steps, csound, spins);
    // No lock of ours (any would have been reported); Csound's once per performed period, or
    // never for an engine that does not perform (a refused or failed script).
    if (csound != 0 && csound != steps) {
        std::fprintf(stderr, "expected 0 or %ld Csound API locks\n", steps);
        return WRONG_LOCKS;
    }
    return 0;
}

// A script started while the audio thread plays, watched from before the start until well
// after the new script has faded in: whatever compiles, starts, runs the first period or
// destroys an engine there allocates, and the runtime would report it.
int runStartWhilePlaying(const Case& c) {
    if (!findCsound()) {
        std::fprintf(stderr, "csoundPerformKsmps not found in the Csound library\n");
        return 2;
    }
    Placement placement(c.apart);
    csoundtest::ModuleDriver driver;
    Scriblet& module = *driver.module;
    if (c.start == Case::SAVED_WHILE_PLAYING) {
        driver.load(c.script, c.fileName);
    } else {
        json_t* patch = json_pack("{s:s, s:s}", "path", driver.folder.file(c.fileName).c_str(),
                                  "script", c.script.c_str());
        module.dataFromJson(patch);
        json_decref(patch);
    }
    std::atomic<bool> watching{false}, startReturned{false};
    // The host's audio runs: the switch and the crossfade fall on the watched audio thread.
    norvo::engine::setAudioRunning(true);
    std::thread audio([&] {
        onAudioThread = true;
        AudioLoop loop(driver);
        // The running script's first periods, where Csound starts the score's notes.
        loop.unwatched(4096);
        __rtsan_realtime_enter();
        watching = true;
        for (int64_t after = 0; after < 48000; after += startReturned.load() ? 1 : 0) {
            loop.frame();
            if (driver.frame % BUFFER_FRAMES == 0) norvo::engine::endBuffer();
        }
        __rtsan_realtime_exit();
        onAudioThread = false;
    });
    while (!watching.load())
        std::this_thread::yield();
    if (c.start == Case::SAVED_WHILE_PLAYING) {
        module.setScript(c.script);
    } else {
        module.answerConsent(true);
        module.startConsentedScript();
    }
    startReturned = true;
    audio.join();
    norvo::engine::setAudioRunning(false);
    std::string playing = module.engineNameCopy();
    std::printf("frames %" PRId64 ", Csound API locks %ld, playing %s\n", driver.frame,
                csoundLocks.load(), playing.empty() ? "nothing" : playing.c_str());
    return module.playingEngine() ? 0 : WRONG_LOCKS;
}

bool hasReport(const std::string& err) {
    return err.find("Real-time violation") != std::string::npos;
}

// The control's report: the allocation that the driver makes itself.
bool isControlReport(const std::string& err) {
    return hasReport(err) && err.find("`malloc`") != std::string::npos &&
           err.find("allocateOnTheAudioThread") != std::string::npos;
}

// A report whose stack, from the intercepted call down to csoundPerformKsmps, lies wholly in
// the Csound library: an allocation of Csound's own, not of ours, inside the period.
bool isCsoundOwnAllocationReport(const std::string& err) {
    if (!hasReport(err)) return false;
    size_t at = err.find("Stack trace:");
    if (at == std::string::npos) return false;
    std::istringstream frames(err.substr(at));
    std::string line;
    std::getline(frames, line);
    while (std::getline(frames, line)) {
        if (line.find("__rtsan") != std::string::npos ||
            line.find("rtsan_driver+") != std::string::npos)
            continue;
        if (line.find("csoundPerformKsmps") != std::string::npos) return true;
        if (line.find("libcsound64") == std::string::npos) return false;
    }
    return false;
}

std::string lastLines(const std::string& text, int lines) {
    size_t at = text.size();
    for (int n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

// Runs each case in a child process; 0 when every outcome was the expected one.
int runAll(const char* self) {
    int passed = 0, failed = 0;
    for (const Case& c : allCases()) {
        csoundtest::ProgramResult result =
            csoundtest::runProgram(self, {"--case", c.id}, {}, {}, 300);
        bool clean = result.status == 0 && !hasReport(result.err);
        bool reported = result.status != 0 && isControlReport(result.err);
        bool csoundReport = result.status != 0 && isCsoundOwnAllocationReport(result.err);
        bool ok = c.expected == Case::CLEAN                            ? clean
                  : c.expected == Case::CLEAN_OR_CSOUND_OWN_ALLOCATION ? clean || csoundReport
                                                                       : reported;
        std::string summary = result.out.empty() ? "no figures\n" : result.out;
        if (ok && reported) summary = "expected report: the driver's own allocation\n";
        if (ok && csoundReport)
            summary = "expected report: Csound's own allocation as it ends the script\n";
        std::printf("%s %s: %s", ok ? "ok  " : "FAIL", c.what.c_str(), summary.c_str());
        if (!ok)
            std::printf("exit status %d\n%s\n", result.status, lastLines(result.err, 60).c_str());
        std::fflush(stdout);
        ++(ok ? passed : failed);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--case") == 0) {
        for (const Case& c : allCases()) {
            if (c.id == argv[2]) return runCase(c);
        }
        std::fprintf(stderr, "no case %s\n", argv[2]);
        return 2;
    }
    return runAll("/proc/self/exe");
}
