// The host's own modules have panels that a user can patch: a jack for every input and output,
// where the window finds them, each named in its tooltip.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <norvo/host/runtime.hpp>
#include <norvo/ui/app.hpp>

#include "host_modules.hpp"
#include "temp_files.hpp"

namespace {

TEST(HostModulePanels, EveryJackIsOnThePanelAndNamed) {
    testfiles::TempDir user;
    std::string error;
    ASSERT_TRUE(norvo::host::initUserFolder(user.path, error)) << error;
    struct Case {
        const char* model;
        size_t inputs, outputs;
        const char* firstOutputName;
    };
    for (Case c : {Case{"Audio", 8, 8, "From the device's input 1"}, Case{"MIDI", 0, 7, "V/oct"}}) {
        SCOPED_TRACE(c.model);
        norvo::plugin::Model* model = norvo::host::hostPlugin()->getModel(c.model);
        ASSERT_NE(model, nullptr);
        std::unique_ptr<norvo::engine::Module> module(model->createModule());
        std::unique_ptr<norvo::app::ModuleWidget> panel(model->createModuleWidget(module.get()));
        ASSERT_EQ(panel->getInputs().size(), c.inputs);
        ASSERT_EQ(panel->getOutputs().size(), c.outputs);
        for (const auto& jacks : {panel->getInputs(), panel->getOutputs()})
            for (norvo::app::PortWidget* jack : jacks) {
                EXPECT_FALSE(jack->name.empty());
                // Inside the panel, whole.
                EXPECT_GE(jack->box.pos.x, 0.f);
                EXPECT_GE(jack->box.pos.y, 0.f);
                EXPECT_LE(jack->box.pos.x + jack->box.size.x, panel->box.size.x);
                EXPECT_LE(jack->box.pos.y + jack->box.size.y, panel->box.size.y);
            }
        EXPECT_EQ(panel->getOutputs().front()->name, c.firstOutputName);
    }
}

} // namespace
