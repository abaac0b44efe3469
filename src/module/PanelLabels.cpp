/*
 * Turns a script's labels into the knob and jack texts that the panel shows, going back to the
 * plain name wherever the script's own comes out empty.
 */
#include "PanelLabels.hpp"

#include <norvo/string.hpp>

// The script's name when it gave one, else the plain one.
static std::string nameOr(const char* scriptName, const std::string& plain) {
    std::string shown = printableLabel(scriptName);
    return shown.empty() ? plain : shown;
}

// Keeps the configured name and default aside, since label overwrites both inherited fields and
// needs them again for a later script that gives none.
KnobQuantity::KnobQuantity(const norvo::engine::ParamQuantity& configured)
    : norvo::engine::ParamQuantity(configured), plainName(configured.name),
      plainDefault(configured.defaultValue) {}

std::string KnobQuantity::getDisplayValueString() const {
    return formatKnobValue(range, unit, knobChannelValue(range, getValue()));
}

void KnobQuantity::label(const char* scriptName, const char* scriptUnit,
                         const KnobRange& scriptRange) {
    name = nameOr(scriptName, plainName);
    unit = printableLabel(scriptUnit);
    range = scriptRange;
    // The parameter is a position, so the script's default is converted through the range just
    // stored; a KNOB_PLAIN range takes the configured default instead.
    defaultValue =
        range.scale == KNOB_PLAIN ? plainDefault : knobPosition(range, range.defaultValue);
}

PanelLabels::PanelLabels() {
    label(ScriptLabels());
}

// Rewrites both names of each row, so none stays from an earlier script; serial is left as it was.
void PanelLabels::label(const ScriptLabels& labels) {
    for (int j = 0; j < ROW_COUNT; ++j) {
        // Rows count from 0 but show from 1: an unnamed row 0 reads "Input 1".
        inputNames[j] = nameOr(labels.inputNames[j], norvo::string::f("Input %d", j + 1));
        outputNames[j] = nameOr(labels.outputNames[j], norvo::string::f("Output %d", j + 1));
    }
}
