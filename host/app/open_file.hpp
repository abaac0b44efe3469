#pragma once
// Opening what a command is given: a script file or a patch file, told apart by content.
#include <string>
#include <vector>

#include "session.hpp"

namespace norvo::host {

enum class OpenResult { OPENED, USAGE_ERROR, FAILED };

// Main thread. Adds the script's module, or the patch's modules, to the session; skipped
// modules of a patch are reported on stderr. USAGE_ERROR (missing file, unreadable patch) or
// FAILED come with one line in error.
// When opened is given it tells whether the file was a patch.
OpenResult openFile(Session& session, const std::string& path, std::string& error,
                    bool* wasPatch = nullptr);

// Main thread. The same for what a command is given: one patch, or script files (modules 1,
// 2, ... in their order). Several files of which one is a patch are a USAGE_ERROR.
OpenResult openFiles(Session& session, const std::vector<std::string>& paths, std::string& error,
                     bool* wasPatch = nullptr);

} // namespace norvo::host
