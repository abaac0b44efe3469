// The settings, their file and the application dialog.
#include "Settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include <norvo/asset.hpp>
#include <norvo/atomic_file.hpp>
#include <norvo/logger.hpp>
#include <norvo/string.hpp>
#include <norvo/ui/pickbox.h>

#include "HelperProcess.hpp"
#include "IsolatedEngine.hpp"

namespace {

std::string settingsEditorPath;
std::string settingsPdEditorPath;
bool settingsRunApart = SCRIPTS_RUN_APART_BY_DEFAULT;
const char* const RUN_APART_KEY = "runScriptsInOwnProcess";
// Off by default: a user's own files keep full access, and only a patch's scripts are confined.
bool settingsConfineEvery = false;
const char* const CONFINE_EVERY_KEY = "runEveryScriptInSandbox";
// The most scripts in processes of their own at once; 0 for four a core.
std::string settingsLastScriptFolder;
const char* const LAST_FOLDER_KEY = "lastScriptFolder";

int settingsMostProcesses = 0;
const char* const MOST_PROCESSES_KEY = "mostScriptProcesses";

const char* const SOURCE_NAME = "src/Settings.cpp";
const char* const SETTINGS_FILENAME = "Ostrel-Scriblet.json";
// Two-space indentation, nine digits for reals, keys in insertion order.
const size_t SETTINGS_DUMP_FLAGS = JSON_INDENT(2) | JSON_REAL_PRECISION(9);

void applyStringMember(json_t* rootJ, const char* key, std::string& setting) {
    json_t* valueJ = json_object_get(rootJ, key);
    // A member of another type is not a setting; the current value stays.
    if (valueJ && json_is_string(valueJ))
        setting.assign(json_string_value(valueJ), json_string_length(valueJ));
}

// Writes rootJ over the file at path through the host's atomic save, which follows a symbolic
// link and keeps the file's permissions; a failed write leaves the file that was there.
void replaceFileWithJson(const std::string& path, json_t* rootJ) {
    char* dumped = json_dumps(rootJ, SETTINGS_DUMP_FLAGS);
    if (!dumped) {
        norvo::logger::log(norvo::logger::WARN_LEVEL, SOURCE_NAME, __LINE__,
                           "Settings not saved: they cannot be written as JSON");
        return;
    }
    std::string text(dumped);
    std::free(dumped);
    std::string error;
    if (!norvo::host::writeFileAtomically(path, text, error))
        norvo::logger::log(norvo::logger::WARN_LEVEL, SOURCE_NAME, __LINE__,
                           "Settings not saved: %s", error.c_str());
}

// The folder of the application that setting names, when that folder is there; else empty.
std::string folderOfSetting(const std::string& setting) {
    std::string application = setting;
    if (application.size() >= 2 && application.front() == '"' && application.back() == '"')
        application = application.substr(1, application.size() - 2);
    size_t slash = application.rfind('/');
    if (slash == std::string::npos) return "";
    std::string folder = application.substr(0, slash + 1);
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "";
    return folder;
}

// Asks for an application and stores it in setting; saves only when one was chosen.
void chooseApplicationInto(std::string& setting, const char* title) {
    std::string application = getApplicationPathDialog(title, folderOfSetting(setting));
    if (application.empty()) return;
    setting = application;
    settingsSave();
}

} // namespace

json_t* settingsToJson() {
    json_t* rootJ = json_object();
    // A text that is not UTF-8 is refused by jansson; that member is then left out.
    json_object_set_new(rootJ, "editorPath", json_string(settingsEditorPath.c_str()));
    json_object_set_new(rootJ, "pdEditorPath", json_string(settingsPdEditorPath.c_str()));
    // Files that never chose keep their two members.
    if (settingsRunApart != SCRIPTS_RUN_APART_BY_DEFAULT)
        json_object_set_new(rootJ, RUN_APART_KEY, json_boolean(settingsRunApart));
    if (settingsConfineEvery) json_object_set_new(rootJ, CONFINE_EVERY_KEY, json_true());
    if (!settingsLastScriptFolder.empty())
        json_object_set_new(rootJ, LAST_FOLDER_KEY, json_string(settingsLastScriptFolder.c_str()));
    if (settingsMostProcesses > 0)
        json_object_set_new(rootJ, MOST_PROCESSES_KEY, json_integer(settingsMostProcesses));
    return rootJ;
}

