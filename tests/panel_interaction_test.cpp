// The panel's answers to the user: the consent prompt, file drops, the display's menus.
#include <norvo/host/dialogs.hpp>
#include <norvo/host/trust.hpp>
#include <norvo/ui.hpp>
#include <norvo/window.hpp>

#include "ScribletDisplay.hpp"
#include "panel_fixture.hpp"
#include "session.hpp"

using namespace norvo;
using panel_test::PanelTest;

namespace {

const char* const CONSENT_TEXT =
    "Ostrel Scriblet is requesting to run a script from a patch or module preset. Running "
    "Scriblet scripts from untrusted sources may compromise your computer and personal "
    "information. Proceed and run script?";

// The question for a script file named name in folder: the fixed text, then the script's
// name and folder on a line of their own.
std::string consentQuestion(const std::string& folder, const std::string& name) {
    return std::string(CONSENT_TEXT) + "\nScript \"" + name + "\" in " + folder;
}

// A patch whose script file is gone: the module keeps the patch's text and asks to run it.
void loadPatchWithMissingFile(Scriblet* module, const std::string& folder,
                              const std::string& name = "gone.paneltest") {
    json_t* dataJ = json_object();
    json_object_set_new(dataJ, "path", json_string((folder + "/" + name).c_str()));
    json_object_set_new(dataJ, "script", json_string("l1r=1\n"));
    module->dataFromJson(dataJ);
    json_decref(dataJ);
}

std::vector<std::string> entryTexts(ui::Menu* menu) {
    std::vector<std::string> texts;
    for (widget::Widget* w : menu->children) {
        if (auto* item = dynamic_cast<ui::MenuItem*>(w))
            texts.push_back(item->text);
        else if (auto* label = dynamic_cast<ui::MenuLabel*>(w))
            texts.push_back("label:" + label->text);
        else
            texts.push_back("separator");
    }
    return texts;
}

// A left click at a point of the panel.
void click(widget::Widget* panel, math::Vec pos) {
    event::Button e;
    e.pos = pos;
    e.button = event::BUTTON_LEFT;
    e.action = event::PRESS;
    panel->onButton(e);
}

void clickItem(ui::MenuItem* item) {
    event::Button e;
    e.action = event::PRESS;
    item->onButton(e);
}

const math::Vec FILE_ROW(60.f, 52.f);
const math::Vec MESSAGE_AREA(60.f, 100.f);

class PanelInteractionTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        host::setScriptedDialogs(true);
    }
    void TearDown() override {
        host::setScriptedDialogs(false);
        PanelTest::TearDown();
    }
};

} // namespace

TEST_F(PanelInteractionTest, OkGrantsConsentOnceAndRunsThePatchScript) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    loadPatchWithMissingFile(module, folder);
    ASSERT_TRUE(module->consentRequested.load());
    host::pushMessageAnswer(true);
    panel->step();
    ASSERT_EQ(host::messageDialogCalls().size(), 1u);
    host::MessageDialogCall prompt = host::messageDialogCalls()[0];
    EXPECT_EQ(prompt.level, 1);
    EXPECT_EQ(prompt.buttons, 1);
    EXPECT_EQ(prompt.message, consentQuestion(folder, "gone.paneltest"));
    EXPECT_FALSE(module->consentRequested.load());
    EXPECT_TRUE(module->consentGranted.load());
    runFrames(module, panel);
    EXPECT_FLOAT_EQ(module->lights[0].getBrightness(), 1.f);
    EXPECT_EQ(host::messageDialogCalls().size(), 1u);
}

TEST_F(PanelInteractionTest, TrustAnswersTheQuestionUnseen) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    loadPatchWithMissingFile(module, folder);
    // The program's --trust knows the question by its fixed start, before the script's name.
    host::setTrustPatchScripts(true);
    panel->step();
    host::setTrustPatchScripts(false);
    EXPECT_TRUE(host::messageDialogCalls().empty());
    EXPECT_TRUE(module->consentGranted.load());
}

TEST_F(PanelInteractionTest, CancelLeavesThePatchScriptStoppedAndAsksNoMore) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    loadPatchWithMissingFile(module, folder);
    host::pushMessageAnswer(false);
    panel->step();
    EXPECT_FALSE(module->consentRequested.load());
    EXPECT_FALSE(module->consentGranted.load());
    runFrames(module, panel);
    runFrames(module, panel);
    EXPECT_EQ(host::messageDialogCalls().size(), 1u);
    EXPECT_FLOAT_EQ(module->lights[0].getBrightness(), 0.f);
}

