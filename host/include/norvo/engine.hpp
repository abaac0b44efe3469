#pragma once
// Modules: the objects the host runs once per audio frame.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

namespace norvo::plugin {
struct Model;
}

namespace norvo::engine {

struct Module;

// A parameter's value. The panel writes it on the user-interface thread and the module reads
// and may overwrite it on the audio thread, so it is an atomic.
struct Param {
    std::atomic<float> value{0.f};
    Param() = default;
    Param(const Param& other) : value(other.value.load(std::memory_order_relaxed)) {}
    // Any thread.
    float getValue() const { return value.load(std::memory_order_relaxed); }
    // Any thread.
    void setValue(float v) { value.store(v, std::memory_order_relaxed); }
};

// A jack's voltage (only channel 0 is used) and whether a cable is plugged in.
struct Port {
    std::atomic<float> voltage{0.f};
    std::atomic<bool> connected{false};
    Port() = default;
    Port(const Port& other)
        : voltage(other.voltage.load(std::memory_order_relaxed)),
          connected(other.connected.load(std::memory_order_relaxed)) {}
    // Any thread.
    float getVoltage(int channel = 0) const {
        (void)channel;
        return voltage.load(std::memory_order_relaxed);
    }
    // Any thread.
    void setVoltage(float v, int channel = 0) {
        (void)channel;
        voltage.store(v, std::memory_order_relaxed);
    }
    // Any thread.
    bool isConnected() const { return connected.load(std::memory_order_relaxed); }
    // Host, user-interface thread.
    void setConnected(bool c) { connected.store(c, std::memory_order_relaxed); }
};

struct Input : Port {};
struct Output : Port {};

// One light's brightness, written on the audio thread and drawn on the user-interface thread.
struct Light {
    std::atomic<float> value{0.f};
    Light() = default;
    Light(const Light& other) : value(other.value.load(std::memory_order_relaxed)) {}
    // Any thread.
    float getBrightness() const { return value.load(std::memory_order_relaxed); }
    // Any thread.
    void setBrightness(float b) { value.store(b, std::memory_order_relaxed); }
};

// The range, default, label and display scaling of one parameter. Owned by its module.
struct ParamQuantity {
    Module* module = nullptr;
    int paramId = 0;
    float minValue = 0.f;
    float maxValue = 1.f;
    float defaultValue = 0.f;
    std::string name;
    std::string unit;
    float displayBase = 0.f;
    float displayMultiplier = 1.f;
    float displayOffset = 0.f;

    virtual ~ParamQuantity() = default;
    // User-interface thread. The parameter's raw value.
    float getValue() const;
    // User-interface thread. Sets the raw value, clamped into minValue..maxValue. Every change
    // that the user makes goes through here, so a module may override it to hear of each one.
    virtual void setValue(float value);
    // User-interface thread. The value mapped to 0..1 over the range.
    float getScaledValue() const;
    void setScaledValue(float scaled);
    // User-interface thread. Back to the default.
    void reset();
    // User-interface thread. The value as shown to the user, with display scaling and unit.
    virtual std::string getDisplayValueString() const;
};

struct Module {
    plugin::Model* model = nullptr;
    int64_t id = -1;
    std::vector<Param> params;
    std::vector<Input> inputs;
    std::vector<Output> outputs;
    std::vector<Light> lights;
    // Owned by the module, one per parameter.
    std::vector<ParamQuantity*> paramQuantities;

    struct ProcessArgs {
        float sampleRate = 0.f;
        float sampleTime = 0.f;
        int64_t frame = 0;
    };

    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // User-interface thread. Sizes the four arrays; call once, in the constructor.
    void config(int numParams, int numInputs, int numOutputs, int numLights);
    // User-interface thread. Describes a parameter and sets it to its default. The returned
    // quantity belongs to the module.
    ParamQuantity* configParam(int paramId, float minValue, float maxValue, float defaultValue,
                               std::string name = "", std::string unit = "",
                               float displayBase = 0.f, float displayMultiplier = 1.f,
                               float displayOffset = 0.f);

