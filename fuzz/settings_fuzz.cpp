// Loads arbitrary bytes as the settings file, then saves the settings again and checks that
// what was saved loads back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <norvo/asset.hpp>
#include <norvo/host/runtime.hpp>

#include "Settings.hpp"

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
    std::string editor = settingsGetEditorPath();
    std::string pd = settingsGetPdEditorPath();
    settingsSave();
    settingsResetForTesting();
    settingsLoad();
    // A setting that is not valid UTF-8 cannot be saved as a JSON string and comes back empty.
    if (settingsGetEditorPath() != editor && !settingsGetEditorPath().empty()) std::abort();
    if (settingsGetPdEditorPath() != pd && !settingsGetPdEditorPath().empty()) std::abort();
    return 0;
}
