// The real plugin.so, loaded as the host loads it: init reads the settings file, so the first
// menu already knows the editor chosen in an earlier session.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <norvo/host/runtime.hpp>
#include <norvo/ui/app.hpp>

#include "temp_files.hpp"

namespace {

using testfiles::TempDir;

norvo::ui::MenuItem* findItem(norvo::ui::Menu* menu, const std::string& text) {
    for (norvo::widget::Widget* child : menu->children)
        if (auto* item = dynamic_cast<norvo::ui::MenuItem*>(child))
            if (item->text == text || item->text.rfind(text + " (", 0) == 0) return item;
    return nullptr;
}

// Whether "Edit script" is enabled for a module of the loaded plug-in playing path.
bool editEnabled(norvo::plugin::Model* model, const std::string& path) {
    norvo::engine::Module* module = model->createModule();
    json_t* dataJ = json_pack("{s:s}", "path", path.c_str());
    module->dataFromJson(dataJ);
    json_decref(dataJ);
    norvo::app::ModuleWidget* panel = model->createModuleWidget(module);
    norvo::ui::Menu* menu = panel->createContextMenu();
    norvo::ui::MenuItem* edit = findItem(menu, "Edit script");
    bool enabled = edit && !edit->disabled;
    norvo::appGet()->menuLayer->clearChildren();
    delete panel;
    delete module;
    return enabled;
}

TEST(PluginSettings, InitLoadsTheSettingsFile) {
    TempDir user;
    std::string error;
    ASSERT_TRUE(norvo::host::initUserFolder(user.path, error)) << error;
    user.write("Ostrel-Scriblet.json", R"({"editorPath": "\"/usr/bin/true\""})");
    std::unique_ptr<norvo::plugin::Plugin> plugin =
        norvo::host::loadPlugin(SCRIBLET_PLUGIN_DIR, error);
    ASSERT_NE(plugin, nullptr) << error;
    norvo::plugin::Model* model = plugin->getModel("Scriblet");
    ASSERT_NE(model, nullptr);

    TempDir scripts;
    // The text editor came from the file; no Pure Data application was set.
    EXPECT_TRUE(editEnabled(model, scripts.write("a.csd", "text")));
    EXPECT_FALSE(editEnabled(model, scripts.write("b.pd", "text")));
}

} // namespace
