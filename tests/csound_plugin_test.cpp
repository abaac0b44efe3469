// The Csound engine as the host meets it: the built plugin.so loaded with dlopen, and the norvo
// program running scripts that must not take the host down with them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <signal.h>

#include "ScriptEngine.hpp"
#include "module_drivers.hpp"

namespace {

using Registry = std::map<std::string, ScriptEngineFactory*>;

TEST(CsoundPlugin, RegistersCsdWhenLoadedBeforeInit) {
    // A value that the user set is kept and added to.
    setenv("CS_OMIT_LIBS", "libfoo", 1);
    void* handle = dlopen(SCRIBLET_PLUGIN_DIR "/plugin.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto* registry = static_cast<Registry*>(dlsym(handle, "_Z21scriptEngineFactoriesB5cxx11"));
    auto** instance = static_cast<void**>(dlsym(handle, "pluginInstance"));
    ASSERT_NE(registry, nullptr);
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(registry, &scriptEngineFactories) << "the test must see the plug-in's own registry";
    EXPECT_EQ(*instance, nullptr) << "init has not run";
    ASSERT_EQ(registry->count("csd"), 1u);
    ScriptEngine* engine = registry->at("csd")->createScriptEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->getEngineName(), "Csound");
    delete engine;
    EXPECT_STREQ(std::getenv("CS_OMIT_LIBS"),
                 "libfoo,libwidgets,libvirtual,libcontrol,libfaustcsound");
    // The host never unloads a plug-in; neither does this test.
}

const char* const FLTK_ORCHESTRA = R"(
FLpanel "Buttons", 240, 120, 50, 50
gkbutton, ihandle FLbutBank 2, 4, 4, 200, 100, 10, 10, -1
FLpanelEnd
FLrun
instr 1
  chnset gkbutton, "l1r"
endin
)";

TEST(CsoundPlugin, FltkScriptWithoutADisplayLeavesTheHostRunning) {
    csoundtest::TempFolder folder;
    std::string file = folder.write("buttons.csd", csoundtest::document(FLTK_ORCHESTRA));
    csoundtest::ProgramResult result =
        csoundtest::runProgram(NORVO_PROGRAM, {"render", file, "--frames", "4800"},
                               {{"NORVO_USER_DIR", folder.path}}, {"DISPLAY", "WAYLAND_DISPLAY"});
    // Without its widgets the script does not compile, which the status says too.
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out.rfind("Csound: buttons.csd\nCsound could not compile\n", 0), 0u)
        << result.out;
}

TEST(CsoundPlugin, SignalsStayTheHosts) {
    const int signals[] = {SIGINT, SIGTERM, SIGSEGV, SIGHUP};
    // What the host (or a sanitizer) installed before the first Csound instance.
    std::map<int, void (*)(int)> before;
    for (int signal : signals) {
        struct sigaction action = {};
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        before[signal] = action.sa_handler;
    }
    csoundtest::ModuleDriver driver;
    driver.load(csoundtest::document("instr 1\n  chnset a(1), \"out1\"\nendin\n"));
    driver.run(64);
    ASSERT_EQ(driver.engineName(), "Csound");
    for (int signal : signals) {
        struct sigaction action = {};
        ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
        EXPECT_EQ(action.sa_handler, before[signal]) << "signal " << signal;
    }
}

} // namespace
