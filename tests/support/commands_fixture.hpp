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
#include "ScriptCommands.hpp"
#include "temp_files.hpp"

namespace commands_test {

using TempFolder = testfiles::TempDir;
using testfiles::fileExists;
using testfiles::readFile;
using testfiles::waitFor;
using testfiles::writeExecutable;
using testfiles::writeFile;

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
