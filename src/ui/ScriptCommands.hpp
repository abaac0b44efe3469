#pragma once
// The module's menu and its script file commands (new, load, reload, save as, edit) and the
// application choices, on the user-interface thread. The commands act on the module through
// its public interface; they hold nothing of their own but the module.
#include <string>

#include <norvo/ui/menu.hpp>

#include "Scriblet.hpp"

class ScriptCommands {
public:
    // User-interface thread. The commands of module, which outlives them.
    explicit ScriptCommands(Scriblet& module) : module(module) {}

    // User-interface thread. Appends the module's commands to menu, which owns the items; each
    // item acts on the module when chosen.
    void appendContextMenu(norvo::ui::Menu* menu);
    // User-interface thread. Whether the script file is a regular file (looked at, not opened).
    bool doesPathExist();
    // User-interface thread. The application setting that edits the script file ("pd" files
    // have their own); empty without a file or a setting.
    std::string getEditorPath();
    // User-interface thread. The dialogs: each blocks until the user has answered, and a
    // failure is said in the module's message.
    void newScriptDialog();
    void loadScriptDialog();
    void saveScriptDialog();
    // User-interface thread. Opens the script file in its editor.
    void editScript();

private:
    Scriblet& module;
};
