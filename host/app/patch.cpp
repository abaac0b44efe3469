#include "patch.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <norvo/atomic_file.hpp>
#include <norvo/logger.hpp>
#include <norvo/string.hpp>

#include "cli.hpp"
#include "host_modules.hpp"

namespace norvo::host {
namespace {

struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// A patch from someone else may be any file of any size: what is not a regular file, or is
// larger than any patch this host would write, is refused before it is read.
bool patchFileReadable(const std::string& path, std::string& error) {
    unsigned long long bytes = 0;
    if (!cli::readableFile(path, error, &bytes)) return false;
    if (bytes > MOST_PATCH_FILE_BYTES) {
        error = norvo::string::f("%.1f MB, over the %llu MB that a patch may hold",
                                 double(bytes) / double(1 << 20), MOST_PATCH_FILE_BYTES >> 20);
        return false;
    }
    return true;
}

JsonPtr readJson(const std::string& path, std::string& error) {
    if (!patchFileReadable(path, error)) return nullptr;
    json_error_t problem;
    // A script may hold NUL bytes, which the patch keeps as \u0000.
    JsonPtr root(json_load_file(path.c_str(), JSON_ALLOW_NUL, &problem));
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

void restoreParams(engine::Module* module, json_t* controlsJ) {
    if (!json_is_array(controlsJ)) return;
    size_t count = std::min(json_array_size(controlsJ), module->params.size());
    for (size_t i = 0; i < count; ++i) {
        json_t* valueJ = json_array_get(controlsJ, i);
        // The raw value, unclamped: a script may have moved a knob past its range.
        if (json_is_number(valueJ)) module->params[i].setValue(float(json_number_value(valueJ)));
    }
}

// The members of a patch and of its modules that this host writes itself; any other member
// of an opened patch is written back as it was.
const char* const ROOT_MEMBERS[] = {"norvoPatch", "row", "cords", "heard"};
const char* const MODULE_MEMBERS[] = {"maker", "kind", "controls", "state", "rowX"};
const char* const CORD_MEMBERS[] = {"fromModule", "output", "toModule", "input"};

template <size_t N> bool isOwnMember(const char* const (&own)[N], const char* key) {
    return std::any_of(own, own + N,
                       [key](const char* name) { return std::strcmp(name, key) == 0; });
}

// fresh (consumed) with the other members of kept put back in their places: kept's order
// first, then fresh's members that kept did not have.
template <size_t N>
json_t* withKeptMembers(json_t* kept, json_t* fresh, const char* const (&own)[N]) {
    if (!json_is_object(kept)) return fresh;
    json_t* merged = json_object();
    const char* key;
    json_t* value;
    json_object_foreach(kept, key, value) {
        if (!isOwnMember(own, key))
            json_object_set(merged, key, value);
        else if (json_t* ownValue = json_object_get(fresh, key))
            json_object_set(merged, key, ownValue);
    }
    json_object_foreach(fresh, key, value) {
        if (!json_object_get(merged, key)) json_object_set(merged, key, value);
    }
    json_decref(fresh);
    return merged;
}

// The loaded module's own members in the kept patch are written anew from the module: their
// old values need not stay in memory. Null keeps each member's place.
void releaseLoadedMembers(json_t* moduleJ) {
    for (const char* key : MODULE_MEMBERS)
        if (json_object_get(moduleJ, key)) json_object_set_new(moduleJ, key, json_null());
}

json_t* moduleToJson(const ModuleSlot& slot) {
    engine::Module* module = slot.module;
    json_t* moduleJ = json_object();
    plugin::Model* model = module->model;
    std::string pluginSlug = model && model->plugin ? model->plugin->slug : "";
    json_object_set_new(moduleJ, "maker", json_string(pluginSlug.c_str()));
    json_object_set_new(moduleJ, "kind", json_string(model ? model->slug.c_str() : ""));
    json_t* controlsJ = json_array();
    for (size_t i = 0; i < module->params.size(); ++i)
        json_array_append_new(controlsJ, floatJson(savedValue(module, i)));
    json_object_set_new(moduleJ, "controls", controlsJ);
    if (json_t* stateJ = module->dataToJson()) json_object_set_new(moduleJ, "state", stateJ);
    // Whole pixels: a place in the row needs no finer step.
    if (slot.rowX >= 0.f)
        json_object_set_new(moduleJ, "rowX", json_integer(json_int_t(std::lround(slot.rowX))));
    return moduleJ;
}

// The opened patch's module entries, each replaced by its loaded module where there is one,
// then the modules added since.
json_t* modulesToJson(Session& session, json_t* keptModules) {
    std::vector<ModuleSlot*> loaded(json_array_size(keptModules), nullptr);
    for (ModuleSlot& slot : session.modules())
        if (slot.patchIndex >= 0 && size_t(slot.patchIndex) < loaded.size())
            loaded[size_t(slot.patchIndex)] = &slot;
    json_t* modulesJ = json_array();
    for (size_t i = 0; i < loaded.size(); ++i) {
        json_t* keptJ = json_array_get(keptModules, i);
        if (!loaded[i]) {
            json_array_append(modulesJ, keptJ);
            continue;
        }
        json_array_append_new(modulesJ,
                              withKeptMembers(keptJ, moduleToJson(*loaded[i]), MODULE_MEMBERS));
    }
    for (ModuleSlot& slot : session.modules())
        if (slot.patchIndex < 0 || size_t(slot.patchIndex) >= loaded.size())
            json_array_append_new(modulesJ, moduleToJson(slot));
    return modulesJ;
}

// The script file that each module of the patch's modules names ("the script of module N").
std::vector<cli::NamedFile> scriptFilesOf(json_t* modulesJ) {
    std::vector<cli::NamedFile> files;
    size_t index;
    json_t* moduleJ;
    json_array_foreach(modulesJ, index, moduleJ) {
        json_t* scriptJ = json_object_get(json_object_get(moduleJ, "state"), "path");
        if (!json_is_string(scriptJ) || !*json_string_value(scriptJ)) continue;
        files.push_back(
            {"the script of module " + std::to_string(index + 1), json_string_value(scriptJ)});
    }
    return files;
}

// A module's data as the module is given it: a relative "path" (a patch written by hand, or
// moved with its scripts) names a file beside the patch, not in the folder the host was started
// in, so it is handed over made absolute from the patch's own folder. The module saves it so,
// which keeps the autosave, written elsewhere, pointing at the same file. A new value owned by
// the caller, or stateJ itself with a reference added when there is nothing to resolve.
json_t* dataForModule(json_t* stateJ, const std::string& patchPath) {
    json_t* pathJ = json_object_get(stateJ, "path");
    const char* scriptPath = json_string_value(pathJ);
    if (!scriptPath || !*scriptPath || scriptPath[0] == '/') return json_incref(stateJ);
    std::string relative(scriptPath, json_string_length(pathJ));
    while (relative.compare(0, 2, "./") == 0)
        relative.erase(0, relative.find_first_not_of('/', 2));
    // The folder as the system resolves it (the patch was just read from it), so that a patch
    // named through ".." gives a plain path.
    std::string folder;
    if (char* resolved = ::realpath(norvo::string::directory(patchPath).c_str(), nullptr)) {
        folder = resolved;
        std::free(resolved);
    } else {
        folder = absolutePath(norvo::string::directory(patchPath));
    }
    json_t* resolvedJ = json_copy(stateJ);
    if (!resolvedJ) return json_incref(stateJ);
    std::string scriptFile = folder == "/" ? "/" + relative : folder + "/" + relative;
    json_object_set_new(resolvedJ, "path", json_stringn(scriptFile.data(), scriptFile.size()));
    return resolvedJ;
}

std::string encodedPatch(json_t* rootJ) {
    // Nine significant digits bring every float back exactly.
    char* text = json_dumps(rootJ, JSON_INDENT(2) | JSON_REAL_PRECISION(9));
    std::string out = text ? std::string(text) + "\n" : std::string();
    std::free(text);
    return out;
}

// A whole number from 1 in member key of objectJ, or 0 when it is not one.
size_t wholeNumber(json_t* objectJ, const char* key) {
    json_t* numberJ = json_object_get(objectJ, key);
    if (!json_is_integer(numberJ)) return 0;
    json_int_t n = json_integer_value(numberJ);
    return n >= 1 && n <= 1000000000 ? size_t(n) : 0;
}

// The "cords" of a patch read into cables, before any module is made: each one of four whole
// numbers, between modules that the patch holds, and no input given two. False with error
// naming the cord.
bool readCords(json_t* rootJ, const std::string& path, std::vector<Cable>& cables,
               std::string& error) {
    json_t* cordsJ = json_object_get(rootJ, "cords");
    if (!cordsJ) return true;
    const std::string patch = norvo::string::printable(path);
    if (!json_is_array(cordsJ)) {
        error = patch + ": \"cords\" is not a list";
        return false;
    }
    const size_t modules = json_array_size(json_object_get(rootJ, "row"));
    size_t index;
    json_t* cordJ;
    json_array_foreach(cordsJ, index, cordJ) {
        const std::string cord = patch + ": cord " + std::to_string(index + 1) + " of \"cords\"";
        Cable c;
        c.fromModule = wholeNumber(cordJ, "fromModule");
        c.output = int(std::min<size_t>(wholeNumber(cordJ, "output"), 1000000));
        c.toModule = wholeNumber(cordJ, "toModule");
        c.input = int(std::min<size_t>(wholeNumber(cordJ, "input"), 1000000));
        if (!json_is_object(cordJ) || !c.fromModule || !c.output || !c.toModule || !c.input) {
            error = cord + " needs \"fromModule\", \"output\", \"toModule\" and \"input\", "
                           "each a whole number from 1";
            return false;
        }
        for (size_t number : {c.fromModule, c.toModule}) {
            if (number <= modules) continue;
            error = cord + " (" + cableText(c) + "): there is no module " + std::to_string(number) +
                    " (the patch holds " + std::to_string(modules) +
                    (modules == 1 ? " module)" : " modules)");
            return false;
        }
        for (size_t earlier = 0; earlier < cables.size(); ++earlier) {
            if (cables[earlier].toModule != c.toModule || cables[earlier].input != c.input)
                continue;
            error = cord + " (" + cableText(c) + "): input " + std::to_string(c.input) +
                    " of module " + std::to_string(c.toModule) + " already takes cord " +
                    std::to_string(earlier + 1) + ": an input takes one cable";
            return false;
        }
        cables.push_back(c);
    }
    return true;
}

json_t* cordsToJson(Session& session, json_t* keptCords) {
    json_t* cordsJ = json_array();
    for (const Session::PatchCable& c : session.cables()) {
        json_t* cordJ = json_object();
        json_object_set_new(cordJ, "fromModule", json_integer(json_int_t(c.cable.fromModule)));
        json_object_set_new(cordJ, "output", json_integer(c.cable.output));
        json_object_set_new(cordJ, "toModule", json_integer(json_int_t(c.cable.toModule)));
        json_object_set_new(cordJ, "input", json_integer(c.cable.input));
        json_t* keptJ =
            c.patchIndex >= 0 ? json_array_get(keptCords, size_t(c.patchIndex)) : nullptr;
        json_array_append_new(cordsJ, withKeptMembers(keptJ, cordJ, CORD_MEMBERS));
    }
    return cordsJ;
}

} // namespace

std::vector<cli::NamedFile> scriptFiles(Session& session) {
    JsonPtr rootJ(patchToJson(session));
    return scriptFilesOf(json_object_get(rootJ.get(), "row"));
}

FileKind classifyFile(const std::string& path, std::string& detail) {
    JsonPtr root = readJson(path, detail);
    if (root && json_is_object(root.get()) && json_object_get(root.get(), "row"))
        return FileKind::PATCH;
    if (norvo::string::filenameExtension(norvo::string::filename(path)) != "json")
        return FileKind::SCRIPT;
    if (root) detail = "no \"row\" member";
    return FileKind::BROKEN_PATCH;
}

size_t mostPatchModules() {
    const char* given = std::getenv(MOST_MODULES_VARIABLE);
    if (!given || !*given) return DEFAULT_MOST_PATCH_MODULES;
    char* end = nullptr;
    errno = 0;
    unsigned long long most = std::strtoull(given, &end, 10);
    // A value that is not a count keeps the default, as an unset one does.
    if (errno != 0 || *end != '\0' || most == 0 || most > 1000000 || given[0] == '-')
        return DEFAULT_MOST_PATCH_MODULES;
    return size_t(most);
}

bool loadPatch(Session& session, const std::string& path, std::vector<std::string>& skipped,
               std::string& error) {
    std::string detail;
    JsonPtr root = readJson(path, detail);
    json_t* modulesJ = root ? json_object_get(root.get(), "row") : nullptr;
    if (!json_is_array(modulesJ)) {
        error = norvo::string::printable(path) + " is not a readable patch (" +
                (root ? std::string("\"row\" is not a list") : detail) + ")";
        return false;
    }
    std::vector<Cable> cords;
    if (!readCords(root.get(), path, cords, error)) return false;
    size_t heard = 0;
    if (json_object_get(root.get(), "heard")) {
        heard = wholeNumber(root.get(), "heard");
        if (!heard || heard > json_array_size(modulesJ)) {
            error = norvo::string::printable(path) +
                    ": \"heard\" is not the number of one of its modules (from 1 to " +
                    std::to_string(json_array_size(modulesJ)) + ")";
            return false;
        }
    }
    // Indices point into the patch kept from now on.
    for (ModuleSlot& slot : session.modules())
        slot.patchIndex = -1;
    const size_t modulesBefore = session.modules().size();
    size_t index;
    json_t* moduleJ;
    // A patch may come from anyone: its length is not trusted to fit in this machine. The
    // modules past the limit are kept for the patch saved again, but not made.
    const size_t most = mostPatchModules();
    json_array_foreach(modulesJ, index, moduleJ) {
        if (index == most) {
            skipped.push_back(norvo::string::f(
                "modules %zu to %zu skipped: a patch plays at most %zu modules (%s)", index + 1,
                json_array_size(modulesJ), most, MOST_MODULES_VARIABLE));
            break;
        }
        json_t* kindJ = json_object_get(moduleJ, "kind");
        json_t* makerJ = json_object_get(moduleJ, "maker");
        std::string model = json_is_string(kindJ) ? json_string_value(kindJ) : "";
        const bool hostModel =
            json_is_string(makerJ) && std::strcmp(json_string_value(makerJ), HOST_PLUGIN_SLUG) == 0;
        bool otherPlugin = !hostModel && json_is_string(makerJ) && session.plugin() &&
                           session.plugin()->slug != json_string_value(makerJ);
        std::string problem;
        ModuleSlot* slot = nullptr;
        if (hostModel)
            slot = session.addModule(HOST_PLUGIN_SLUG, model, problem);
        else if (!otherPlugin)
            slot = session.addModule(model, problem);
        if (otherPlugin || hostModel) model = std::string(json_string_value(makerJ)) + "/" + model;
        if (!slot) {
            skipped.push_back("module " + std::to_string(index + 1) +
                              ": unknown kind of module \"" + model + "\", skipped");
            continue;
        }
        slot->patchIndex = long(index);
        // A place that is not a number in the row's range is no place: the window finds one.
        json_t* rowJ = json_object_get(moduleJ, "rowX");
        if (json_is_number(rowJ) && json_number_value(rowJ) >= 0 && json_number_value(rowJ) <= 1e7)
            slot->rowX = float(json_number_value(rowJ));
        restoreParams(slot->module, json_object_get(moduleJ, "controls"));
        session.setUpModule(*slot);
        if (json_t* stateJ = json_object_get(moduleJ, "state")) {
            json_t* givenJ = dataForModule(stateJ, path);
            slot->module->dataFromJson(givenJ);
            json_decref(givenJ);
        }
        releaseLoadedMembers(moduleJ);
    }
    // The modules' jacks are known now. A cord to a module that was not made stays in the
    // patch, for the patch saved again, but does not play.
    std::vector<engine::Module*> numbered(json_array_size(modulesJ), nullptr);
    for (size_t i = modulesBefore; i < session.modules().size(); ++i) {
        ModuleSlot& slot = session.modules()[i];
        numbered[size_t(slot.patchIndex)] = slot.module;
    }
    std::vector<Cable> playable;
    std::vector<size_t> cordOf;
    for (size_t i = 0; i < cords.size(); ++i) {
        const Cable& c = cords[i];
        if (numbered[c.fromModule - 1] && numbered[c.toModule - 1]) {
            playable.push_back(c);
            cordOf.push_back(i);
            continue;
        }
        size_t missing = numbered[c.fromModule - 1] ? c.toModule : c.fromModule;
        skipped.push_back("cord " + std::to_string(i + 1) + " (" + cableText(c) +
                          ") does not play: module " + std::to_string(missing) + " was not made");
    }
    size_t bad = 0;
    std::string problem;
    if (!checkCables(playable, numbered, bad, problem)) {
        error = norvo::string::printable(path) + ": cord " + std::to_string(cordOf[bad] + 1) +
                " of \"cords\" (" + cableText(playable[bad]) + "): " + problem;
        session.removeModulesFrom(modulesBefore);
        return false;
    }
    session.heardModule = heard;
    session.cables().clear();
    for (size_t i = 0; i < cords.size(); ++i)
        session.cables().push_back({cords[i], long(i)});
    session.keepOpenedPatch(root.release());
    return true;
}

// A module always writes its script's text beside its path, except a text that is not UTF-8,
// which JSON cannot hold: without its file, such a patch cannot bring the script back, which
// its user should hear of when saving rather than find out later. An entry of the opened patch
// that no module was made of (past the most modules) is written as it was: nothing to say.
static void reportScriptsNotKept(json_t* modulesJ, json_t* openedModulesJ) {
    size_t index;
    json_t* moduleJ;
    json_array_foreach(modulesJ, index, moduleJ) {
        if (moduleJ == json_array_get(openedModulesJ, index)) continue;
        json_t* stateJ = json_object_get(moduleJ, "state");
        const char* path = json_string_value(json_object_get(stateJ, "path"));
        if (!path || !*path || json_object_get(stateJ, "script")) continue;
        std::string text = "script " + norvo::string::printable(path) +
                           " is not UTF-8 text: the patch keeps its path but not its text";
        NORVO_LOG(logger::WARN_LEVEL, "%s", text.c_str());
    }
}

json_t* patchToJson(Session& session) {
    json_t* keptJ = session.openedPatch();
    json_t* rootJ = json_object();
    json_object_set_new(rootJ, "norvoPatch", json_integer(PATCH_VERSION));
    json_object_set_new(rootJ, "row", modulesToJson(session, json_object_get(keptJ, "row")));
    // A patch without cables is written as before there were any.
    json_t* keptCords = json_object_get(keptJ, "cords");
    if (!session.cables().empty() || keptCords)
        json_object_set_new(rootJ, "cords", cordsToJson(session, keptCords));
    if (session.heardModule > 0)
        json_object_set_new(rootJ, "heard", json_integer(json_int_t(session.heardModule)));
    return withKeptMembers(keptJ, rootJ, ROOT_MEMBERS);
}

std::string patchText(Session& session) {
    JsonPtr rootJ(patchToJson(session));
    return encodedPatch(rootJ.get());
}

bool savePatch(Session& session, const std::string& path, std::string& error) {
    JsonPtr rootJ(patchToJson(session));
    // A patch saved over a script would leave the module nothing to play.
    for (const cli::NamedFile& script : scriptFilesOf(json_object_get(rootJ.get(), "row"))) {
        if (!cli::sameFile(path, script.path)) continue;
        error =
            "cannot save the patch as " + norvo::string::printable(path) + ": it is " + script.role;
        return false;
    }
    std::string text = encodedPatch(rootJ.get());
    if (text.empty()) {
        error = "cannot encode the patch for " + norvo::string::printable(path);
        return false;
    }
    if (!writeFileAtomically(path, text, error)) return false;
    reportScriptsNotKept(json_object_get(rootJ.get(), "row"),
                         json_object_get(session.openedPatch(), "row"));
    return true;
}

} // namespace norvo::host
