#pragma once
// The live instrument's window: the patch's panels side by side at their real size in a row
// that scrolls, with the cables over them, driven by mouse and keyboard. Modules are added
// (right-click on empty space), moved (dragged by a panel's edge), removed (Delete, or the
// panel's menu) and patched (drag from jack to jack) while the rack plays.
#include <cstdint>
#include <functional>
#include <string>

#include "rack.hpp"
#include "session.hpp"

namespace norvo::host {

struct LiveWindowSettings {
    // Where Ctrl+S saves; asked for (and remembered) when empty.
    std::string patchPath;
    // Checked every frame; the window closes when it returns true.
    std::function<bool()> stopRequested;
    // Called every frame after the panels have stepped.
    std::function<void()> everyFrame;
    // The underruns counted so far, shown in the window's title.
    std::function<int64_t()> underruns;
    // The rack that plays the session's modules (not owned): given every change of modules
    // and cables. Null: the changes stay in the session.
    Rack* rack = nullptr;
};

// Main thread. Opens the window on the session's panels and runs its frames until it is
// closed or stopRequested; false with error when no window can be opened.
bool runLiveWindow(Session& session, LiveWindowSettings& settings, std::string& error);

} // namespace norvo::host
