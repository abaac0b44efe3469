/*
 * Turns knob positions into channel values and back, judges knob ranges, and formats and cuts the
 * texts of the panel. The two conversions divide by the range's width or take the ratio of its
 * ends without checking, so they rely on a range that isKnobRange accepts; checkLabels makes any
 * other one plain. knobRangeProblem words a refusal by repeating the same tests in the same order,
 * so the two must change together. Nothing is kept between calls.
 */
#include "ScriptLabels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <norvo/string.hpp>

// UTF-8 continuation bytes have the form 10xxxxxx: of the two bytes of "é", 0xC3 0xA9, only the
// second matches.
static bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest prefix of text, at most limit bytes, that ends at a character's boundary.
static size_t cutLength(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t cut = limit;
    // text[cut] is the first byte left out; while it continues a character, the cut would split
    // that character. "aé" is 3 bytes: with limit 2, text[2] is 0xA9, so the cut moves back to 1
    // and leaves "a".
    while (cut > 0 && isContinuationByte(text[cut]))
        --cut;
    return cut;
}

float knobChannelValue(const KnobRange& range, float position) {
    float lo = range.minimum, hi = range.maximum;
    switch (range.scale) {
    case KNOB_LINEAR:
        return lo + position * (hi - lo);
    case KNOB_INTEGER:
        return std::round(lo + position * (hi - lo));
    case KNOB_EXPONENTIAL:
        // Equal turns multiply the value by equal factors: 20 to 2000 at 0.5 gives 20 * 100^0.5 =
        // 200. Two negative ends work as well, since their ratio is positive.
        return lo * std::pow(hi / lo, position);
    default:
        return position;
    }
}

float knobPosition(const KnobRange& range, float value) {
    float lo = range.minimum, hi = range.maximum;
    float position = value;
    switch (range.scale) {
    case KNOB_LINEAR:
    case KNOB_INTEGER:
        position = (value - lo) / (hi - lo);
        break;
    case KNOB_EXPONENTIAL:
        // A value of the other sign makes the logarithm NaN, which becomes 0 below, before the
        // clamp, because clamp would let a NaN through. A value of 0 gives an infinity, which the
        // clamp turns into an end.
        position = std::log(value / lo) / std::log(hi / lo);
        break;
    default:
        break;
    }
    // A value beyond either end (or of the other sign, for an exponential range) stands there.
    if (std::isnan(position)) return 0.f;
    return std::clamp(position, 0.f, 1.f);
}

bool isKnobRange(const KnobRange& range) {
    // Plain ranges pass before their other fields are looked at, as the conversions ignore those.
    if (range.scale == KNOB_PLAIN) return true;
    if (range.scale < KNOB_INTEGER || range.scale > KNOB_EXPONENTIAL) return false;
    if (!std::isfinite(range.minimum) || !std::isfinite(range.maximum) ||
        !std::isfinite(range.defaultValue))
        return false;
    // Equal ends are refused too: knobPosition would divide by zero.
    if (!(range.minimum < range.maximum)) return false;
    // Both ends must lie strictly on one side of 0, so that their ratio is positive and has a
    // logarithm.
    return range.scale != KNOB_EXPONENTIAL || range.minimum > 0.f || range.maximum < 0.f;
}

std::string knobRangeProblem(const KnobRange& range) {
    if (isKnobRange(range)) return "";
    if (range.scale < KNOB_INTEGER || range.scale > KNOB_EXPONENTIAL)
        return norvo::string::f("its kind %d is none of 1 (integer), 2 (linear) and 3 "
                                "(exponential)",
                                int(range.scale));
    if (!std::isfinite(range.minimum) || !std::isfinite(range.maximum) ||
        !std::isfinite(range.defaultValue))
        return "its range or default is not a number";
    if (!(range.minimum < range.maximum))
        return norvo::string::f("its minimum %g is not below its maximum %g", range.minimum,
                                range.maximum);
    return norvo::string::f("an exponential range cannot pass through 0 (%g to %g)", range.minimum,
                            range.maximum);
}

// A number in about three digits, without trailing zeros.
static std::string formatNumber(double value) {
    if (!std::isfinite(value)) return norvo::string::f("%g", value);
    double magnitude = std::fabs(value);
    // 440 keeps no decimals, 12.34 becomes "12.3", and 0.5 becomes "0.500" before trimming.
    int decimals = magnitude >= 100.0 ? 0 : magnitude >= 10.0 ? 1 : magnitude >= 1.0 ? 2 : 3;
    std::string text = norvo::string::f("%.*f", decimals, value);
    if (text.find('.') != std::string::npos) {
        // Only a text with a point is trimmed, or "100" would lose its zeros. "2.00" becomes "2."
        // and then "2".
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    // -0.0001 is printed as "-0.000" and trimmed to "-0", hence the replacement.
    return text == "-0" ? "0" : text;
}

std::string formatKnobValue(const KnobRange& range, const std::string& unit, float value) {
    std::string number;
    std::string prefix;
    if (range.scale == KNOB_INTEGER) {
        number = formatNumber(std::round(value));
    } else {
        double shown = value;
        // Millions are tested first, since they would pass the test for thousands as well.
        if (unit == "Hz" && std::fabs(shown) >= 1e6) {
            shown /= 1e6;
            prefix = "M";
        } else if (unit == "Hz" && std::fabs(shown) >= 1e3) {
            shown /= 1e3;
            prefix = "k";
        }
        number = formatNumber(shown);
    }
    return unit.empty() ? number : number + " " + prefix + unit;
}

void setLabelText(char* slot, size_t bytes, const char* text, size_t length) {
    // With no bytes, bytes - 1 would wrap round to a huge limit.
    if (bytes == 0) return;
    length = cutLength(text, length, bytes - 1);
    std::memcpy(slot, text, length);
    // Clears the whole rest of the slot, so nothing of a longer earlier text stays behind; the cut
    // leaves at least one byte for the zero.
    std::memset(slot + length, 0, bytes - length);
}

// Zero-terminates every slot of an array of texts, each of bytes bytes.
template <size_t N, size_t BYTES> static void terminateAll(char (&slots)[N][BYTES]) {
    for (size_t i = 0; i < N; ++i)
        slots[i][BYTES - 1] = '\0';
}

uint32_t checkLabels(ScriptLabels& labels) {
    terminateAll(labels.knobNames);
    terminateAll(labels.knobUnits);
    terminateAll(labels.switchNames);
    terminateAll(labels.inputNames);
    terminateAll(labels.outputNames);
    uint32_t dropped = 0;
    for (int j = 0; j < ROW_COUNT; ++j) {
        KnobRange& range = labels.knobRanges[j];
        if (isKnobRange(range)) continue;
        range = KnobRange();
        // Bit j stands for knob j: dropping the ranges of knobs 0 and 2 returns 5.
        dropped |= 1u << j;
    }
    return dropped;
}

std::string printableLabel(const char* text) {
    std::string shown = norvo::string::printable(text);
    shown.resize(cutLength(shown.data(), shown.size(), ScriptLabels::NAME_BYTES - 1));
    return shown;
}
