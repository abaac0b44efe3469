#pragma once
// The module's script menu and the host's message dialog are built in parallel with the panel.
// Until both are part of every build these weak references let the plug-in link without them:
// the menu then has no module entries and the consent prompt answers Cancel. Once they have
// landed, calls go straight to them and this header can go.
#include <norvo/pickbox.h>
#include <norvo/ui.hpp>

#include "Scriblet.hpp"

extern "C" int pickbox_message(int level, int buttons, const char* message) __attribute__((weak));

// Scriblet::appendContextMenu under its linker name, called with the module as `this`.
extern "C" void scribletAppendContextMenuIfBuilt(Scriblet* module, norvo::ui::Menu* menu) __asm__(
    "_ZN8Scriblet17appendContextMenuEPN5norvo2ui4MenuE") __attribute__((weak));

// User-interface thread. The module's entries, when the script commands are built.
inline void appendModuleMenu(Scriblet* module, norvo::ui::Menu* menu) {
    if (scribletAppendContextMenuIfBuilt) scribletAppendContextMenuIfBuilt(module, menu);
}

// User-interface thread. The user's answer to a message, Cancel while no dialog is built.
inline int askUser(int level, int buttons, const char* message) {
    return pickbox_message ? pickbox_message(level, buttons, message) : 0;
}
