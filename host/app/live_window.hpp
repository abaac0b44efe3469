#pragma once
// The live instrument's window: the panel at its real size, driven by mouse and keyboard.
#include <cstdint>
#include <functional>
#include <string>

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
};

// Main thread. Opens the window on the session's first panel and runs its frames until it
// is closed or stopRequested; false with error when no window can be opened.
bool runLiveWindow(Session& session, LiveWindowSettings& settings, std::string& error);

} // namespace norvo::host