TEST_F(PanelInteractionTest, TwoModulesAreAskedInTurnEachKeepingItsAnswer) {
    Scriblet* first = addModule();
    Scriblet* second = addModule();
    ScribletWidget* firstPanel = addPanel(first);
    ScribletWidget* secondPanel = addPanel(second);
    ScribletWidget* unbound = addPanel(nullptr);
    loadPatchWithMissingFile(first, folder, "first.paneltest");
    loadPatchWithMissingFile(second, folder + "/other place", "second.paneltest");
    host::pushMessageAnswer(false);
    host::pushMessageAnswer(true);
    unbound->step();
    EXPECT_TRUE(host::messageDialogCalls().empty());
    firstPanel->step();
    EXPECT_EQ(host::messageDialogCalls().size(), 1u);
    EXPECT_TRUE(second->consentRequested.load());
    secondPanel->step();
    auto prompts = host::messageDialogCalls();
    ASSERT_EQ(prompts.size(), 2u);
    // Each is asked about its own script.
    EXPECT_EQ(prompts[0].message, consentQuestion(folder, "first.paneltest"));
    EXPECT_EQ(prompts[1].message, consentQuestion(folder + "/other place", "second.paneltest"));
    EXPECT_FALSE(first->consentGranted.load());
    EXPECT_TRUE(second->consentGranted.load());
    EXPECT_FALSE(first->consentRequested.load() || second->consentRequested.load());
}

TEST_F(PanelInteractionTest, ADropMakesItsFirstPathTheScript) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    event::PathDrop drop;
    drop.pos = math::Vec(112.f, 200.f);
    drop.paths = {writeFile("a.paneltest", "l2g=1\n"), writeFile("b.paneltest", "l3g=1\n"),
                  writeFile("c.paneltest", "l4g=1\n")};
    panel->onPathDrop(drop);
    EXPECT_EQ(module->path, drop.paths[0]);
    EXPECT_FALSE(drop.isConsumed());
    panel->step();
    EXPECT_EQ(host::displayTexts(panel)[0], "PanelTest: a.paneltest");

    event::PathDrop empty;
    panel->onPathDrop(empty);
    EXPECT_EQ(module->path, drop.paths[0]);
}

TEST_F(PanelInteractionTest, TheFileRowOpensOnlyTheModulesMenu) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    ui::Menu* contextMenu = panel->createContextMenu();
    click(panel, FILE_ROW);
    std::vector<ui::Menu*> menus = openMenus();
    ASSERT_EQ(menus.size(), 2u);
    ASSERT_EQ(menus[0], contextMenu);
    // The panel's menu: the host's title and Initialize, the separator, then the module's.
    std::vector<std::string> hostAndModule = entryTexts(contextMenu);
    ASSERT_GE(hostAndModule.size(), 3u);
    EXPECT_EQ(hostAndModule[0].rfind("label:", 0), 0u);
    EXPECT_EQ(hostAndModule[1], "Initialize");
    EXPECT_EQ(hostAndModule[2], "separator");
    std::vector<std::string> moduleOnly(hostAndModule.begin() + 3, hostAndModule.end());
    ASSERT_FALSE(moduleOnly.empty());
    EXPECT_EQ(entryTexts(menus[1]), moduleOnly);

    // Without a module the row opens nothing.
    click(addPanel(nullptr), FILE_ROW);
    EXPECT_EQ(openMenus().size(), 2u);
}

TEST_F(PanelInteractionTest, CopyTakesTheMessageAsItIsAtTheClick) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    module->setMessage("shown");
    panel->step();
    click(panel, MESSAGE_AREA);
    ASSERT_EQ(openMenus().size(), 1u);
    ui::Menu* menu = openMenus()[0];
    ASSERT_EQ(menu->children.size(), 1u);
    auto* copy = dynamic_cast<ui::MenuItem*>(menu->children.front());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text, "Copy");
    EXPECT_EQ(copy->rightText, "");

    module->setMessage("line one\nline two");
    clickItem(copy);
    const char* clipboard = glfwGetClipboardString(appGet()->window->win);
    ASSERT_NE(clipboard, nullptr);
    EXPECT_STREQ(clipboard, "line one\nline two");

    module->setMessage("");
    clickItem(copy);
    EXPECT_EQ(glfwGetClipboardString(appGet()->window->win), nullptr);
}
