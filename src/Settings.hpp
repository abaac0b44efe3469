#pragma once
// The plug-in's settings: the editor applications, kept in the host's user folder.

// init only, after the model is registered. Reads the settings file.
void settingsLoad();
