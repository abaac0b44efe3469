// Loads arbitrary bytes as the settings file, then saves the settings again and checks that
// the saved file holds exactly the settings that loaded, and loads back to them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jansson.h>

#include <norvo/asset.hpp>
#include <norvo/host/runtime.hpp>

#include "Settings.hpp"

namespace {

// The string member key of objectJ, whole; aborts when it is missing or no string.
std::string savedString(json_t* objectJ, const char* key) {
    json_t* valueJ = json_object_get(objectJ, key);
    if (!json_is_string(valueJ)) std::abort();
    return std::string(json_string_value(valueJ), json_string_length(valueJ));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        std::string error;
        return norvo::host::initUserFolder("/tmp/scriblet-fuzz-settings", error);
    }();
    if (!ready) return 0;
    std::string file = norvo::asset::user("Ostrel-Scriblet.json");
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    settingsResetForTesting();
    settingsLoad();
    const std::string editor = settingsGetEditorPath();
    const std::string pd = settingsGetPdEditorPath();
    settingsSave();
    // The file now holds both settings as they loaded, each a string of its own.
    json_error_t error;
    json_t* savedJ = json_load_file(file.c_str(), 0, &error);
    if (!savedJ) std::abort();
    if (savedString(savedJ, "editorPath") != editor) std::abort();
    if (savedString(savedJ, "pdEditorPath") != pd) std::abort();
    json_decref(savedJ);
    // And the next start loads them back unchanged.
    settingsResetForTesting();
    settingsLoad();
    if (settingsGetEditorPath() != editor || settingsGetPdEditorPath() != pd) std::abort();
    return 0;
}
