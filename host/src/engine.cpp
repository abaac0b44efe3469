/*
 * Holds the host-wide audio state and the parameter handling of modules. A module's config creates
 * one ParamQuantity per parameter, and configParam then fills in its range, default and display
 * settings. The quantities store no value themselves: they read and write the module's params.
 */
#include <norvo/engine.hpp>
#include <norvo/string.hpp>

#include <algorithm>
#include <cmath>

namespace norvo::engine {

namespace {
// Relaxed order is enough for the rate, a lone number that publishes no other data.
std::atomic<float> hostSampleRate{0.f};
std::atomic<bool> audioRunning{false};
} // namespace

float getSampleRate() {
    return hostSampleRate.load(std::memory_order_relaxed);
}

void setSampleRate(float sampleRate) {
    hostSampleRate.store(sampleRate, std::memory_order_relaxed);
}

bool isAudioRunning() {
    return audioRunning.load(std::memory_order_acquire);
}

void setAudioRunning(bool running) {
    // Pairs with the acquire load in isAudioRunning: a thread that reads this value also sees what
    // was written before the store.
    audioRunning.store(running, std::memory_order_release);
}

float ParamQuantity::getValue() const {
    return module ? module->params[paramId].getValue() : 0.f;
}

void ParamQuantity::setValue(float value) {
    // NaN is dropped here because the clamp below would not reliably remove it.
    if (!module || std::isnan(value)) return;
    module->params[paramId].setValue(std::min(std::max(value, minValue), maxValue));
}

float ParamQuantity::getScaledValue() const {
    float range = maxValue - minValue;
    // An empty range would otherwise divide by zero.
    return range == 0.f ? 0.f : (getValue() - minValue) / range;
}

void ParamQuantity::setScaledValue(float scaled) {
    // With a range of -5 to 5, 0.75 gives 2.5. Fractions outside 0 to 1 end up at the limits
    // through setValue.
    setValue(minValue + scaled * (maxValue - minValue));
}

void ParamQuantity::reset() {
    setValue(defaultValue);
}

std::string ParamQuantity::getDisplayValueString() const {
    float v = getValue();
    // A base of 0 means a linear display; otherwise the value is an exponent. With base 10,
    // multiplier 1 and offset 0, a value of 2 shows as 100.
    float shown = displayBase == 0.f ? v * displayMultiplier + displayOffset
                                     : std::pow(displayBase, v) * displayMultiplier + displayOffset;
    return string::f("%.3g%s%s", shown, unit.empty() ? "" : " ", unit.c_str());
}

void Module::config(int numParams, int numInputs, int numOutputs, int numLights) {
    // Calling config again replaces everything, so ParamQuantity pointers taken earlier become
    // invalid.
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
    // Needs config to have run first: an id outside its numParams gives null and changes nothing.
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
    params[paramId].setValue(defaultValue);
    return q;
}

Module::~Module() {
    for (ParamQuantity* q : paramQuantities)
        delete q;
}

} // namespace norvo::engine
