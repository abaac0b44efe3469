#include "live_window.hpp"

namespace norvo::host {

bool runLiveWindow(Session& session, LiveWindowSettings& settings, std::string& error) {
    (void)session;
    (void)settings;
    error = "the window is not built yet; use --no-window";
    return false;
}

} // namespace norvo::host
