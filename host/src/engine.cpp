/*
 * Keeps the engine state that the host's threads share, runs handlers at the end of a buffer, and
 * gives modules their parameters. The shared state sits in atomics, so its getters and setters
 * take no lock. Handlers are registered on the main thread and run by the stepping thread in
 * endBuffer. A module creates its ParamQuantity objects in config, configParam then fills them in,
 * and they reach the module's params by index.
 */
#include <norvo/engine.hpp>
#include <norvo/string.hpp>
#include <norvo/thread_checks.hpp>

#include <algorithm>
#include <cmath>

namespace norvo::engine {

namespace {
std::atomic<float> hostSampleRate{0.f};
std::atomic<bool> audioRunning{false};
std::atomic<bool> steppedOffline{false};
std::atomic<int> audioBufferFrames{0};
std::atomic<int> audioThreadPriority{0};
std::atomic<bool> quitting{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Written only while plug-ins load, before any buffer; read on the audio thread.
const int MAX_BUFFER_END_HANDLERS = 16;
// Slots below bufferEndHandlerCount are filled and not changed again, so endBuffer can read them
// without a lock.
BufferEndHandler bufferEndHandlers[MAX_BUFFER_END_HANDLERS] = {};
std::atomic<int> bufferEndHandlerCount{0};
} // namespace

float getSampleRate() {
    return hostSampleRate.load(std::memory_order_relaxed);
}

void setSampleRate(float sampleRate) {
    NORVO_EXPECT_MAIN_THREAD("engine::setSampleRate");
    hostSampleRate.store(sampleRate, std::memory_order_relaxed);
}

bool isAudioRunning() {
    return audioRunning.load(std::memory_order_acquire);
}

void setAudioRunning(bool running) {
    audioRunning.store(running, std::memory_order_release);
}

bool isQuitting() {
    return quitting.load(std::memory_order_relaxed);
}

void setQuitting() {
    quitting.store(true, std::memory_order_relaxed);
}

bool isSteppedOffline() {
    return steppedOffline.load(std::memory_order_acquire);
}

void setSteppedOffline(bool stepping) {
    steppedOffline.store(stepping, std::memory_order_release);
}

int getAudioBufferFrames() {
    return audioBufferFrames.load(std::memory_order_acquire);
}

void setAudioBufferFrames(int frames) {
    NORVO_EXPECT_MAIN_THREAD("engine::setAudioBufferFrames");
    // A negative count is stored as 0.
    audioBufferFrames.store(frames > 0 ? frames : 0, std::memory_order_release);
}

int getAudioThreadPriority() {
    return audioThreadPriority.load(std::memory_order_relaxed);
}

void setAudioThreadPriority(int priority) {
    // Held to 0 through 99: 120 is stored as 99 and -5 as 0.
    audioThreadPriority.store(std::min(std::max(priority, 0), 99), std::memory_order_relaxed);
}

void addBufferEndHandler(BufferEndHandler handler) {
    NORVO_EXPECT_MAIN_THREAD("engine::addBufferEndHandler");
    int count = bufferEndHandlerCount.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i)
        if (bufferEndHandlers[i] == handler) return;
    // A null handler, or one more than the table holds, is dropped without any report, as is a
    // duplicate above.
    if (!handler || count >= MAX_BUFFER_END_HANDLERS) return;
    bufferEndHandlers[count] = handler;
    // The slot is written before this release store. The acquire load in endBuffer pairs with it,
    // so a thread that sees the new count also sees the handler.
    bufferEndHandlerCount.store(count + 1, std::memory_order_release);
}

void endBuffer() {
    NORVO_EXPECT_STEPPING_THREAD("engine::endBuffer");
    int count = bufferEndHandlerCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
        bufferEndHandlers[i]();
}

float ParamQuantity::getValue() const {
    return module ? module->params[paramId].getValue() : 0.f;
}

void ParamQuantity::setValue(float value) {
    // NaN is turned away here because its comparisons are all false, so it would pass through the
    // min and max below unchanged.
    if (!module || std::isnan(value)) return;
    module->params[paramId].setValue(std::min(std::max(value, minValue), maxValue));
}

float ParamQuantity::getScaledValue() const {
    float range = maxValue - minValue;
    // An empty range gives 0 rather than a division by zero. With a range of -10 to 10, a value of
    // 5 gives 15 / 20 = 0.75.
    return range == 0.f ? 0.f : (getValue() - minValue) / range;
}

void ParamQuantity::setScaledValue(float scaled) {
    setValue(minValue + scaled * (maxValue - minValue));
}

void ParamQuantity::reset() {
    setValue(defaultValue);
}

std::string ParamQuantity::getDisplayValueString() const {
    float v = getValue();
    // Base 0 selects a linear display, any other base an exponential one: base 2, value 3,
    // multiplier 10 and offset 1 show 2^3 * 10 + 1 = 81.
    float shown = displayBase == 0.f ? v * displayMultiplier + displayOffset
                                     : std::pow(displayBase, v) * displayMultiplier + displayOffset;
    return string::f("%.3g%s%s", shown, unit.empty() ? "" : " ", unit.c_str());
}

void Module::config(int numParams, int numInputs, int numOutputs, int numLights) {
    // A repeated call starts afresh: the old quantities are deleted, so pointers that configParam
    // returned earlier are no longer valid.
    for (ParamQuantity* q : paramQuantities)
        delete q;
    params = std::vector<Param>(size_t(numParams));
    inputs = std::vector<Input>(size_t(numInputs));
    outputs = std::vector<Output>(size_t(numOutputs));
    lights = std::vector<Light>(size_t(numLights));
    paramQuantities.assign(size_t(numParams), nullptr);
    for (int i = 0; i < numParams; ++i) {
        paramQuantities[i] = new ParamQuantity;
        paramQuantities[i]->module = this;
        paramQuantities[i]->paramId = i;
    }
}

ParamQuantity* Module::configParam(int paramId, float minValue, float maxValue, float defaultValue,
                                   std::string name, std::string unit, float displayBase,
                                   float displayMultiplier, float displayOffset) {
    // Before config has run the list is empty, so every index is refused with null.
    if (paramId < 0 || size_t(paramId) >= paramQuantities.size()) return nullptr;
    ParamQuantity* q = paramQuantities[paramId];
    q->minValue = minValue;
    q->maxValue = maxValue;
    q->defaultValue = defaultValue;
    q->name = std::move(name);
    q->unit = std::move(unit);
    q->displayBase = displayBase;
    q->displayMultiplier = displayMultiplier;
    q->displayOffset = displayOffset;
    // The default is written straight to the param, without the clamp to the range that
    // ParamQuantity::setValue applies.
    params[paramId].setValue(defaultValue);
    return q;
}

Module::~Module() {
    for (ParamQuantity* q : paramQuantities)
        delete q;
}

} // namespace norvo::engine
