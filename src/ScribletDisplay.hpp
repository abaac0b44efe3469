#pragma once
// The script display: the engine and file row over the engine's message.
#include <norvo/app.hpp>

#include "Scriblet.hpp"

struct ScribletDisplay : norvo::app::LedDisplay {
    // User-interface thread, once, after the display's box is set. module may be null.
    void setModule(Scriblet* module);
};

// The top row: engine name (or "Script"), ": " and the file name; a click opens the module's
// menu.
struct FileChoice : norvo::app::LedDisplayChoice {
    Scriblet* module = nullptr;
    void step() override;
    void onAction(const norvo::event::Action& e) override;
};

// The module's message, wrapped to the display's width; a click offers to copy it.
struct MessageChoice : norvo::app::LedDisplayChoice {
    Scriblet* module = nullptr;
    void step() override;
    void draw(const DrawArgs& args) override;
    void onAction(const norvo::event::Action& e) override;
};
