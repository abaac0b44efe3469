#pragma once
// The module's panel: artwork, screws, the six rows of controls and the script display.
#include <norvo/ui/app.hpp>

#include "Scriblet.hpp"

struct ScribletWidget : norvo::app::ModuleWidget {
    // User-interface thread. Builds the whole panel; module may be null.
    explicit ScribletWidget(Scriblet* module);
    // User-interface thread, every frame: asks for consent to run a patch's script (in a window,
    // once the panel has been drawn), then steps the panel.
    void step() override;
    // User-interface thread. Draws the panel and notes that it has been shown.
    void draw(const DrawArgs& args) override;
    // User-interface thread. The first dropped path becomes the module's script file.
    void onPathDrop(const norvo::event::PathDrop& e) override;
    // User-interface thread. A separator, then the module's script commands.
    void appendContextMenu(norvo::ui::Menu* menu) override;

private:
    // Whether the panel has been drawn once.
    bool drawn = false;
    // The labels' serial that the jacks were named for, -1 before the first.
    int64_t jacksNamedFor = -1;
    // Gives the jacks the names of the module's labels when they changed.
    void nameJacks(const PanelLabels& labels);
    // Asks whether the script kept in the patch may run; after a no the display says so.
    void askConsent(Scriblet* scriblet);
};
