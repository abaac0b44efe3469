// The module's menu and its script file commands: new, load, reload, save as and edit, and
// the two application choices.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <norvo/asset.hpp>
#include <norvo/atomic_file.hpp>
#include <norvo/string.hpp>
#include <norvo/ui/menu.hpp>
#include <norvo/ui/pickbox.h>

#include "IsolatedEngine.hpp"
#include "Launcher.hpp"
#include "ScribletMessagesView.hpp"
#include "ScriptCommands.hpp"
#include "Settings.hpp"
#include "ThreadChecks.hpp"

namespace {

// The text after the last dot of the path's file name; empty when the name has no dot.
std::string extensionOf(const std::string& path) {
    return norvo::string::filenameExtension(norvo::string::filename(path));
}

std::string examplesFolder() {
    return norvo::asset::plugin(pluginInstance, "examples");
}

// The extension proposed for a new script on a module without a file: a registered engine's,
// so that the name proposed is one that a script can have.
std::string defaultExtension() {
    return scriptEngineFactories.empty() ? std::string() : scriptEngineFactories.begin()->first;
}

bool isFolder(const std::string& path) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where the user works: the folder of the script that plays, when one plays from a file. The
// examples folder is the plug-in's own, which a reinstall replaces, so it is only the last
// resort for a new file.
std::string workingFolder(Scriblet& module) {
    std::string path = module.pathCopy();
    if (path.empty() || module.scriptCopy().empty()) return "";
    std::string folder = norvo::string::directory(path);
    return isFolder(folder) ? folder : "";
}

std::string saveFolder(Scriblet& module) {
    std::string folder = workingFolder(module);
    return folder.empty() ? examplesFolder() : folder;
}

// The folder that a script last came from, else where the user works, else the examples.
std::string loadFolder(Scriblet& module) {
    std::string last = settingsGetLastScriptFolder();
    if (isFolder(last)) return last;
    return saveFolder(module);
}

// The save dialog of both commands: a path owned by the caller, or empty when cancelled.
std::string askSavePath(Scriblet& module, const std::string& extension) {
    std::string proposed = "Untitled." + extension;
    char* chosen =
        pickbox_file(PICKBOX_SAVE, saveFolder(module).c_str(), proposed.c_str(), nullptr);
    if (!chosen) return "";
    std::string path(chosen);
    std::free(chosen);
    return path;
}

// The whole file, or empty when it cannot be read.
std::string readWholeFile(const std::string& path) {
    std::string content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return content;
    char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, count);
    std::fclose(file);
    return content;
}

// Writes content whole beside path and renames it into place, so that a failed write leaves
// what was there; on failure the panel's message says why and false is returned.
bool writeScriptFile(Scriblet& module, const std::string& path, const std::string& content) {
    std::string error, reason;
    if (norvo::host::writeFileAtomically(path, content, error, &reason)) return true;
    module.setMessage("Could not write " + norvo::string::printable(path) + ": " + reason);
    return false;
}

// Whether path may be written: true when nothing is there, else the user's answer, Cancel
// being the default. The one question about an existing file, whatever the dialog.
bool mayReplace(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return true;
    std::string question =
        "A file named \"" + norvo::string::printable(norvo::string::filename(path)) +
        "\" already exists in " + norvo::string::printable(norvo::string::directory(path)) +
        ". Replace it?";
    return pickbox_message(PICKBOX_WARNING, PICKBOX_OK_CANCEL, question.c_str()) != 0;
}

// A script came with the patch, its file is not there, and the user said no to running it.
bool keptScriptRefused(Scriblet& module) {
    return !module.isConsentRequested() && !module.isConsentGranted() &&
           module.scriptCopy().empty() && !module.pendingScriptCopy().empty();
}

// Reads the script file again; a file that cannot be read says why on the panel and leaves
// the running script alone.
void reloadScript(Scriblet& module) {
    std::string problem;
    if (module.pathCopy().empty() || module.loadPath(&problem)) return;
    std::string kept =
        keptScriptRefused(module) ? "; the script kept in the patch was not run" : "";
    module.setMessage(problem + kept);
}

// The application that a setting names, as the menu shows it: its file name, or "not set".
std::string applicationShown(const std::string& setting) {
    std::string application = unquoteApplicationPath(setting);
    return application.empty() ? "not set"
                               : norvo::string::printable(norvo::string::filename(application));
}

