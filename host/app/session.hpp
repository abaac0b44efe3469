#pragma once
// The modules that one run of the program holds, with their panels, built on the main
// (user-interface) thread.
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
    // Main thread. A new module playing the script file at path.
    ModuleSlot* openScript(const std::string& path, std::string& error);

    std::vector<ModuleSlot>& modules() { return slots; }
    plugin::Plugin* plugin() { return pluginRecord.get(); }

private:
    std::unique_ptr<plugin::Plugin> pluginRecord;
    std::vector<ModuleSlot> slots;
};

// Main thread. The texts of the panel's display rows (LedDisplayChoice widgets), in order.
std::vector<std::string> displayTexts(widget::Widget* panel);

// An absolute form of path (relative paths are taken from the working directory).
std::string absolutePath(const std::string& path);

} // namespace norvo::host
