// The audio thread's frames allocate nothing and take no lock of the module's. This program
// replaces the allocation functions, pthread_mutex_lock and pthread_spin_lock to count what
// the measuring thread calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <thread>

#include <norvo/log_sink.hpp>

#include "IsolatedEngine.hpp"

#include "module_drivers.hpp"
#include "spine_test_engine.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SCRIBLET_SANITIZED 1
#endif

namespace {
thread_local bool counting = false;
std::atomic<long> allocations{0};
std::atomic<long> lockCalls{0};
std::atomic<long> spinLockCalls{0};
// While set, every allocation of a megabyte or more notes whether this mutex was held.
std::atomic<pthread_mutex_t*> probedMutex{nullptr};
std::atomic<long> largeAllocations{0};
std::atomic<long> largeAllocationsUnderTheLock{0};

void probeLargeAllocation(size_t size) {
    pthread_mutex_t* mutex = probedMutex.load();
    if (!mutex || size < (size_t(1) << 20)) return;
    ++largeAllocations;
    if (pthread_mutex_trylock(mutex) != 0)
        ++largeAllocationsUnderTheLock;
    else
        pthread_mutex_unlock(mutex);
}
} // namespace

#ifndef SCRIBLET_SANITIZED
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    if (counting) ++allocations;
    probeLargeAllocation(size);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (counting) ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    if (counting) ++allocations;
    probeLargeAllocation(size);
    return __libc_realloc(p, size);
}
void free(void* p) {
    __libc_free(p);
}

using MutexLock = int (*)(pthread_mutex_t*);
// Looked up at the first call: libraries that the host links (GLib under GTK) lock mutexes in
// their own constructors, before this file's static initialisation has run.
static MutexLock realMutexLock = nullptr;
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (counting) ++lockCalls;
    if (!realMutexLock)
        realMutexLock = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return realMutexLock(mutex);
}

using SpinLock = int (*)(pthread_spinlock_t*);
static SpinLock realSpinLock = nullptr;
int pthread_spin_lock(pthread_spinlock_t* lock) {
    if (counting) ++spinLockCalls;
    if (!realSpinLock)
        realSpinLock = reinterpret_cast<SpinLock>(dlsym(RTLD_NEXT, "pthread_spin_lock"));
    return realSpinLock(lock);
}
}

void* operator new(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, std::align_val_t align) {
    if (counting) ++allocations;
    void* p = __libc_memalign(size_t(align), size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size, std::align_val_t align) {
    return operator new(size, align);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    free(p);
}
#endif

namespace {

struct Counts {
    long allocations;
    long locks;
    long spinLocks;
};

// Runs frames on a thread of its own, as the host's audio thread does, counting there only;
// as a whole buffer, ended as the host ends one, when endsBuffer is set.
Counts countOnAudioThread(Scriblet& module, int frames, bool endsBuffer = false) {
    allocations = 0;
    lockCalls = 0;
    spinLockCalls = 0;
    std::thread audio([&] {
        counting = true;
        runFrames(module, frames);
        if (endsBuffer) norvo::engine::endBuffer();
        counting = false;
    });
    audio.join();
    return Counts{allocations.load(), lockCalls.load(), spinLockCalls.load()};
}

class AudioThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef SCRIBLET_SANITIZED
        GTEST_SKIP() << "the sanitizers replace the allocation functions themselves";
#endif
        resetTestEngine();
    }
    TempDir dir;
};

TEST_F(AudioThreadTest, TheCountersSeeAllocationsAndLocks) {
    allocations = 0;
    lockCalls = 0;
    std::thread probe([] {
        counting = true;
        std::mutex m;
        m.lock();
        m.unlock();
        delete new std::string(100, 'x');
        counting = false;
    });
    probe.join();
    EXPECT_GE(allocations.load(), 1);
    EXPECT_EQ(lockCalls.load(), 1);
}

TEST_F(AudioThreadTest, FramesWithoutEngineAllocateAndLockNothing) {
    Scriblet module;
    Counts counts = countOnAudioThread(module, 100000);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, 0);
}

TEST_F(AudioThreadTest, FramesWithARunningEngineAllocateAndLockNothing) {
    TestEngine::config.setBufferSizeCalled = true;
    TestEngine::config.bufferSize = 32;
    TestEngine::config.setFrameDividerCalled = true;
    TestEngine::config.frameDivider = 1;
    Scriblet module;
    module.setPath(dir.write("a.tst", "script"));
    ASSERT_NE(module.playingEngine(), nullptr);
    // The first frame plays the first step that the start took; the counted ones follow.
    runFrames(module, 1);
    int stepsBefore = TestEngine::processCalls.load();
    Counts counts = countOnAudioThread(module, 100000);
    int steps = TestEngine::processCalls.load() - stepsBefore;
    EXPECT_EQ(steps, 100000 / 32);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, 0);
}

// A step that fails on the audio thread is logged, and its engine destroyed, by the panel's
// next frame: the audio thread writes no log line.
TEST_F(AudioThreadTest, AFailedStepLogsNothingOnTheAudioThread) {
    std::atomic<int> lines{0};
    norvo::logger::setSink([&lines](int, const char*, int, const char*) { ++lines; });
    TestEngine::config.setBufferSizeCalled = true;
    TestEngine::config.bufferSize = 32;
    TestEngine::config.setFrameDividerCalled = true;
    TestEngine::config.frameDivider = 1;
    TestEngine::config.failOnCall = 5;
    Scriblet module;
    module.setPath(dir.write("a.tst", "script"));
    Counts counts = countOnAudioThread(module, 32 * 8);
    EXPECT_EQ(module.playingEngine(), nullptr) << "the step failed";
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, 0);
    EXPECT_EQ(lines.load(), 0);
    module.step();
    EXPECT_EQ(lines.load(), 1);
    norvo::logger::setSink(nullptr);
}

