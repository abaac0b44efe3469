#pragma once
// The environment for programs that the host or a plug-in starts (an editor, a launcher).
#include <string>
#include <vector>

namespace norvo::host {

// User-interface thread. The process's environment as "NAME=VALUE" entries, less the variables
// that the dialogs set for themselves on a machine without a session bus: a bus address that
// reaches nothing would keep a program from finding or starting a bus of its own. Owned by the
// caller.
std::vector<std::string> environmentForPrograms();

} // namespace norvo::host
