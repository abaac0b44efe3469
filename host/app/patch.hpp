#pragma once
// Patch files: {"norvoPatch": 1, "row": [{"maker", "kind", "controls", "state", "rowX"}], "cords":
// [{"fromModule", "output", "toModule", "input"}], "heard": M}, a cord's four numbers counted
// from 1 and its modules numbered by their place in "row"; "heard", the module whose
// outputs are heard, may be left out (module 1). A module's "rowX" is its panel's place in the
// window's row (its left edge in pixels), left out for a module that has none.
#include <string>
#include <vector>

#include <jansson.h>

#include "cli.hpp"
#include "session.hpp"

namespace norvo::host {

constexpr int PATCH_VERSION = 1;

enum class FileKind { SCRIPT, PATCH, BROKEN_PATCH };

// Main thread. A JSON object with "row" is a patch; a file named *.json that is not one is
// a broken patch (detail says why); anything else is a script.
FileKind classifyFile(const std::string& path, std::string& detail);

// The most modules of a patch that are made: each may run a script, with its own engine (and
// process), so the rest of a longer patch is skipped rather than let it take the machine's
// memory. The environment variable sets another limit (1 to 1000000).
const size_t DEFAULT_MOST_PATCH_MODULES = 512;
const char* const MOST_MODULES_VARIABLE = "NORVO_MOST_MODULES";
// Any thread. The limit in force.
size_t mostPatchModules();
// The largest patch file that is read: sixteen of the largest scripts that a module keeps, and
// far below what would take the machine's memory as it is parsed.
const unsigned long long MOST_PATCH_FILE_BYTES = 256ull << 20;

// Main thread. Adds the modules of the patch at path to the session, and its cords as the
// session's cables: parameters first, then
// the module's data, whose relative "path" is taken from the patch's folder (and handed over
// absolute). Modules of a model the plug-in does not have are skipped, one line each
// in skipped. The session keeps the patch, so that saving writes back the skipped modules
// and the members this host does not know; so are the modules past mostPatchModules(), in
// one line, and so is a cord to a module that was not made. False with error when the file
// cannot be read or is not a patch, or when a cord is bad (not four numbers from 1, a module
// or jack that does not exist, an input given two): error then names the cord, and no module
// of the patch is left in the session.
bool loadPatch(Session& session, const std::string& path, std::vector<std::string>& skipped,
               std::string& error);

// Main thread. The session's patch as JSON, with what the opened patch held that this host
// did not load kept in its place; a new value owned by the caller.
json_t* patchToJson(Session& session);

// Main thread. The patch text as written to files.
std::string patchText(Session& session);

// Main thread. The script file of each module of the session that names one ("the script of
// module N"), for the commands' checks that an output does not overwrite one.
std::vector<cli::NamedFile> scriptFiles(Session& session);

// Main thread. Writes the session's patch to path atomically; false with error on failure,
// and when path is a module's script file.
bool savePatch(Session& session, const std::string& path, std::string& error);

} // namespace norvo::host
