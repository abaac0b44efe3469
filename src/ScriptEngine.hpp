#pragma once
// The interface between the module and its script engines, the block they share, and the
// registry of engines by file extension.
#include <cstdint>
#include <map>
#include <string>

static const int ROW_COUNT = 6;
static const int BUFFER_CAPACITY = 4096;

struct Scriblet;

// The samples and control values of one engine step. One per module, allocated once.
struct ProcessBlock {
    float sampleRate = 0.f;
    float sampleTime = 0.f;
    int32_t bufferSize = 1;
    float inputs[ROW_COUNT][BUFFER_CAPACITY] = {};
    float outputs[ROW_COUNT][BUFFER_CAPACITY] = {};
    float knobs[ROW_COUNT] = {};
    bool switches[ROW_COUNT] = {};
    float lights[ROW_COUNT][3] = {};
    float switchLights[ROW_COUNT][3] = {};
};

// The audio thread moves samples in and out of the block between engine steps without the
// lock, while another thread may reset the block under the lock. Those accesses, and the
// bufferSize that the audio thread compares against, go through these relaxed atomics so that
// no side sees a torn value. Engines inside run and process use the block directly.
inline float blockLoad(const float& slot) {
    float v;
    __atomic_load(&slot, &v, __ATOMIC_RELAXED);
    return v;
}
inline void blockStore(float& slot, float v) {
    __atomic_store(&slot, &v, __ATOMIC_RELAXED);
}
inline int32_t blockBufferSize(const ProcessBlock* b) {
    return __atomic_load_n(&b->bufferSize, __ATOMIC_RELAXED);
}
inline void setBlockBufferSize(ProcessBlock* b, int32_t size) {
    __atomic_store_n(&b->bufferSize, size, __ATOMIC_RELAXED);
}

// Puts a block back in its reset state: no rates, a one-frame buffer, every value zero.
// Called with the module's engineMutex held.
void resetProcessBlock(ProcessBlock* block);

struct ScriptEngine {
    // Set by the module immediately before run; not owned.
    Scriblet* module = nullptr;

    // Called with the module's engineMutex held.
    virtual ~ScriptEngine() {}
    // Any thread, with engineMutex held. The engine's display name.
    virtual std::string getEngineName() = 0;
    // Any thread, with engineMutex held; called once. 0 when the script started.
    virtual int run(const std::string& path, const std::string& script) = 0;
    // Audio thread, with engineMutex held: one engine step on the block. 0 on success.
    virtual int process() = 0;

    // Only inside run, process or the destructor. Replaces the module's message.
    void display(const std::string& message);
    // Only inside run or process. Values of 0 or less are stored as 1.
    void setFrameDivider(int frameDivider);
    // Only inside run or process. Clamped into 1..BUFFER_CAPACITY.
    void setBufferSize(int bufferSize);
    // The module's block, valid for the module's lifetime; not owned.
    ProcessBlock* getProcessBlock();
};

// Makes engines of one type. Created once at load time and never destroyed.
struct ScriptEngineFactory {
    // Any thread. A new engine owned by the caller.
    virtual ScriptEngine* createScriptEngine() = 0;
};

// Engines by extension (the text after a file name's last dot, compared byte for byte).
// Written only while the plug-in loads, read-only afterwards.
extern std::map<std::string, ScriptEngineFactory*> scriptEngineFactories;

// Load time only. Registers engine type T under extension, replacing (not freeing) any
// factory already there.
template <class T> void addScriptEngine(std::string extension) {
    struct TScriptEngineFactory : ScriptEngineFactory {
        ScriptEngine* createScriptEngine() override { return new T; }
    };
    // One factory per engine type, in static storage: factories live until the program ends
    // and are never freed, also when a later registration replaces them.
    static TScriptEngineFactory factory;
    scriptEngineFactories[extension] = &factory;
}

// Any thread. A new engine for the extension, owned by the caller, or null when none is
// registered.
ScriptEngine* createScriptEngine(const std::string& extension);