void settingsFromJson(json_t* rootJ) {
    applyStringMember(rootJ, "editorPath", settingsEditorPath);
    applyStringMember(rootJ, LAST_FOLDER_KEY, settingsLastScriptFolder);
    applyStringMember(rootJ, "pdEditorPath", settingsPdEditorPath);
    json_t* apartJ = json_object_get(rootJ, RUN_APART_KEY);
    if (apartJ && json_is_boolean(apartJ)) {
        settingsRunApart = json_is_true(apartJ);
        setScriptsRunApart(settingsRunApart);
    }
    json_t* mostJ = json_object_get(rootJ, MOST_PROCESSES_KEY);
    if (mostJ && json_is_integer(mostJ) && json_integer_value(mostJ) > 0 &&
        json_integer_value(mostJ) <= 1000000) {
        settingsMostProcesses = int(json_integer_value(mostJ));
        setMostScriptProcesses(settingsMostProcesses);
    }
    json_t* confineJ = json_object_get(rootJ, CONFINE_EVERY_KEY);
    if (confineJ && json_is_boolean(confineJ)) {
        settingsConfineEvery = json_is_true(confineJ);
        setEveryScriptConfined(settingsConfineEvery);
    }
}

void settingsLoad() {
    // Without a file, or with one that never chose, the default holds.
    setScriptsRunApart(settingsRunApart);
    std::string path = norvo::asset::user(SETTINGS_FILENAME);
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return;
    json_error_t error;
    json_t* rootJ = json_loadf(file, 0, &error);
    if (rootJ) {
        settingsFromJson(rootJ);
        json_decref(rootJ);
    }
    std::fclose(file);
}

void settingsSave() {
    json_t* rootJ = settingsToJson();
    replaceFileWithJson(norvo::asset::user(SETTINGS_FILENAME), rootJ);
    json_decref(rootJ);
}

std::string getApplicationPathDialog(const char* title, const std::string& startFolder) {
#ifdef __APPLE__
    std::string startDir = "/Applications/";
    pickbox_filters* filters = pickbox_filters_parse("Application:app");
#else
    // Programs live in /usr/bin, and an executable has no extension to filter on.
    std::string startDir = "/usr/bin/";
    pickbox_filters* filters = nullptr;
#endif
    if (!startFolder.empty()) startDir = startFolder;
    char* chosen = pickbox_file_titled(PICKBOX_OPEN, title, startDir.c_str(), nullptr, filters);
    pickbox_filters_free(filters);
    if (!chosen) return "";
    std::string application = std::string("\"") + chosen + "\"";
    std::free(chosen);
    return application;
}

void setEditorDialog() {
    chooseApplicationInto(settingsEditorPath, "Choose the text editor that opens scripts");
}

void setPdEditorDialog() {
    chooseApplicationInto(settingsPdEditorPath, "Choose the Pure Data application");
}

std::string settingsGetEditorPath() {
    return settingsEditorPath;
}

std::string settingsGetPdEditorPath() {
    return settingsPdEditorPath;
}

bool settingsGetRunScriptsApart() {
    return settingsRunApart;
}

void settingsSetRunScriptsApart(bool apart) {
    settingsRunApart = apart;
    setScriptsRunApart(apart);
    settingsSave();
}

bool settingsGetRunEveryScriptInSandbox() {
    return settingsConfineEvery;
}

void settingsSetRunEveryScriptInSandbox(bool confined) {
    settingsConfineEvery = confined;
    setEveryScriptConfined(confined);
    settingsSave();
}

std::string settingsGetLastScriptFolder() {
    return settingsLastScriptFolder;
}

void settingsNoteScriptFolder(const std::string& path) {
    std::string folder = norvo::string::directory(path);
    if (folder.empty() || folder == settingsLastScriptFolder) return;
    settingsLastScriptFolder = folder;
    settingsSave();
}

void settingsResetForTesting() {
    settingsEditorPath.clear();
    settingsLastScriptFolder.clear();
    settingsPdEditorPath.clear();
    settingsRunApart = SCRIPTS_RUN_APART_BY_DEFAULT;
    setScriptsRunApart(SCRIPTS_RUN_APART_BY_DEFAULT);
    settingsConfineEvery = false;
    setEveryScriptConfined(false);
    settingsMostProcesses = 0;
    setMostScriptProcesses(0);
}