// The playing script's latency from an input to an output, and how often a script in its own
// process was late, for the menu; empty when nothing plays.
std::string latencyShown(Scriblet& module) {
    int frames = module.getLatencyFrames();
    float rate = norvo::engine::getSampleRate();
    if (frames <= 0 || rate <= 0.f) return "";
    std::string text = norvo::string::f("Latency %.1f ms", 1000.0 * frames / rate);
    if (uint64_t late = module.getLatePeriods())
        text += norvo::string::f(" (%s %llu times)", HELPER_LATE_MESSAGE, (unsigned long long)late);
    return text;
}

const char* const EDITOR_ITEM = "Set text editor application";
const char* const PD_EDITOR_ITEM = "Set Pure Data application";

// The menu item that sets the application that edits the script at path.
const char* editorSettingItem(const std::string& path) {
    return extensionOf(path) == "pd" ? PD_EDITOR_ITEM : EDITOR_ITEM;
}

// Why "Edit script" cannot run now, in a few words; empty when it can.
std::string whyEditIsBlocked(Scriblet& module) {
    std::string path = module.pathCopy();
    if (path.empty()) return "no script file";
    ScriptCommands commands(module);
    if (!commands.doesPathExist()) return "its file is missing";
    if (!commands.getEditorPath().empty()) return "";
    return extensionOf(path) == "pd" ? "set a Pure Data application first"
                                     : "set a text editor first";
}

template <class TItem> TItem* createItem(const std::string& text, Scriblet* module) {
    TItem* item = new TItem;
    item->text = text;
    item->rightText = "";
    item->module = module;
    return item;
}

} // namespace

void ScriptCommands::appendContextMenu(norvo::ui::Menu* menu) {
    SCRIBLET_EXPECT_THREAD(module.isUserInterfaceThread(), "ScriptCommands::appendContextMenu");
    struct NewScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override {
            ScriptCommands(*module).newScriptDialog();
        }
    };
    struct LoadScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override {
            ScriptCommands(*module).loadScriptDialog();
        }
    };
    struct ReloadScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override { reloadScript(*module); }
    };
    struct SaveScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override {
            ScriptCommands(*module).saveScriptDialog();
        }
    };
    struct EditScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override {
            ScriptCommands(*module).editScript();
        }
    };
    struct ShowMessagesItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override { openMessagesView(module); }
    };
    struct RunKeptScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        // The panel asks again on its next frame.
        void onAction(const norvo::event::Action&) override { module->requestConsent(); }
    };
    struct SetEditorItem : norvo::ui::MenuItem {
        void onAction(const norvo::event::Action&) override { setEditorDialog(); }
    };
    struct SetPdEditorItem : norvo::ui::MenuItem {
        void onAction(const norvo::event::Action&) override { setPdEditorDialog(); }
    };
    struct RunApartItem : norvo::ui::MenuItem {
        void onAction(const norvo::event::Action&) override {
            settingsSetRunScriptsApart(!settingsGetRunScriptsApart());
        }
    };
    struct SandboxEveryItem : norvo::ui::MenuItem {
        void onAction(const norvo::event::Action&) override {
            settingsSetRunEveryScriptInSandbox(!settingsGetRunEveryScriptInSandbox());
        }
    };

    if (keptScriptRefused(module))
        menu->addChild(createItem<RunKeptScriptItem>("Run the script kept in the patch", &module));
    menu->addChild(createItem<NewScriptItem>("New script", &module));
    menu->addChild(createItem<LoadScriptItem>("Load script", &module));
    menu->addChild(createItem<ReloadScriptItem>("Reload script", &module));
    menu->addChild(createItem<SaveScriptItem>("Save script as", &module));
    // Decided once, while the menu is built; a greyed item says why.
    std::string editBlocked = whyEditIsBlocked(module);
    auto* editItem = createItem<EditScriptItem>(
        editBlocked.empty() ? "Edit script" : "Edit script (" + editBlocked + ")", &module);
    editItem->disabled = !editBlocked.empty();
    menu->addChild(editItem);
    menu->addChild(createItem<ShowMessagesItem>("Show messages", &module));
    menu->addChild(new norvo::ui::MenuSeparator);
    auto* setEditorItem = new SetEditorItem;
    setEditorItem->text = EDITOR_ITEM;
    setEditorItem->rightText = applicationShown(settingsGetEditorPath());
    menu->addChild(setEditorItem);
    auto* setPdEditorItem = new SetPdEditorItem;
    setPdEditorItem->text = PD_EDITOR_ITEM;
    setPdEditorItem->rightText = applicationShown(settingsGetPdEditorPath());
    menu->addChild(setPdEditorItem);
    // The next start of every module's script follows the choice.
    auto* runApartItem = new RunApartItem;
    runApartItem->text = "Run scripts in their own process";
    runApartItem->rightText = settingsGetRunScriptsApart() ? "\u2714" : "";
    menu->addChild(runApartItem);
    auto* sandboxEveryItem = new SandboxEveryItem;
    sandboxEveryItem->text = "Run every script in a sandbox";
    sandboxEveryItem->rightText = settingsGetRunEveryScriptInSandbox() ? "\u2714" : "";
    menu->addChild(sandboxEveryItem);
    if (std::string latency = latencyShown(module); !latency.empty()) {
        auto* label = new norvo::ui::MenuLabel;
        label->text = latency;
        menu->addChild(label);
    }
}

