#pragma once
// A host for panel tests: the plug-in record, the host's folders and a small script engine
// that lights what its script names, so that panels can be driven without Csound.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>
#include <norvo/plugin.hpp>

#include "Scriblet.hpp"
#include "ScribletWidget.hpp"

namespace panel_test {

// The extension of the test engine's scripts. A script holds lines "NAME=VALUE": "l3g=1" lights
// row 3's green, "sl2r=0.5" row 2's switch light red at half brightness.
extern const char* const LIGHT_SCRIPT_EXTENSION;

struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
};

// A drawn panel, read back pixel by pixel in panel coordinates.
class Picture {
public:
    Picture(norvo::widget::Widget* root, float scale);
    ~Picture();
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    // The colour at a point of the panel, un-premultiplied, 0..1.
    Rgba at(float x, float y) const;
    bool save(const std::string& path) const;

private:
    cairo_surface_t* surface = nullptr;
    float scale = 1.f;
};

// True where a pixel is clearly green: green well above red and blue.
bool isGreen(const Rgba& c);

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new module owned by the fixture.
    Scriblet* addModule();
    // A new panel (module may be null) owned by the fixture.
    ScribletWidget* addPanel(Scriblet* module);
    // Writes a file in the test's own folder and returns its path.
    std::string writeFile(const std::string& name, const std::string& text);
    // Runs the module for frames frames, as the audio thread would, then steps the panel.
    void runFrames(Scriblet* module, ScribletWidget* panel, int frames = 256);
    // The menus opened since the test began, oldest first.
    std::vector<norvo::ui::Menu*> openMenus();

    std::string folder;

private:
    std::vector<std::unique_ptr<Scriblet>> modules;
    std::vector<std::unique_ptr<ScribletWidget>> panels;
};

} // namespace panel_test
