#pragma once
// The modules that one run of the program holds, with their panels, built on the main
// (user-interface) thread.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <norvo/app.hpp>
#include <norvo/engine.hpp>
#include <norvo/plugin.hpp>

namespace norvo::host {

struct ModuleSlot {
    engine::Module* module = nullptr;
    app::ModuleWidget* widget = nullptr;
};

class Session {
public:
    ~Session();
    // Main thread. Loads the plug-in from its folder (the default one when empty).
    bool loadPlugin(const std::string& folder, std::string& error);
    // Main thread. A new Scriblet module with its panel, not yet given a script.
    ModuleSlot* addModule(std::string& error);
    // Main thread. A new module of the plug-in's model with this slug, with its panel; null
    // with error when the plug-in has no such model. The slot is owned by the session.
    ModuleSlot* addModule(const std::string& modelSlug, std::string& error);
    // Main thread. A new module playing the script file at path.
    ModuleSlot* openScript(const std::string& path, std::string& error);

    // Main thread. One user-interface frame for every panel (the consent prompt among others).
    void stepPanels();

    std::deque<ModuleSlot>& modules() { return slots; }
    plugin::Plugin* plugin() { return pluginRecord.get(); }

private:
    std::unique_ptr<plugin::Plugin> pluginRecord;
    // A deque keeps each slot where it is while modules are added.
    std::deque<ModuleSlot> slots;
};

// Main thread. The texts of the panel's display rows (LedDisplayChoice widgets), in order.
std::vector<std::string> displayTexts(widget::Widget* panel);

// An absolute form of path (relative paths are taken from the working directory).
std::string absolutePath(const std::string& path);

} // namespace norvo::host
