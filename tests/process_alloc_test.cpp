// The audio thread's frames allocate nothing and lock only for engine steps. This program
// replaces the allocation functions and pthread_mutex_lock to count what the measuring thread
// calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <thread>

#include "spine_test_engine.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SCRIBLET_SANITIZED 1
#endif

namespace {
thread_local bool counting = false;
std::atomic<long> allocations{0};
std::atomic<long> lockCalls{0};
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
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (counting) ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    if (counting) ++allocations;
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
};

// Runs frames on a thread of its own, as the host's audio thread does, counting there only.
Counts countOnAudioThread(Scriblet& module, int frames) {
    allocations = 0;
    lockCalls = 0;
    std::thread audio([&] {
        counting = true;
        runFrames(module, frames);
        counting = false;
    });
    audio.join();
    return Counts{allocations.load(), lockCalls.load()};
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

TEST_F(AudioThreadTest, FramesWithARunningEngineLockOnlyForEngineSteps) {
    TestEngine::config.setBufferSizeCalled = true;
    TestEngine::config.bufferSize = 32;
    TestEngine::config.setFrameDividerCalled = true;
    TestEngine::config.frameDivider = 1;
    Scriblet module;
    module.setPath(dir.write("a.tst", "script"));
    ASSERT_NE(module.scriptEngine.load(), nullptr);
    int stepsBefore = TestEngine::processCalls.load();
    Counts counts = countOnAudioThread(module, 100000);
    int steps = TestEngine::processCalls.load() - stepsBefore;
    EXPECT_EQ(steps, 100000 / 32);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, steps);
}

} // namespace
