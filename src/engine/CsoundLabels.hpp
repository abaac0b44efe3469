#pragma once
// Reads what a started Csound script says about its panel (ScriptLabels.hpp) from its channels.
#include <string>

#include "ScriptLabels.hpp"

typedef struct CSOUND_ CSOUND;

// The preparing thread (an engine's run), once the script has started: its header has run, so
// its string channels "k1.name", "k1.unit", "s1.name", "in1.name" and "out1.name" (one per
// row) hold the names, and the hints of chn_k "k1" the knobs' ranges. Names too long are cut.
// A range that cannot be a knob's is left plain, and why is in warning (empty when none).
void readCsoundLabels(CSOUND* csound, ScriptLabels& labels, std::string& warning);
