#pragma once
// The script display: the engine and file row over the engine's message. Everything here runs
// on the user-interface thread.
#include <string>
#include <vector>

#include <norvo/ui/app.hpp>

#include "Scriblet.hpp"

// The file row as drawn in width, on vg with the row's font set: prefix and name when they fit,
// else the name cut in the middle with an ellipsis, so that its end (its extension and the
// characters before it) stays; the caller owns the text.
std::string fitFileRow(NVGcontext* vg, const std::string& prefix, const std::string& name,
                       float width);
// The lines of message wrapped at width, at most maxLines of them, on vg with the area's font
// set; when the message has more, the last line shown ends in an ellipsis.
std::vector<std::string> fitMessageLines(NVGcontext* vg, const std::string& message, float width,
                                         int maxLines);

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
    // The host's one-line row, with a file name too long for the row cut in the middle; text
    // itself stays whole.
    void draw(const DrawArgs& args) override;
    // Opens a menu holding only the module's entries.
    void onAction(const norvo::event::Action& e) override;
    // This frame's engine name and colon, and file name, of which text is made.
    std::string rowPrefix;
    std::string rowFile;
};

// The module's message, wrapped to the display's width; a click offers to copy it.
struct MessageChoice : norvo::app::LedDisplayChoice {
    // Not owned; may be null.
    Scriblet* module = nullptr;
    // Every frame: a copy of the module's message, last frame's while the engine is busy.
    void step() override;
    // Wraps the text at the area's width and at its line breaks; only the lines that fit
    // whole are shown, the last ending in an ellipsis when the text goes on.
    void draw(const DrawArgs& args) override;
    // Opens a menu with "Copy", which puts the module's message on the clipboard.
    void onAction(const norvo::event::Action& e) override;
};
