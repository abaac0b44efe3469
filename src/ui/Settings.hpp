#pragma once
// The plug-in's settings: the text-editor and Pure Data applications, kept in
// "Ostrel-Scriblet.json" in the host's user folder. Each setting is an application's path
// between two double quotes, or empty when none is set. Every function runs on the
// user-interface thread or during init.
#include <string>

#include <jansson.h>

// A new object {"editorPath", "pdEditorPath"} owned by the caller.
json_t* settingsToJson();
// Borrows rootJ. Each member that is present and a string replaces its setting.
void settingsFromJson(json_t* rootJ);
// init only, after the model is registered. Reads the settings file.
void settingsLoad();
// Writes both settings to the settings file, replacing it whole.
void settingsSave();
// Asks for an application under title (null for the dialog's own), starting in startFolder
// (empty for the system's programs); its path between double quotes, or empty when cancelled.
std::string getApplicationPathDialog(const char* title = nullptr,
                                     const std::string& startFolder = "");
// Ask for the text-editor (or Pure Data) application, starting in the folder of the one set,
// and save it when one was chosen.
void setEditorDialog();
void setPdEditorDialog();

// Copies of the current settings.
std::string settingsGetEditorPath();
std::string settingsGetPdEditorPath();

// Whether scripts run in a process of their own ("runScriptsInOwnProcess", written only when
// it differs from the default, in processes of their own). Setting it saves the settings; scripts
// started from then on follow it.
bool settingsGetRunScriptsApart();
void settingsSetRunScriptsApart(bool apart);

// Whether every script runs in a sandbox ("runEveryScriptInSandbox", written only when set),
// not only those kept in a patch. Setting it saves the settings; scripts started from then on
// follow it.
bool settingsGetRunEveryScriptInSandbox();
void settingsSetRunEveryScriptInSandbox(bool confined);

// The folder that the user last took a script from: loaded, dropped, made or saved
// ("lastScriptFolder", written only when known); empty when none is known.
std::string settingsGetLastScriptFolder();
// Keeps the folder of the script file at path, saving the settings when it changed.
void settingsNoteScriptFolder(const std::string& path);

// For tests only: puts every setting back to its start-up value (empty, scripts in processes of
// their own, no folder known).
void settingsResetForTesting();
