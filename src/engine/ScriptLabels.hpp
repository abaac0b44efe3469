#pragma once
// What a script says about its panel: the names of its knobs, switches and jacks, and each
// knob's unit, range and default. A fixed-size record, so that it crosses shared memory and is
// copied at the switch without allocating.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ScriptEngine.hpp"

// How a knob's position, 0 (fully left) to 1 (fully right), maps to its channel's value.
enum KnobScale : int32_t {
    // No range: the channel carries the position itself.
    KNOB_PLAIN = 0,
    KNOB_INTEGER = 1,
    KNOB_LINEAR = 2,
    KNOB_EXPONENTIAL = 3,
};

struct KnobRange {
    int32_t scale = KNOB_PLAIN;
    float minimum = 0.f;
    float maximum = 1.f;
    // The script's default, in the channel's values.
    float defaultValue = 0.f;
};

struct ScriptLabels {
    // Each text with its terminating zero; longer ones are cut.
    static constexpr size_t NAME_BYTES = 32;
    static constexpr size_t UNIT_BYTES = 16;

    char knobNames[ROW_COUNT][NAME_BYTES] = {};
    char knobUnits[ROW_COUNT][UNIT_BYTES] = {};
    char switchNames[ROW_COUNT][NAME_BYTES] = {};
    char inputNames[ROW_COUNT][NAME_BYTES] = {};
    char outputNames[ROW_COUNT][NAME_BYTES] = {};
    KnobRange knobRanges[ROW_COUNT];
};

// Any thread; never allocates. The channel's value for a knob at position (0 to 1); the
// position itself for a plain range.
float knobChannelValue(const KnobRange& range, float position);
// Any thread; never allocates. The position (0 to 1) at which the knob's channel carries value;
// the value itself, clamped, for a plain range.
float knobPosition(const KnobRange& range, float value);
// Any thread; never allocates. Whether range can be a knob's (see knobRangeProblem).
bool isKnobRange(const KnobRange& range);
// Any thread. Why range cannot be a knob's (its ends the wrong way round, an exponential one
// through 0, a value that is not finite), or empty when it can; a plain range always can.
std::string knobRangeProblem(const KnobRange& range);
// Any thread. A knob's value as the panel shows it: the number in a few digits, the unit after
// it, "k" or "M" before hertz ("1.25 kHz"); whole numbers for an integer range.
std::string formatKnobValue(const KnobRange& range, const std::string& unit, float value);
// Any thread; never allocates. Puts length bytes of text into a slot of bytes bytes, cut at a
// character's boundary and zero-terminated; the bytes themselves are left as they are.
void setLabelText(char* slot, size_t bytes, const char* text, size_t length);
// Any thread; never allocates. Makes labels that came from elsewhere safe to read: every text
// zero-terminated in its slot, and every knob range that cannot be one made plain. Returns a
// bit per knob whose range was dropped.
uint32_t checkLabels(ScriptLabels& labels);
// Any thread. A label's text as the panel shows it: printable, at most NAME_BYTES - 1 bytes.
std::string printableLabel(const char* text);
