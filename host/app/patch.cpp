#include "patch.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <norvo/string.hpp>

#include "atomic_file.hpp"

namespace norvo::host {
namespace {

struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

JsonPtr readJson(const std::string& path, std::string& error) {
    json_error_t problem;
    JsonPtr root(json_load_file(path.c_str(), 0, &problem));
    if (!root) error = norvo::string::f("line %d: %s", problem.line, problem.text);
    return root;
}

// The float's shortest decimal form read back as a double, so that the file shows 0.3 and
// not 0.300000011920929.
json_t* floatJson(float value) {
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    *end = 0;
    return json_real(std::strtod(text, nullptr));
}

// JSON has no NaN or infinity, and a value left out would move every later one up a place:
// such a value is saved as the parameter's default.
float savedValue(engine::Module* module, size_t index) {
    float value = module->params[index].getValue();
    if (std::isfinite(value)) return value;
    bool configured = index < module->paramQuantities.size() && module->paramQuantities[index];
    return configured ? module->paramQuantities[index]->defaultValue : 0.f;
}

void restoreParams(engine::Module* module, json_t* paramsJ) {
    if (!json_is_array(paramsJ)) return;
    size_t count = std::min(json_array_size(paramsJ), module->params.size());
    for (size_t i = 0; i < count; ++i) {
        json_t* valueJ = json_array_get(paramsJ, i);
        // The raw value, unclamped: a script may have moved a knob past its range.
        if (json_is_number(valueJ)) module->params[i].setValue(float(json_number_value(valueJ)));
    }
}

} // namespace

FileKind classifyFile(const std::string& path, std::string& detail) {
    JsonPtr root = readJson(path, detail);
    if (root && json_is_object(root.get()) && json_object_get(root.get(), "modules"))
        return FileKind::PATCH;
    if (norvo::string::filenameExtension(norvo::string::filename(path)) != "json")
        return FileKind::SCRIPT;
    if (root) detail = "no \"modules\" member";
    return FileKind::BROKEN_PATCH;
}

bool loadPatch(Session& session, const std::string& path, std::vector<std::string>& skipped,
               std::string& error) {
    std::string detail;
    JsonPtr root = readJson(path, detail);
    json_t* modulesJ = root ? json_object_get(root.get(), "modules") : nullptr;
    if (!json_is_array(modulesJ)) {
        error = path + " is not a readable patch (" +
                (root ? std::string("\"modules\" is not a list") : detail) + ")";
        return false;
    }
    size_t index;
    json_t* moduleJ;
    json_array_foreach(modulesJ, index, moduleJ) {
        json_t* modelJ = json_object_get(moduleJ, "model");
        json_t* pluginJ = json_object_get(moduleJ, "plugin");
        std::string model = json_is_string(modelJ) ? json_string_value(modelJ) : "";
        bool otherPlugin = json_is_string(pluginJ) && session.plugin() &&
                           session.plugin()->slug != json_string_value(pluginJ);
        if (otherPlugin) model = std::string(json_string_value(pluginJ)) + "/" + model;
        std::string problem;
        ModuleSlot* slot = otherPlugin ? nullptr : session.addModule(model, problem);
        if (!slot) {
            skipped.push_back("module " + std::to_string(index + 1) + ": unknown model \"" + model +
                              "\", skipped");
            continue;
        }
        restoreParams(slot->module, json_object_get(moduleJ, "params"));
        json_t* dataJ = json_object_get(moduleJ, "data");
        if (dataJ) slot->module->dataFromJson(dataJ);
    }
    return true;
}

json_t* patchToJson(Session& session) {
    json_t* rootJ = json_object();
    json_object_set_new(rootJ, "version", json_integer(PATCH_VERSION));
    json_t* modulesJ = json_array();
    for (ModuleSlot& slot : session.modules()) {
        engine::Module* module = slot.module;
        json_t* moduleJ = json_object();
        plugin::Model* model = module->model;
        std::string pluginSlug = model && model->plugin ? model->plugin->slug : "";
        json_object_set_new(moduleJ, "plugin", json_string(pluginSlug.c_str()));
        json_object_set_new(moduleJ, "model", json_string(model ? model->slug.c_str() : ""));
        json_t* paramsJ = json_array();
        for (size_t i = 0; i < module->params.size(); ++i)
            json_array_append_new(paramsJ, floatJson(savedValue(module, i)));
        json_object_set_new(moduleJ, "params", paramsJ);
        if (json_t* dataJ = module->dataToJson()) json_object_set_new(moduleJ, "data", dataJ);
        json_array_append_new(modulesJ, moduleJ);
    }
    json_object_set_new(rootJ, "modules", modulesJ);
    return rootJ;
}

std::string patchText(Session& session) {
    JsonPtr rootJ(patchToJson(session));
    // Nine significant digits bring every float back exactly.
    char* text = json_dumps(rootJ.get(), JSON_INDENT(2) | JSON_REAL_PRECISION(9));
    std::string out = text ? std::string(text) + "\n" : std::string();
    std::free(text);
    return out;
}

bool savePatch(Session& session, const std::string& path, std::string& error) {
    std::string text = patchText(session);
    if (text.empty()) {
        error = "cannot encode the patch for " + path;
        return false;
    }
    return writeFileAtomically(path, text, error);
}

} // namespace norvo::host
