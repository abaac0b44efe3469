// The plug-in loaded as a strict host loads it: every symbol bound at once, none taken from
// the host by accident.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "program_process.hpp"

namespace {

const char* const PLUGIN_LIBRARY = SCRIBLET_PLUGIN_DIR "/plugin.so";

TEST(PluginLoading, BindsEverySymbolAtOnce) {
    void* handle = dlopen(PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "init"), nullptr) << "the host starts the plug-in through init";
    // The host never unloads a plug-in; neither does this test.
}

TEST(PluginLoading, LinkerFindsNoUndefinedSymbol) {
    program_test::ProgramResult result =
        program_test::runProgram("/usr/bin/ldd", {"-r", PLUGIN_LIBRARY});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string report = result.out + result.err;
    EXPECT_EQ(report.find("undefined symbol"), std::string::npos) << report;
    EXPECT_EQ(report.find("not found"), std::string::npos) << report;
}

} // namespace
