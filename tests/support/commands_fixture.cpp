#include "commands_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <norvo/host/dialogs.hpp>
#include <norvo/host/log.hpp>
#include <norvo/host/runtime.hpp>

#include "ScriptEngine.hpp"
#include "Settings.hpp"

namespace commands_test {

const char* const TEST_EXTENSION = "sbt";
const char* const TEST_ENGINE_NAME = "Test";

namespace {

struct TestEngine : ScriptEngine {
    std::string getEngineName() override { return TEST_ENGINE_NAME; }
    int run(const std::string&, const std::string&) override { return 0; }
    int process() override { return 0; }
};

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

} // namespace

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/scriblet-test-XXXXXX";
    if (::mkdtemp(&pattern[0])) folder = pattern;
}

TempFolder::~TempFolder() {
    if (!folder.empty()) ::nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string readFile(const std::string& path) {
    std::string content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return content;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, count);
    std::fclose(file);
    return content;
}

void writeFile(const std::string& path, const std::string& content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void CommandsFixture::SetUp() {
    if (!scriptEngineFactories.count(TEST_EXTENSION)) addScriptEngine<TestEngine>(TEST_EXTENSION);
    temp = std::make_unique<TempFolder>();
    ASSERT_FALSE(temp->path().empty());
    pluginFolder = temp->file("plugin");
    userFolder = temp->file("user");
    ASSERT_EQ(::mkdir(pluginFolder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((pluginFolder + "/examples").c_str(), 0755), 0);
    templatePath = pluginFolder + "/examples/template." + TEST_EXTENSION;
    // Bytes that a text-mode or line-wise copy would change.
    const char templateBytes[] = "line one\r\nline two\n\0\xff\xfe tail";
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
