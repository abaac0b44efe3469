/*
 * Sets up and takes down what a command test needs around it: a temporary tree with a plug-in
 * folder, an example template and a user folder, and a test engine that accepts any script. SetUp
 * changes state that the whole process shares, namely the engine registry, pluginInstance, the
 * dialog mode and the settings, and TearDown puts back all of it but the registry entry.
 */
#include "commands_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <norvo/host/dialogs.hpp>
#include <norvo/host/log.hpp>
#include <norvo/host/runtime.hpp>

#include "ScriptEngine.hpp"
#include "Settings.hpp"
#include "engine_registration.hpp"

namespace commands_test {

const char* const TEST_EXTENSION = "qsx";
const char* const TEST_ENGINE_NAME = "Test";

namespace {

struct TestEngine : ScriptEngine {
    std::string getEngineName() override { return TEST_ENGINE_NAME; }
    bool run(const std::string&, const std::string&) override { return true; }
    bool process() override { return true; }
};

} // namespace

void CommandsFixture::SetUp() {
    // The registry outlives a single test, so later SetUps find the extension taken and leave it.
    if (!scriptEngineFactories.count(TEST_EXTENSION)) addScriptEngine<TestEngine>(TEST_EXTENSION);
    temp = std::make_unique<TempFolder>();
    ASSERT_FALSE(temp->path.empty());
    pluginFolder = temp->file("plugin");
    userFolder = temp->file("user");
    ASSERT_EQ(::mkdir(pluginFolder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((pluginFolder + "/examples").c_str(), 0755), 0);
    templatePath = pluginFolder + "/examples/template." + TEST_EXTENSION;
    // Bytes that a text-mode or line-wise copy would change.
    const char templateBytes[] = "line one\r\nline two\n\0\xff\xfe tail";
    // The length is given because the bytes hold a NUL, where a C string would stop; the minus one
    // drops the literal's own terminator.
    writeFile(templatePath, std::string(templateBytes, sizeof templateBytes - 1));
    std::string error;
    ASSERT_TRUE(norvo::host::initUserFolder(userFolder, error)) << error;
    plugin.slug = "Scriblet";
    plugin.path = pluginFolder;
    savedPluginInstance = pluginInstance;
    pluginInstance = &plugin;
    norvo::host::setScriptedDialogs(true);
    settingsResetForTesting();
}

void CommandsFixture::TearDown() {
    norvo::host::setScriptedDialogs(false);
    settingsResetForTesting();
    pluginInstance = savedPluginInstance;
    norvo::logger::closeLogFile();
    temp.reset();
}

} // namespace commands_test
