#pragma once
// The host's own start-up: folders, plug-in loading and the application record. Not part of
// the interface that plug-ins use.
#include <memory>
#include <string>

#include <norvo/plugin.hpp>

namespace norvo::host {

// Main thread, at start-up. Makes dir the user folder, creating it when missing; an empty
// dir means $NORVO_USER_DIR when set, else ~/.config/norvo. Returns false with the reason in
// error when the folder cannot be created.
bool initUserFolder(const std::string& dir, std::string& error);

// Main thread, at start-up. Sets the host's own folder (artwork, fonts).
void setSystemFolder(const std::string& dir);

// The folder that asset::system reads, found beside the program when not set.
std::string systemFolder();

// Main thread. Loads plugin.so from a plug-in folder with dlopen and calls its init. The
// plug-in stays loaded for the process's lifetime; the record is owned by the caller and must
// outlive every module. Null with the reason in error on failure.
std::unique_ptr<plugin::Plugin> loadPlugin(const std::string& folder, std::string& error);

// The Scriblet plug-in folder: $NORVO_PLUGIN_DIR when set, else beside the program
// (../plugins/Scriblet in the build tree, ../lib/norvo/plugins/Scriblet when installed).
std::string defaultPluginFolder();

// The directory of the running program.
std::string programDirectory();

} // namespace norvo::host
