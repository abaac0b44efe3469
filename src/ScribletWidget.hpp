#pragma once
// The module's panel.
#include <norvo/app.hpp>

#include "Scriblet.hpp"

struct ScribletWidget : norvo::app::ModuleWidget {
    // User-interface thread. module may be null.
    explicit ScribletWidget(Scriblet* module);
};
