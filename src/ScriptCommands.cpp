// The module's menu and its script file commands: new, load, reload, save as and edit, and
// the two application choices.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include <norvo/asset.hpp>
#include <norvo/pickbox.h>
#include <norvo/string.hpp>
#include <norvo/ui.hpp>

#include "Launcher.hpp"
#include "Scriblet.hpp"
#include "Settings.hpp"

namespace {

// The text after the last dot of the path's file name; empty when the name has no dot.
std::string extensionOf(const std::string& path) {
    return norvo::string::filenameExtension(norvo::string::filename(path));
}

std::string examplesFolder() {
    return norvo::asset::plugin(pluginInstance, "examples");
}

// The save dialog of both commands: a path owned by the caller, or empty when cancelled.
std::string askSavePath(const std::string& extension) {
    std::string proposed = "Untitled." + extension;
    char* chosen = pickbox_file(PICKBOX_SAVE, examplesFolder().c_str(), proposed.c_str(), nullptr);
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

// Creates or empties the file and writes content; a file that cannot be opened stays as it is.
void writeWholeFile(const std::string& path, const std::string& content, const char* mode) {
    FILE* file = std::fopen(path.c_str(), mode);
    if (!file) return;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

// Whether path may be written: true when nothing is there, else the user's answer, Cancel
// being the default.
bool mayReplace(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return true;
    std::string question = "A file named \"" + norvo::string::filename(path) +
                           "\" already exists in " + norvo::string::directory(path) +
                           ". Replace it?";
    return pickbox_message(PICKBOX_WARNING, PICKBOX_OK_CANCEL, question.c_str()) != 0;
}

template <class TItem> TItem* createItem(const char* text, Scriblet* module) {
    TItem* item = new TItem;
    item->text = text;
    item->rightText = "";
    item->module = module;
    return item;
}

} // namespace

void Scriblet::appendContextMenu(norvo::ui::Menu* menu) {
    struct NewScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override { module->newScriptDialog(); }
    };
    struct LoadScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override { module->loadScriptDialog(); }
    };
    struct ReloadScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override { module->loadPath(); }
    };
    struct SaveScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override { module->saveScriptDialog(); }
    };
    struct EditScriptItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override { module->editScript(); }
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

    menu->addChild(createItem<NewScriptItem>("New script", this));
    menu->addChild(createItem<LoadScriptItem>("Load script", this));
    menu->addChild(createItem<ReloadScriptItem>("Reload script", this));
    menu->addChild(createItem<SaveScriptItem>("Save script as", this));
    auto* editItem = createItem<EditScriptItem>("Edit script", this);
    // Decided once, while the menu is built.
    editItem->disabled = !doesPathExist() || getEditorPath().empty();
    menu->addChild(editItem);
    menu->addChild(new norvo::ui::MenuSeparator);
    auto* setEditorItem = new SetEditorItem;
    setEditorItem->text = "Set text editor application";
    menu->addChild(setEditorItem);
    auto* setPdEditorItem = new SetPdEditorItem;
    setPdEditorItem->text = "Set Pure Data application";
    menu->addChild(setPdEditorItem);
    // The next start of every module's script follows the choice.
    auto* runApartItem = new RunApartItem;
    runApartItem->text = "Run scripts in their own process";
    runApartItem->rightText = settingsGetRunScriptsApart() ? "\u2714" : "";
    menu->addChild(runApartItem);
}

bool Scriblet::doesPathExist() {
    if (path.empty()) return false;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return false;
    std::fclose(file);
    return true;
}

std::string Scriblet::getEditorPath() {
    if (path.empty()) return "";
    if (extensionOf(path) == "pd") return settingsGetPdEditorPath();
    return settingsGetEditorPath();
}

void Scriblet::newScriptDialog() {
    std::string extension = path.empty() ? "js" : extensionOf(path);
    std::string newPath = askSavePath(extension);
    if (newPath.empty()) return;
    // The name is examined while the running script goes on: a refused name must not lose a
    // script whose only copy is the text that a patch brought.
    std::string newExtension = extensionOf(newPath);
    if (newExtension.empty()) {
        setMessage("File extension required");
        return;
    }
    if (scriptEngineFactories.find(newExtension) == scriptEngineFactories.end()) {
        setMessage("File extension \"" + newExtension + "\" not recognized");
        return;
    }
    // Stopped and unwatched before the file is written, which may be the running script's own.
    setPath("");
    // Read whole before the target is opened, so that choosing the template itself (or any
    // file that the template is) never empties it.
    std::string templateText =
        readWholeFile(norvo::asset::plugin(pluginInstance, "examples/template." + newExtension));
    writeWholeFile(newPath, templateText, "wb");
    setPath(newPath);
    editScript();
}

void Scriblet::loadScriptDialog() {
    char* chosen = pickbox_file(PICKBOX_OPEN, examplesFolder().c_str(), nullptr, nullptr);
    if (!chosen) return;
    std::string newPath(chosen);
    std::free(chosen);
    setPath(newPath);
}

void Scriblet::saveScriptDialog() {
    // A consistent copy: the watcher's thread may replace the script meanwhile.
    std::string text = scriptCopy();
    if (text.empty()) return;
    std::string extension = extensionOf(path);
    std::string newPath = askSavePath(extension);
    if (newPath.empty()) return;
    if (extensionOf(newPath).empty()) {
        newPath += "." + extension;
        // The dialog asked about the name as typed; the file written is another one.
        if (!mayReplace(newPath)) return;
    }
    writeWholeFile(newPath, text, "w");
    setPath(newPath);
}

void Scriblet::editScript() {
    std::string application = getEditorPath();
    if (application.empty() || path.empty()) return;
    openInApplication(application, path);
}