bool ScriptCommands::doesPathExist() {
    // Looked at, not opened: opening a named pipe would wait for a writer.
    struct stat info;
    std::string path = module.pathCopy();
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ScriptCommands::getEditorPath() {
    std::string path = module.pathCopy();
    if (path.empty()) return "";
    if (extensionOf(path) == "pd") return settingsGetPdEditorPath();
    return settingsGetEditorPath();
}

void ScriptCommands::newScriptDialog() {
    std::string path = module.pathCopy();
    std::string extension = path.empty() ? defaultExtension() : extensionOf(path);
    std::string newPath = askSavePath(module, extension);
    if (newPath.empty()) return;
    // Until the new file is written whole the running script goes on: a refused name or a
    // failed write must not lose a script whose only copy is the text that a patch brought.
    std::string newExtension = extensionOf(newPath);
    if (newExtension.empty()) {
        module.setMessage("File extension required");
        return;
    }
    if (scriptEngineFactories.find(newExtension) == scriptEngineFactories.end()) {
        module.setMessage("File extension \"" + norvo::string::printable(newExtension) +
                          "\" not recognized");
        return;
    }
    if (!mayReplace(newPath)) return;
    // Read whole before the target is replaced, so that choosing the template itself (or any
    // file that the template is) never empties it.
    std::string templateText =
        readWholeFile(norvo::asset::plugin(pluginInstance, "examples/template." + newExtension));
    if (!writeScriptFile(module, newPath, templateText)) return;
    settingsNoteScriptFolder(newPath);
    module.setPath(newPath);
    if (getEditorPath().empty()) {
        module.setMessage("Made " + norvo::string::printable(norvo::string::filename(newPath)) +
                          "; to edit it, choose an editor with \"" + editorSettingItem(newPath) +
                          "\" in this menu");
        return;
    }
    editScript();
}

void ScriptCommands::loadScriptDialog() {
    char* chosen = pickbox_file(PICKBOX_OPEN, loadFolder(module).c_str(), nullptr, nullptr);
    if (!chosen) return;
    std::string newPath(chosen);
    std::free(chosen);
    settingsNoteScriptFolder(newPath);
    module.setPath(newPath);
}

void ScriptCommands::saveScriptDialog() {
    // A consistent copy: the watcher's thread may replace the script meanwhile. Without a
    // running script, the text that a patch brought and that was not run is saved instead.
    std::string text = module.scriptCopy();
    bool kept = text.empty();
    if (kept) text = module.pendingScriptCopy();
    if (text.empty()) return;
    std::string extension = extensionOf(module.pathCopy());
    std::string newPath = askSavePath(module, extension);
    if (newPath.empty()) return;
    if (extensionOf(newPath).empty()) newPath += "." + extension;
    if (!mayReplace(newPath)) return;
    if (!writeScriptFile(module, newPath, text)) return;
    settingsNoteScriptFolder(newPath);
    if (kept) {
        // Saving is not consent: the kept text stays unrun until the user loads the file.
        module.setMessage("Saved the script kept in the patch as " +
                          norvo::string::printable(newPath) + " without running it");
        return;
    }
    module.setPath(newPath);
}

void ScriptCommands::editScript() {
    std::string application = getEditorPath();
    std::string path = module.pathCopy();
    if (application.empty() || path.empty()) return;
    std::string why;
    if (openInApplication(application, path, &why) < 0)
        module.setMessage("Could not start " +
                          norvo::string::printable(unquoteApplicationPath(application)) + ": " +
                          why);
}
