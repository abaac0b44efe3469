// Loads arbitrary bytes as a patch file into a fresh session of the built plug-in, then
// writes the session's patch text again, as opening and saving a damaged patch would; the
// saved text must load and save again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <norvo/host/runtime.hpp>

#include "patch.hpp"
#include "session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        std::string error;
        return norvo::host::initUserFolder("/tmp/scriblet-fuzz-patch-user", error);
    }();
    if (!ready) return 0;
    static const std::string file = "/tmp/scriblet-fuzz-patch-user/patch.json";
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    norvo::host::Session session;
    std::string error;
    if (!session.loadPlugin(SCRIBLET_PLUGIN_DIR, error)) {
        std::fprintf(stderr, "patch_loader_fuzz: %s\n", error.c_str());
        std::abort();
    }
    std::vector<std::string> skipped;
    if (!norvo::host::loadPatch(session, file, skipped, error)) return 0;
    std::string saved = norvo::host::patchText(session);
    // A patch that loaded always saves again, and what it saved loads and saves the same.
    if (saved.empty()) std::abort();
    static const std::string again = "/tmp/scriblet-fuzz-patch-user/again.json";
    out = std::fopen(again.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(saved.data(), 1, saved.size(), out);
    std::fclose(out);
    norvo::host::Session fresh;
    if (!fresh.loadPlugin(SCRIBLET_PLUGIN_DIR, error)) std::abort();
    if (!norvo::host::loadPatch(fresh, again, skipped, error)) std::abort();
    if (norvo::host::patchText(fresh) != saved) std::abort();
    return 0;
}
