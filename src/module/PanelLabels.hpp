#pragma once
// The panel's side of what a script says about it (ScriptLabels.hpp): the knobs' quantities
// and the jacks' names, on the user-interface thread.
#include <cstdint>
#include <string>

#include <norvo/engine.hpp>

#include "ScriptLabels.hpp"

// A knob's quantity: the parameter is the knob's position (0 to 1), shown as the value that
// the script's channel carries there, in its unit.
struct KnobQuantity : norvo::engine::ParamQuantity {
    KnobRange range;
    // The name and default that the knob has when the script gives none.
    std::string plainName;
    float plainDefault = 0.5f;

    explicit KnobQuantity(const norvo::engine::ParamQuantity& configured);
    // User-interface thread. "1.25 kHz", or the position as a plain number without a range.
    std::string getDisplayValueString() const override;
    // User-interface thread. Takes the script's name, unit, range and default for the knob
    // (the plain ones where it gives none); its position stays.
    void label(const char* scriptName, const char* scriptUnit, const KnobRange& scriptRange);
};

// The names of the jacks, on the user-interface thread.
struct PanelLabels {
    std::string inputNames[ROW_COUNT];
    std::string outputNames[ROW_COUNT];
    // The module's labelsSerial that these came with.
    uint32_t serial = 0;

    PanelLabels();
    // User-interface thread. Takes the jacks' names of labels (the plain ones where it gives
    // none).
    void label(const ScriptLabels& labels);
};
