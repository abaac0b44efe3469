/*
 * Builds the modules and panels of one run, keeps them in slots beside the JSON of the opened
 * patch, and frees them. The addModule overloads all lead to the one that takes two slugs, and
 * openScript builds on it before handing the module its script. Module numbers are not stored in
 * the slots: numberOf works them out from the patch's "row" array and the order of the slots, so
 * they shift when either changes. numberedModules and playableCables turn them into what a rack
 * follows. loadPlugin has to succeed before the plug-in's models can be made.
 */
#include "session.hpp"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <norvo/host/runtime.hpp>
#include <norvo/string.hpp>

#include "host_modules.hpp"

namespace norvo::host {

// Removed modules that still wait for their ticket are deleted here whatever it is, so no audio
// thread may be stepping them by now.
Session::~Session() {
    // Panels first: they point at their modules.
    for (ModuleSlot& slot : slots)
        delete slot.widget;
    for (ModuleSlot& slot : slots)
        delete slot.module;
    for (RemovedModule& r : removed)
        delete r.module;
    json_decref(openedRoot);
}

// Takes over the caller's reference without adding one. On the first call the old root is null,
// which json_decref ignores.
void Session::keepOpenedPatch(json_t* root) {
    json_decref(openedRoot);
    openedRoot = root;
}

bool Session::loadPlugin(const std::string& folder, std::string& error) {
    pluginRecord = host::loadPlugin(folder.empty() ? defaultPluginFolder() : folder, error);
    return pluginRecord != nullptr;
}

ModuleSlot* Session::addModule(std::string& error) {
    return addModule("Scriblet", error);
}

ModuleSlot* Session::addModule(const std::string& modelSlug, std::string& error) {
    // With no plug-in loaded the name is filled in all the same, so the lookup below fails with a
    // message that names it.
    return addModule(pluginRecord ? pluginRecord->slug : std::string("Scriblet"), modelSlug, error);
}

ModuleSlot* Session::addModule(const std::string& pluginSlug, const std::string& modelSlug,
                               std::string& error) {
    // The host's own slug is compared first, so it wins over a loaded plug-in of the same name. A
    // null owner and an owner without the model give different messages.
    plugin::Plugin* owner = pluginSlug == HOST_PLUGIN_SLUG                     ? hostPlugin()
                            : pluginRecord && pluginRecord->slug == pluginSlug ? pluginRecord.get()
                                                                               : nullptr;
    plugin::Model* model = owner ? owner->getModel(modelSlug) : nullptr;
    if (!model) {
        error = owner ? "the plug-in " + pluginSlug + " has no " + modelSlug + " model"
                      : "there is no plug-in " + pluginSlug;
        return nullptr;
    }
    ModuleSlot slot;
    slot.module = model->createModule();
    slot.widget = model->createModuleWidget(slot.module);
    // The slot is copied with patchIndex still -1, so it counts as added since the patch until a
    // caller sets its place.
    slots.push_back(slot);
    return &slots.back();
}

std::vector<ModelChoice> Session::modelChoices() const {
    std::vector<ModelChoice> choices;
    // The loaded plug-in may be null and is then skipped, which leaves the host's models alone in
    // the list.
    for (const plugin::Plugin* owner : {pluginRecord.get(), hostPlugin()}) {
        if (!owner) continue;
        for (const plugin::Model* model : owner->models)
            choices.push_back({owner->slug, model->slug});
    }
    return choices;
}

ModuleSlot* Session::addModule(const ModelChoice& choice, std::string& error) {
    return addModule(choice.plugin, choice.model, error);
}

void Session::removeModule(size_t index, uint64_t ticket) {
    if (index >= slots.size()) return;
    ModuleSlot slot = slots[index];
    const size_t number = numberOf(slot);
    // The cables that end at it go with it; the others follow the numbers that move down.
    std::vector<PatchCable> kept;
    for (PatchCable& c : patchCables) {
        if (c.cable.fromModule == number || c.cable.toModule == number) continue;
        if (c.cable.fromModule > number) --c.cable.fromModule;
        if (c.cable.toModule > number) --c.cable.toModule;
        kept.push_back(c);
    }
    patchCables = kept;
    if (heardModule == number)
        heardModule = 0;
    else if (heardModule > number)
        --heardModule;
    // The patch entry and the indexes that point past it have to move together: removing index 1
    // of 0, 1, 2 shortens the array to two and turns index 2 into 1. A module added since has -1
    // and leaves the array alone.
    json_t* keptModules = json_object_get(openedRoot, "row");
    if (slot.patchIndex >= 0 && size_t(slot.patchIndex) < json_array_size(keptModules)) {
        json_array_remove(keptModules, size_t(slot.patchIndex));
        for (ModuleSlot& s : slots)
            if (s.patchIndex > slot.patchIndex) --s.patchIndex;
    }
    slots.erase(slots.begin() + long(index));
    delete slot.widget;
    if (slot.module) removed.push_back({slot.module, ticket});
}

// With tickets 3 and 5 waiting, a done of 4 deletes the first and keeps the second for a later
// call.
void Session::freeRemovedModules(uint64_t done) {
    std::vector<RemovedModule> waiting;
    for (RemovedModule& r : removed) {
        if (r.ticket <= done)
            delete r.module;
        else
            waiting.push_back(r);
    }
    removed = waiting;
}

ModuleSlot* Session::openScript(const std::string& path, std::string& error) {
    std::string absolute = absolutePath(path);
    // Checked before the module is made, so a refused path leaves no empty module behind.
    if (!storablePath(absolute, error)) return nullptr;
    ModuleSlot* slot = addModule(error);
    if (!slot) return nullptr;
    // The module takes its script the way a patch gives it one.
    json_t* stateJ = json_object();
    json_object_set_new(stateJ, "path", json_string(absolute.c_str()));
    setUpModule(*slot);
    slot->module->dataFromJson(stateJ);
    json_decref(stateJ);
    return slot;
}

// A module from the patch keeps its place even when its neighbours were not made. With three
// entries of which the second was not made, the slots with index 0 and 2 are numbers 1 and 3, and
// the first module added since is 4. The slot is found by its address, so pass a reference into
// the session's own slots.
size_t Session::numberOf(const ModuleSlot& slot) const {
    size_t kept = json_array_size(json_object_get(openedRoot, "row"));
    if (slot.patchIndex >= 0 && size_t(slot.patchIndex) < kept) return size_t(slot.patchIndex) + 1;
    size_t number = kept;
    for (const ModuleSlot& s : slots) {
        if (s.patchIndex >= 0 && size_t(s.patchIndex) < kept) continue;
        ++number;
        if (&s == &slot) break;
    }
    return number;
}

std::vector<engine::Module*> Session::numberedModules() const {
    size_t kept = json_array_size(json_object_get(openedRoot, "row"));
    std::vector<engine::Module*> numbered(kept, nullptr);
    for (const ModuleSlot& slot : slots) {
        size_t number = numberOf(slot);
        // Added modules are numbered past the patch's entries, so the list grows as they turn up.
        if (number > numbered.size()) numbered.resize(number, nullptr);
        numbered[number - 1] = slot.module;
    }
    return numbered;
}

// Deletes the modules at once, with no ticket to wait for, so it is only for modules that no audio
// thread steps yet. Cables are left as they are.
void Session::removeModulesFrom(size_t count) {
    while (slots.size() > count) {
        delete slots.back().widget;
        delete slots.back().module;
        slots.pop_back();
    }
}

std::vector<Cable> Session::playableCables() const {
    std::vector<engine::Module*> numbered = numberedModules();
    auto made = [&numbered](size_t number) {
        return number >= 1 && number <= numbered.size() && numbered[number - 1];
    };
    // A cable with an end at number 0, past the last module or at a module that was not made is
    // left out here but stays in patchCables.
    std::vector<Cable> playable;
    for (const PatchCable& c : patchCables)
        if (made(c.cable.fromModule) && made(c.cable.toModule)) playable.push_back(c.cable);
    return playable;
}

void Session::stepPanels() {
    for (ModuleSlot& slot : slots) {
        if (slot.module) slot.module->step();
        if (slot.widget) slot.widget->step();
    }
}

void Session::setSampleRate(float sampleRate) {
    if (engine::getSampleRate() == sampleRate) return;
    engine::setSampleRate(sampleRate);
    for (ModuleSlot& slot : slots)
        if (slot.module) slot.module->onSampleRateChange();
}

// Goes depth first, a widget's own text before those of its children, in child order.
static void collectDisplayTexts(widget::Widget* w, std::vector<std::string>& out) {
    if (auto* choice = dynamic_cast<app::LedDisplayChoice*>(w)) out.push_back(choice->text);
    for (widget::Widget* child : w->children)
        collectDisplayTexts(child, out);
}

std::vector<std::string> displayTexts(widget::Widget* panel) {
    std::vector<std::string> out;
    if (panel) collectDisplayTexts(panel, out);
    return out;
}

bool storablePath(const std::string& path, std::string& error) {
    // json_stringn returns null for text that is not valid UTF-8, so making a string and dropping
    // it serves as the test.
    json_t* text = json_stringn(path.data(), path.size());
    json_decref(text);
    if (!text)
        error = norvo::string::printable(path) +
                ": the file's name is not valid UTF-8, which a patch cannot keep";
    return text != nullptr;
}

std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    // When the working directory cannot be read, the path comes back still relative.
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

} // namespace norvo::host
