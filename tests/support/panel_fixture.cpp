/*
 * Renders widgets to an image whose pixels can be checked, and gives panel tests a fixture with
 * modules, panels and an engine that only sets lights. A script written under
 * LIGHT_SCRIPT_EXTENSION is parsed by the engine's run into settings, which process writes to the
 * process block; runFrames steps the module and then the panel, after which a Picture can be
 * taken.
 */
#include "panel_fixture.hpp"
#include "engine_registration.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <norvo/host/canvas.hpp>
#include <norvo/host/runtime.hpp>
#include <norvo/ui/menu.hpp>

namespace panel_test {

const char* const LIGHT_SCRIPT_EXTENSION = "paneltest";

namespace {

// Lights the channels its script names, on every step.
struct LightScriptEngine : ScriptEngine {
    // The slot points into the engine's process block, so a setting is usable only while that
    // block exists.
    struct Setting {
        float* slot;
        float value;
    };
    std::vector<Setting> settings;

    std::string getEngineName() override { return "PanelTest"; }

    // Rows count from 1 in the script: "sl2g=0.5" sets the green part of switchLights[1] to 0.5,
    // and "l2g=0.5" does the same in lights. Lines of another form or with a row out of range are
    // skipped, and the script still counts as running.
    bool run(const std::string&, const std::string& script) override {
        ProcessBlock* block = getProcessBlock();
        std::istringstream lines(script);
        std::string line;
        while (std::getline(lines, line)) {
            int row = 0;
            char colour = 0;
            float value = 0;
            if (std::sscanf(line.c_str(), "sl%d%c=%f", &row, &colour, &value) == 3 && row >= 1 &&
                row <= ROW_COUNT)
                add(block->switchLights[row - 1], colour, value);
            else if (std::sscanf(line.c_str(), "l%d%c=%f", &row, &colour, &value) == 3 &&
                     row >= 1 && row <= ROW_COUNT)
                add(block->lights[row - 1], colour, value);
        }
        return true;
    }

    void add(float* rgb, char colour, float value) {
        const char* colours = "rgb";
        for (int c = 0; c < 3; ++c)
            if (colours[c] == colour) settings.push_back({&rgb[c], value});
    }

    // Settings are written in script order, so the last line for a slot wins.
    bool process() override {
        for (const Setting& s : settings)
            *s.slot = s.value;
        return true;
    }
};

norvo::plugin::Plugin& testPlugin() {
    // Static because pluginInstance goes on pointing at it after a test ends.
    static norvo::plugin::Plugin plugin;
    plugin.slug = "Scriblet";
    plugin.path = SCRIBLET_PLUGIN_DIR;
    return plugin;
}

} // namespace

Picture::Picture(norvo::widget::Widget* root, float s) : scale(s) {
    surface = norvo::host::renderWidget(root, scale);
}

Picture::~Picture() {
    cairo_surface_destroy(surface);
}

Rgba Picture::at(float x, float y) const {
    // At scale 2, x = 10.6 falls in column 21. A plain cast would round -0.3 up to column 0,
    // whereas floor gives -1, which is rejected below.
    int px = int(std::floor(x * scale)), py = int(std::floor(y * scale));
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    if (px < 0 || py < 0 || px >= width || py >= height) return Rgba{};
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + py * cairo_image_surface_get_stride(surface);
    uint32_t argb = reinterpret_cast<const uint32_t*>(row)[px];
    double a = ((argb >> 24) & 0xff) / 255.0;
    if (a <= 0) return Rgba{};
    // Cairo stores colours multiplied by alpha, and the division undoes that: 0x80800000 reads as
    // red 1.0 with alpha about 0.5. Alpha 0 has returned above, so nothing is divided by zero.
    return Rgba{((argb >> 16) & 0xff) / 255.0 / a, ((argb >> 8) & 0xff) / 255.0 / a,
                (argb & 0xff) / 255.0 / a, a};
}

bool Picture::save(const std::string& path) const {
    return cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

bool isGreen(const Rgba& c) {
    // Green must also lead red and blue clearly, so white fails while (0.2, 0.8, 0.3) passes.
    return c.g > 0.5 && c.g > c.r + 0.3 && c.g > c.b + 0.3;
}

void PanelTest::SetUp() {
    norvo::host::setSystemFolder(NORVO_SYSTEM_DIR);
    pluginInstance = &testPlugin();
    addScriptEngine<LightScriptEngine>(LIGHT_SCRIPT_EXTENSION);
    char pattern[] = "/tmp/panel-test-XXXXXX";
    // mkdtemp fills in the pattern in place, so it must be a writable array and is copied to
    // folder only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
}

void PanelTest::TearDown() {
    // Menus go first, then the panels, and last the modules that the panels were built on.
    norvo::appGet()->menuLayer->clearChildren();
    panels.clear();
    modules.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

Scriblet* PanelTest::addModule() {
    modules.push_back(std::make_unique<Scriblet>());
    // The module is held by pointer, so its address stays the same when the vector grows.
    return modules.back().get();
}

ScribletWidget* PanelTest::addPanel(Scriblet* module) {
    panels.push_back(std::make_unique<ScribletWidget>(module));
    return panels.back().get();
}

std::string PanelTest::writeFile(const std::string& name, const std::string& text) {
    std::string path = folder + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path) << text;
    return path;
}

void PanelTest::runFrames(Scriblet* module, ScribletWidget* panel, int frames) {
    norvo::engine::Module::ProcessArgs args;
    args.sampleRate = 48000.f;
    args.sampleTime = 1.f / 48000.f;
    for (int i = 0; i < frames; ++i) {
        args.frame = i;
        module->process(args);
    }
    // The panel steps once, after all the frames, so it sees only the state they end in.
    panel->step();
}

std::vector<norvo::ui::Menu*> PanelTest::openMenus() {
    std::vector<norvo::ui::Menu*> menus;
    for (norvo::widget::Widget* w : norvo::appGet()->menuLayer->children)
        if (auto* menu = dynamic_cast<norvo::ui::Menu*>(w)) menus.push_back(menu);
    return menus;
}

} // namespace panel_test