    // The overridable operations, in this order.
    // User-interface thread, after the audio thread has stopped calling process.
    virtual ~Module();
    // Audio thread, once per frame.
    virtual void process(const ProcessArgs& args) { (void)args; }
    // User-interface thread, once per panel frame.
    virtual void step() {}
    // Audio thread stopped; user-interface thread.
    virtual void onSampleRateChange() {}
    // User-interface thread. The host has already reset the parameters to their defaults.
    virtual void onReset() {}
    // User-interface thread.
    virtual void onRandomize() {}
    // User-interface thread, when added to the patch.
    virtual void onAdd() {}
    // User-interface thread, before removal from the patch.
    virtual void onRemove() {}
    // User-interface thread. A new JSON value owned by the caller, or null for no data.
    virtual json_t* dataToJson() { return nullptr; }
    // User-interface thread. Borrows rootJ.
    virtual void dataFromJson(json_t* rootJ) { (void)rootJ; }
    // User-interface thread. True when what the module was given to run does not run (it
    // could not start, or stopped by failure); reason, filled then, says why as the panel does.
    virtual bool failedToRun(std::string& reason) {
        (void)reason;
        return false;
    }
    // User-interface thread. The frames by which the module's outputs follow its inputs, for the
    // host's report of its latency; 0 when they follow at once or the module does not know.
    virtual int getLatencyFrames() { return 0; }
    // User-interface thread. How often the module's outputs were not ready in time and it
    // played silence instead (work left to another process on an overloaded machine).
    virtual uint64_t getLatePeriods() { return 0; }
    // User-interface thread. Appends the errors that the module's script raised while it ran,
    // since the last call, to errors (oldest first); returns how many were raised, counting
    // those whose text was not kept. Each error is handed over once.
    virtual size_t takeScriptErrors(std::vector<std::string>& errors) {
        (void)errors;
        return 0;
    }
};

// Any thread. The rate in hertz at which the host calls process, so that a module can start
// at it before its first frame; 0 while the host has chosen none.
float getSampleRate();
// Host only, user-interface thread, with the audio thread stopped. The host then calls
// onSampleRateChange on every module whose rate changed.
void setSampleRate(float sampleRate);
// Any thread. Whether an audio thread calls the modules' process now, so that a module may
// leave work to it and wait; false while the host steps them itself or not at all (offline,
// where a module may take as long as a frame needs so that nothing is lost).
bool isAudioRunning();
// Host only: true just before its audio thread starts calling process, false once it may
// have stopped (before stopping it is fine too).
void setAudioRunning(bool running);
// Any thread. Whether a thread of the host steps the modules offline now (a render): it calls
// process as fast as it can and waits for whatever a frame needs, so that a module may leave
// work to it and wait for it as it would for an audio thread.
bool isSteppedOffline();
// Host only, on the thread that steps: true before its first frame, false after its last.
void setSteppedOffline(bool stepping);
// Any thread. The frames of each buffer that the audio thread computes at once, from the
// moment the host has opened its audio device (before the modules of a live run start, so
// that they can plan for it); 0 when the host plays no audio in real time.
int getAudioBufferFrames();
// Host only, user-interface thread: before the modules start, and 0 once the audio has stopped.
void setAudioBufferFrames(int frames);
// Any thread. The real-time priority (1 to 99, SCHED_FIFO or SCHED_RR) at which the host's
// audio thread plays, so that a module's helper processes can run just below it as a real-time
// audio server runs its clients; 0 while it plays at the ordinary policy or nothing plays.
int getAudioThreadPriority();
// Host only, any thread but the audio thread (which makes no system call to learn its own):
// once the audio thread plays, and 0 once the audio has stopped.
void setAudioThreadPriority(int priority);
// Any thread. Whether the host has been asked to quit: a module that waits for a script to
// start gives the start up at once rather than hold the host's exit.
bool isQuitting();
// Host only, any thread and a signal handler too (it only stores a lock-free flag): once the
// user asks it to quit.
void setQuitting();
// Called on the audio thread once after the last frame of each buffer: a module that leaves
// work to processes of its own wakes them here, as a real-time server wakes its clients.
// Never allocates, never blocks.
using BufferEndHandler = void (*)();
// Load time only (a plug-in's registration). The handler is called from the next buffer on.
void addBufferEndHandler(BufferEndHandler handler);
// Host only: the audio thread after the last frame of each buffer (and a host's stepping
// thread after each stretch of frames it runs). Calls every handler.
void endBuffer();

} // namespace norvo::engine
