// Restores a module from arbitrary bytes parsed as JSON, as a patch or preset would, and saves
// it again: the saved state must hold what the module was given, and load back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include <jansson.h>

#include <norvo/host/runtime.hpp>
#include <norvo/string.hpp>

#include "Scriblet.hpp"
#include "ScriptWatcher.hpp"

namespace {

struct PatchState {
    std::string path;
    std::string script;
    bool operator==(const PatchState& other) const {
        return path == other.path && script == other.script;
    }
};

std::string stringMember(json_t* objectJ, const char* key) {
    json_t* valueJ = json_object_get(objectJ, key);
    if (!json_is_string(valueJ)) return "";
    return std::string(json_string_value(valueJ), json_string_length(valueJ));
}

// The text of a regular file of at most the limit, empty for anything else: only such files
// are scripts.
std::string regularFileText(const std::string& path) {
    struct stat status;
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        size_t(status.st_size) > SCRIPT_FILE_LIMIT_BYTES)
        return "";
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What a module given stateJ must save: its path (a file name ends at a NUL byte) and, where
// an engine runs files of its name, the file's text, or the patch's own text (of at most the
// limit) where the file gives none. Of a name that no engine runs, no text is kept.
PatchState expectedState(json_t* stateJ) {
    PatchState expected;
    expected.path = stringMember(stateJ, "path").c_str();
    if (expected.path.empty()) return expected;
    std::string name = norvo::string::filename(expected.path);
    if (!hasScriptEngine(norvo::string::filenameExtension(name))) return expected;
    expected.script = regularFileText(expected.path);
    if (expected.script.empty()) {
        std::string kept = stringMember(stateJ, "script");
        if (kept.size() <= SCRIPT_FILE_LIMIT_BYTES) expected.script = kept;
    }
    // A text that is not UTF-8 is no JSON string; the saved state then holds no script.
    json_t* textJ = json_stringn(expected.script.data(), expected.script.size());
    if (!textJ) expected.script.clear();
    json_decref(textJ);
    return expected;
}

// A fresh module restored from stateJ, saved again.
PatchState restoredAndSaved(json_t* stateJ) {
    Scriblet module;
    module.dataFromJson(stateJ);
    json_t* savedJ = module.dataToJson();
    PatchState saved{stringMember(savedJ, "path"), stringMember(savedJ, "script")};
    json_decref(savedJ);
    return saved;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        std::string error;
        return norvo::host::initUserFolder("/tmp/scriblet-fuzz-user", error);
    }();
    (void)ready;
    json_error_t error;
    // As the patch loader reads patches: NUL bytes may stand inside strings.
    json_t* rootJ = json_loadb(reinterpret_cast<const char*>(data), size, JSON_ALLOW_NUL, &error);
    if (!rootJ) return 0;
    // Read before the module runs, which may append to a file (the log) that the path names.
    PatchState expected = expectedState(rootJ);
    PatchState saved = restoredAndSaved(rootJ);
    json_decref(rootJ);
    if (!(saved == expected)) std::abort();
    // What was saved loads back to the same state.
    json_t* savedJ = json_object();
    json_object_set_new(savedJ, "path", json_stringn(saved.path.data(), saved.path.size()));
    json_object_set_new(savedJ, "script", json_stringn(saved.script.data(), saved.script.size()));
    bool same = restoredAndSaved(savedJ) == saved;
    json_decref(savedJ);
    if (!same) std::abort();
    return 0;
}
