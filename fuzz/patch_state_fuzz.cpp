// Restores a module from arbitrary bytes parsed as JSON, as a patch or preset would, and saves
// it again.
#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include <norvo/host/runtime.hpp>

#include "Scriblet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        std::string error;
        return norvo::host::initUserFolder("/tmp/scriblet-fuzz-user", error);
    }();
    (void)ready;
    json_error_t error;
    json_t* rootJ = json_loadb(reinterpret_cast<const char*>(data), size, 0, &error);
    if (!rootJ) return 0;
    Scriblet module;
    module.dataFromJson(rootJ);
    json_decref(rootJ);
    json_t* savedJ = module.dataToJson();
    json_decref(savedJ);
    return 0;
}