// A patch save copies the script while the audio thread may need the engine's lock for its
// next step: the copy of a large text is made with the lock free.
TEST_F(AudioThreadTest, APatchSaveCopiesALargeScriptWithTheEngineLockFree) {
    Scriblet module;
    module.setPath(dir.write("big.tst", std::string(10 << 20, 'x')));
    ASSERT_EQ(module.engineNameCopy(), "Test");
    largeAllocations = 0;
    largeAllocationsUnderTheLock = 0;
    probedMutex = module.textsMutex().native_handle();
    json_t* saved = module.dataToJson();
    probedMutex = nullptr;
    EXPECT_EQ(json_string_length(json_object_get(saved, "script")), size_t(10 << 20));
    json_decref(saved);
    EXPECT_GE(largeAllocations.load(), 1) << "the probe saw the copy";
    EXPECT_EQ(largeAllocationsUnderTheLock.load(), 0);
}

// The Csound engine in steady performance, after its first period (where Csound starts the
// score's notes and allocates their instances). Per engine step the audio thread takes no lock
// of ours and, inside csoundPerformKsmps, Csound's API lock: one mutex lock. Csound's
// audio-channel opcodes also take their channel's spin lock, one per chnget or chnset of an
// audio channel in the period (in1 and out1 below: two); none of these is ever contended.
class CsoundAudioThreadTest : public AudioThreadTest {
protected:
    static constexpr int KSMPS = 32;
    static constexpr int STEPS = 1500;

    // Loads orchestra and runs its first period on this thread.
    void start(csoundtest::ModuleDriver& driver, const std::string& orchestra,
               const std::string& score = "i1 0 3600") {
        driver.load(csoundtest::document(orchestra, KSMPS, "1", score));
        ASSERT_NE(driver.message(), "Csound could not compile");
        runFrames(*driver.module, KSMPS);
    }
};

const char* const SILENT_ORCHESTRA = R"(
instr 1
  chnset chnget:a("in1") + a(chnget:k("k1")), "out1"
  chnset chnget:k("k2"), "l1g"
endin
)";

TEST_F(CsoundAudioThreadTest, SteadyPerformanceAllocatesNothingAndTakesCsoundsLocksOnly) {
    csoundtest::ModuleDriver driver;
    start(driver, SILENT_ORCHESTRA);
    Counts counts = countOnAudioThread(*driver.module, KSMPS * STEPS);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, STEPS) << "Csound's API lock, once per step";
    EXPECT_EQ(counts.spinLocks, 2 * STEPS) << "the in1 and out1 channels, once per step";
}

TEST_F(CsoundAudioThreadTest, AnEndedScoreAllocatesNothingAndCsoundIsNoLongerCalled) {
    csoundtest::ModuleDriver driver;
    // Ends after its first period; Csound would say so again on every later call.
    start(driver, SILENT_ORCHESTRA, "i1 0 0.0001");
    runFrames(*driver.module, 4 * KSMPS);
    Counts counts = countOnAudioThread(*driver.module, KSMPS * STEPS);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, 0);
    EXPECT_EQ(counts.spinLocks, 0);
}

TEST_F(CsoundAudioThreadTest, AMessageEveryPeriodAllocatesNothing) {
    // Longer than a string holds without the heap: a copy of it would allocate.
    csoundtest::ModuleDriver driver;
    start(driver, "instr 1\n  printks \"a message of more than fifteen bytes\\n\", 0\nendin\n");
    Counts counts = countOnAudioThread(*driver.module, KSMPS * STEPS);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(driver.message(), "a message of more than fifteen bytes\n");
}

// A script in its own process, live: the audio thread takes no lock, allocates nothing, and
// wakes the helper once a buffer from the buffer's end.
TEST_F(CsoundAudioThreadTest, ApartLiveAllocatesAndLocksNothing) {
    csoundtest::RunApart apart;
    const int buffer = 256;
    norvo::engine::setAudioBufferFrames(buffer);
    norvo::engine::setAudioRunning(true);
    csoundtest::ModuleDriver driver;
    driver.load(csoundtest::document(SILENT_ORCHESTRA, KSMPS));
    auto* engine = dynamic_cast<IsolatedEngine*>(driver.module->playingEngine());
    ASSERT_NE(engine, nullptr) << driver.message();
    Counts total{0, 0, 0};
    const int buffers = KSMPS * STEPS / buffer;
    for (int b = 0; b < buffers; ++b) {
        // The device's time between two buffers, in which the helper works.
        ASSERT_TRUE(testfiles::waitFor([&] { return engine->caughtUp(); }));
        Counts counts = countOnAudioThread(*driver.module, buffer, true);
        total.allocations += counts.allocations;
        total.locks += counts.locks;
        total.spinLocks += counts.spinLocks;
    }
    norvo::engine::setAudioRunning(false);
    norvo::engine::setAudioBufferFrames(0);
    EXPECT_EQ(total.allocations, 0);
    EXPECT_EQ(total.locks, 0);
    EXPECT_EQ(total.spinLocks, 0);
    EXPECT_EQ(engine->lateExchanges(), 0u);
}

} // namespace
