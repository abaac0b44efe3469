#pragma once
// The script display: the engine and file row over the engine's message. Everything here runs
// on the user-interface thread.
#include <norvo/app.hpp>

#include "Scriblet.hpp"

struct ScribletDisplay : norvo::app::LedDisplay {
    // Once, after the display's box is set: adds the file row, a separator and the message
    // area, sized from the box. module may be null.
    void setModule(Scriblet* module);
};

// The top row: engine name (or "Script"), ": " and the file name; a click opens the module's
// menu.
struct FileChoice : norvo::app::LedDisplayChoice {
    // Not owned; may be null.
    Scriblet* module = nullptr;
    // Every frame: the row's text from the module, last frame's while the engine is busy.
    void step() override;
    // The host's one-line row, with a file name too long for the row cut and ended with an
    // ellipsis; text itself stays whole.
    void draw(const DrawArgs& args) override;
    // Opens a menu holding only the module's entries.
    void onAction(const norvo::event::Action& e) override;
};

// The module's message, wrapped to the display's width; a click offers to copy it.
struct MessageChoice : norvo::app::LedDisplayChoice {
    // Not owned; may be null.
    Scriblet* module = nullptr;
    // Every frame: a copy of the module's message, last frame's while the engine is busy.
    void step() override;
    // Wraps the text at the area's width and at its line breaks; only the lines that fit
    // whole are shown.
    void draw(const DrawArgs& args) override;
    // Opens a menu with "Copy", which puts the module's message on the clipboard.
    void onAction(const norvo::event::Action& e) override;
};
