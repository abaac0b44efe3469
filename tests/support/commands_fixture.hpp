#pragma once
// Shared pieces of the script-command, settings, launcher and dialog tests: temporary folders,
// whole-file helpers, waiting on a condition, and a fixture with a plug-in folder, a user
// folder, scripted dialogs and a test engine under its own extension.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <norvo/plugin.hpp>

#include "Scriblet.hpp"

namespace commands_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return folder; }
    std::string file(const std::string& name) const { return folder + "/" + name; }

private:
    std::string folder;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Polls condition until it holds or timeout passes; true when it held.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The extension of the test engine, which any test may use without Csound.
extern const char* const TEST_EXTENSION;
// The name that the test engine reports.
extern const char* const TEST_ENGINE_NAME;

// A plug-in folder with examples/template.<TEST_EXTENSION>, a user folder, pluginInstance
// pointed at the folder, scripted dialogs and empty settings.
class CommandsFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<TempFolder> temp;
    std::string pluginFolder;
    std::string userFolder;
    std::string templatePath;
    norvo::plugin::Plugin plugin;
    norvo::plugin::Plugin* savedPluginInstance = nullptr;
};

} // namespace commands_test
