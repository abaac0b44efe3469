#pragma once
// The modules that one run of the program holds, with their panels, built on the main
// (user-interface) thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <jansson.h>
#include <norvo/engine.hpp>
#include <norvo/plugin.hpp>
#include <norvo/ui/app.hpp>

#include "cables.hpp"

namespace norvo::host {

struct ModuleSlot {
    engine::Module* module = nullptr;
    app::ModuleWidget* widget = nullptr;
    // The module's place in the opened patch's "row", or -1 for a module added since.
    long patchIndex = -1;
    // The panel's left edge in the window's row, in pixels at zoom 1 (a patch's "rowX");
    // negative while it has none, and the window places it after the others.
    float rowX = -1.f;
};

// A model that can be added to a session: its plug-in's slug and its own.
struct ModelChoice {
    std::string plugin;
    std::string model;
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
    // Main thread. A new module of the model with this slug of the plug-in with this slug (the
    // plug-in's, or the host's own "Norvo"), with its panel; null with error when there is no
    // such model. The slot is owned by the session.
    ModuleSlot* addModule(const std::string& pluginSlug, const std::string& modelSlug,
                          std::string& error);
    // Main thread. The models that addModule(ModelChoice) makes, in menu order: the plug-in's,
    // then the host's.
    std::vector<ModelChoice> modelChoices() const;
    // Main thread. A new module of the chosen model with its panel, as one from a patch with
    // no data (no script); null with error when no such model is known. Owned by the session.
    ModuleSlot* addModule(const ModelChoice& choice, std::string& error);
    // Main thread. Takes the module at index of modules() out of the session with its cables:
    // its panel is deleted at once, the later modules are numbered one less (the heard one
    // too; module 1 is heard when it was this one), and its entry in the opened patch is
    // dropped. Its module, which an audio thread may still step, is kept until
    // freeRemovedModules is given at least ticket. References to slots are invalidated.
    void removeModule(size_t index, uint64_t ticket);
    // Main thread. Deletes the removed modules whose ticket is at most done.
    void freeRemovedModules(uint64_t done);
    // Main thread. A new module playing the script file at path; null with error when the
    // path cannot be stored in a patch (its name is not UTF-8).
    ModuleSlot* openScript(const std::string& path, std::string& error);

    // Main thread. One user-interface frame for every module and panel (the consent prompt
    // among others).
    void stepPanels();
    // Main thread. Called for each module opened from a file, with its number (from 1), once
    // its parameters are restored and before it is given its script, so that a script's first
    // period sees what setUp sets (a command's --knob and --switch).
    void setModuleSetUp(std::function<void(size_t number, engine::Module*)> setUp) {
        moduleSetUp = std::move(setUp);
    }
    // Main thread. Runs the set-up above on the module of slot, when there is one.
    void setUpModule(ModuleSlot& slot) {
        if (moduleSetUp) moduleSetUp(numberOf(slot), slot.module);
    }
    // Main thread. The slot's module number (from 1): its place in the opened patch, and the
    // modules added since after the patch's.
    size_t numberOf(const ModuleSlot& slot) const;
    // Main thread. The modules by number, module N at [N - 1]; null for a module of the opened
    // patch that was not made (an unknown kind, one past the limit). Owned by the session.
    std::vector<engine::Module*> numberedModules() const;
    // Main thread. The session's modules from the first `count` on are removed, panels and
    // all (a patch that turned out bad after its modules were made).
    void removeModulesFrom(size_t count);

    // Main thread. The cables of the patch, by module number: those that a patch held (each
    // with its place in its "cords", to write back its other members) and those added since.
    struct PatchCable {
        Cable cable;
        long patchIndex = -1;
    };
    std::vector<PatchCable>& cables() { return patchCables; }
    // Main thread. The module whose outputs are heard (from 1), as the patch says or --out
    // chose; 0 when neither did (module 1 is then heard).
    size_t heardModule = 0;
    // Main thread. The cables between modules that were made, as a rack follows them.
    std::vector<Cable> playableCables() const;
    // Main thread. The rate at which modules will be processed; modules that exist already
    // restart at a new one.
    void setSampleRate(float sampleRate);

    std::deque<ModuleSlot>& modules() { return slots; }
    plugin::Plugin* plugin() { return pluginRecord.get(); }

    // Main thread. Keeps the root object of the patch that was opened, now owned by the
    // session, so that a save writes back what this host does not load (other plug-ins'
    // modules, members it does not know). Replaces the one kept before.
    void keepOpenedPatch(json_t* root);
    // Main thread. The kept root object or null; owned by the session.
    json_t* openedPatch() { return openedRoot; }

private:
    std::unique_ptr<plugin::Plugin> pluginRecord;
    json_t* openedRoot = nullptr;
    // A deque keeps each slot where it is while modules are added.
    std::deque<ModuleSlot> slots;
    std::function<void(size_t, engine::Module*)> moduleSetUp;
    std::vector<PatchCable> patchCables;
    struct RemovedModule {
        engine::Module* module;
        uint64_t ticket;
    };
    std::vector<RemovedModule> removed;
};

// Main thread. The texts of the panel's display rows (LedDisplayChoice widgets), in order.
std::vector<std::string> displayTexts(widget::Widget* panel);

// Any thread. Whether path can be kept as a patch's text (JSON strings are UTF-8); false
// with error saying so.
bool storablePath(const std::string& path, std::string& error);

// An absolute form of path (relative paths are taken from the working directory).
std::string absolutePath(const std::string& path);

} // namespace norvo::host
