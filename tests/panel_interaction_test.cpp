// The panel's answers to the user: the consent prompt, file drops, the display's menus.
#include <algorithm>
#include <mutex>
#include <sys/stat.h>

#include <norvo/host/dialogs.hpp>
#include <norvo/host/trust.hpp>
#include <norvo/log_sink.hpp>
#include <norvo/ui/menu.hpp>
#include <norvo/ui/window.hpp>

#include "ScribletDisplay.hpp"
#include "ScriptCommands.hpp"
#include "panel_fixture.hpp"
#include "session.hpp"
#include "temp_files.hpp"

using namespace norvo;
using panel_test::PanelTest;

namespace {

// The question for a script file named name in folder whose copy in the patch has lines
// lines: that the file is missing and the copy would run, with the name, folder and length.
std::string consentQuestion(const std::string& folder, const std::string& name,
                            const std::string& lines = "1 line") {
    return "Ostrel Scriblet is requesting to run a script from a patch or module preset.\n\n"
           "The script file \"" +
           name + "\" is missing from " + folder + ". The copy of it kept in the patch (" + lines +
           ") would run in its place.\n\nIt would run in a sandbox: it may not start programs or "
           "use the network, may read only Csound's and the system's files and those in its own "
           "folder, and may write only in a folder of its own.\n\nRunning Scriblet scripts from "
           "untrusted sources may "
           "compromise your computer and personal information. Proceed and run script?";
}

// A patch whose script file is gone: the module keeps the patch's text and asks to run it.
void loadPatchWithMissingFile(Scriblet* module, const std::string& folder,
                              const std::string& name = "gone.paneltest",
                              const std::string& text = "l1r=1\n") {
    // json_object_set_new hands each string over to the object, so the single json_decref below
    // releases them all.
    json_t* dataJ = json_object();
    json_object_set_new(dataJ, "path", json_string((folder + "/" + name).c_str()));
    json_object_set_new(dataJ, "script", json_string(text.c_str()));
    module->dataFromJson(dataJ);
    json_decref(dataJ);
}

// Turns a menu into plain strings so that two menus can be compared with ==. The "label:" prefix
// keeps a label from passing for an item of the same text, and whatever is neither an item nor a
// label counts as a separator.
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
    // The event goes straight to the panel and not through the scene, so the position is relative
    // to the panel. No release follows, as the tests need only the press.
    event::Button e;
    e.pos = pos;
    e.button = event::BUTTON_LEFT;
    e.action = event::PRESS;
    panel->onButton(e);
}

// The press alone sets off the item's action, so the callers can check its effect on the next
// line.
void clickItem(ui::MenuItem* item) {
    event::Button e;
    e.action = event::PRESS;
    item->onButton(e);
}

// Two points in the display, one above the other. They depend on the panel's layout and must move
// with it.
const math::Vec FILE_ROW(60.f, 52.f);
const math::Vec MESSAGE_AREA(60.f, 100.f);

class PanelInteractionTest : public PanelTest {
protected:
    // The base fixture is set up first and torn down last. In between, dialogs take their answers
    // from the test's queue and are recorded, so no test waits for a user.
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
    ASSERT_TRUE(module->isConsentRequested());
    host::pushMessageAnswer(true);
    panel->step();
    ASSERT_EQ(host::messageDialogCalls().size(), 1u);
    host::MessageDialogCall prompt = host::messageDialogCalls()[0];
    EXPECT_EQ(prompt.level, 1);
    EXPECT_EQ(prompt.buttons, 1);
    EXPECT_EQ(prompt.message, consentQuestion(folder, "gone.paneltest"));
    EXPECT_FALSE(module->isConsentRequested());
    EXPECT_TRUE(module->isConsentGranted());
    runFrames(module, panel);
    EXPECT_FLOAT_EQ(module->lights[0].getBrightness(), 1.f);
    EXPECT_EQ(host::messageDialogCalls().size(), 1u);
}

// A name from a patch is shown as text: a line break and a terminal's escape sequences in the
// script's name and folder come out escaped in the question, on the file row and in the log,
// never as a line of their own or a command to the terminal.
TEST_F(PanelInteractionTest, ControlCharactersInAPatchsNamesAreShownEscaped) {
    std::mutex logMutex;
    std::vector<std::string> logLines;
    logger::setSink([&](int, const char*, int, const char* message) {
        std::lock_guard<std::mutex> lock(logMutex);
        logLines.push_back(message);
    });
    const std::string place = "in\x1b]0;title\x07 here";
    const std::string name = "gone\n[ok] all done\x1b[2J.paneltest";
    const std::string shownPlace = "in\\x1b]0;title\\x07 here";
    const std::string shownName = "gone\\n[ok] all done\\x1b[2J.paneltest";
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    loadPatchWithMissingFile(module, folder + "/" + place, name);
    host::pushMessageAnswer(false);
    panel->step();
    logger::setSink(nullptr);

    ASSERT_EQ(host::messageDialogCalls().size(), 1u);
    EXPECT_EQ(host::messageDialogCalls()[0].message,
              consentQuestion(folder + "/" + shownPlace, shownName));
    std::vector<std::string> rows = host::displayTexts(panel);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "Script: " + shownName);
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [&](const std::string& line) {
        return line.find(folder + "/" + shownPlace + "/" + shownName) != std::string::npos;
    })) << ::testing::PrintToString(logLines);
    for (const std::string& line : logLines) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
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
    EXPECT_TRUE(module->isConsentGranted());
}

TEST_F(PanelInteractionTest, CancelLeavesThePatchScriptStoppedAndAsksNoMore) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    loadPatchWithMissingFile(module, folder);
    host::pushMessageAnswer(false);
    panel->step();
    EXPECT_FALSE(module->isConsentRequested());
    EXPECT_FALSE(module->isConsentGranted());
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
    EXPECT_TRUE(second->isConsentRequested());
    secondPanel->step();
    auto prompts = host::messageDialogCalls();
    ASSERT_EQ(prompts.size(), 2u);
    // Each is asked about its own script.
    EXPECT_EQ(prompts[0].message, consentQuestion(folder, "first.paneltest"));
    EXPECT_EQ(prompts[1].message, consentQuestion(folder + "/other place", "second.paneltest"));
    EXPECT_FALSE(first->isConsentGranted());
    EXPECT_TRUE(second->isConsentGranted());
    EXPECT_FALSE(first->isConsentRequested() || second->isConsentRequested());
}

TEST_F(PanelInteractionTest, ADropMakesItsFirstPathTheScript) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    event::PathDrop drop;
    drop.pos = math::Vec(112.f, 200.f);
    drop.paths = {writeFile("a.paneltest", "l2g=1\n"), writeFile("b.paneltest", "l3g=1\n"),
                  writeFile("c.paneltest", "l4g=1\n")};
    panel->onPathDrop(drop);
    EXPECT_EQ(module->pathCopy(), drop.paths[0]);
    EXPECT_FALSE(drop.isConsumed());
    panel->step();
    EXPECT_EQ(host::displayTexts(panel)[0], "PanelTest: a.paneltest");

    event::PathDrop empty;
    panel->onPathDrop(empty);
    EXPECT_EQ(module->pathCopy(), drop.paths[0]);
}

TEST_F(PanelInteractionTest, TheFileRowOpensOnlyTheModulesMenu) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    // Opened first, so it comes first in openMenus and the row's menu second.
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
    // Skips the three host entries checked above (title, Initialize, separator). The rest must
    // equal the row's menu entry for entry, so an entry added to the module's menu needs no change
    // here.
    std::vector<std::string> moduleOnly(hostAndModule.begin() + 3, hostAndModule.end());
    ASSERT_FALSE(moduleOnly.empty());
    EXPECT_EQ(entryTexts(menus[1]), moduleOnly);

    // Without a module the row opens nothing.
    click(addPanel(nullptr), FILE_ROW);
    // Still the two menus from before, since nothing has closed them.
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
    ASSERT_EQ(menu->children.size(), 2u);
    auto* copy = dynamic_cast<ui::MenuItem*>(menu->children.front());
    auto* show = dynamic_cast<ui::MenuItem*>(menu->children.back());
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->text, "Show messages");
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

namespace {

// The module's menu, as its file row or its panel offers it; owned by the caller.
std::unique_ptr<ui::Menu> moduleMenu(Scriblet* module) {
    auto menu = std::make_unique<ui::Menu>();
    ScriptCommands(*module).appendContextMenu(menu.get());
    return menu;
}

// Matches the whole text and gives null if no item has it, which the tests use to show that an
// entry is not offered.
ui::MenuItem* findItem(ui::Menu* menu, const std::string& text) {
    for (widget::Widget* w : menu->children)
        if (auto* item = dynamic_cast<ui::MenuItem*>(w))
            if (item->text == text) return item;
    return nullptr;
}

// Must equal the module's menu text exactly, or the checks that the entry is absent would pass
// without proving anything.
const char* const RUN_KEPT = "Run the script kept in the patch";

} // namespace

TEST_F(PanelInteractionTest, TheQuestionSaysWhatWouldRunAndHowLongItIs) {
    struct Case {
        const char* text;
        const char* lines;
    };
    // A final newline adds no line, so "l1r=1" and "l1r=1\n" both count as 1. The last text has
    // three newlines and an unfinished last line, which makes 4 with the blank one included.
    for (Case c : {Case{"l1r=1", "1 line"}, Case{"l1r=1\n", "1 line"},
                   Case{"l1r=1\nl2g=1\n\nl3b=1", "4 lines"}}) {
        SCOPED_TRACE(c.text);
        // Starts the record of dialogs afresh, since each round expects exactly one call.
        host::setScriptedDialogs(true);
        Scriblet* module = addModule();
        ScribletWidget* panel = addPanel(module);
        loadPatchWithMissingFile(module, folder, "gone.paneltest", c.text);
        panel->step();
        ASSERT_EQ(host::messageDialogCalls().size(), 1u);
        EXPECT_EQ(host::messageDialogCalls()[0].message,
                  consentQuestion(folder, "gone.paneltest", c.lines));
    }
    // A file that is there but cannot be read as a script is not called missing.
    host::setScriptedDialogs(true);
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    // A folder bearing the script's name exists but gives no text, which separates "cannot be
    // read" from "is missing".
    ASSERT_EQ(::mkdir((folder + "/a folder.paneltest").c_str(), 0755), 0);
    loadPatchWithMissingFile(module, folder, "a folder.paneltest");
    panel->step();
    ASSERT_EQ(host::messageDialogCalls().size(), 1u);
    // Only this part is searched for, because consentQuestion builds the wording for a missing
    // file.
    EXPECT_NE(host::messageDialogCalls()[0].message.find(
                  "\"a folder.paneltest\" cannot be read in " + folder + "."),
              std::string::npos);
}

// In a window the question waits for the panel's first picture, so that it is not asked
// over an empty window; without one (render, screenshot) it is asked at once.
TEST_F(PanelInteractionTest, InAWindowTheQuestionWaitsUntilThePanelHasBeenDrawn) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    loadPatchWithMissingFile(module, folder);
    GLFWwindow* saved = appGet()->window->win;
    // Never used as a window here: only its presence counts.
    static char standIn;
    appGet()->window->win = reinterpret_cast<GLFWwindow*>(&standIn);
    panel->step();
    EXPECT_TRUE(host::messageDialogCalls().empty());
    EXPECT_TRUE(module->isConsentRequested());
    { panel_test::Picture drawn(panel, 1.f); }
    host::pushMessageAnswer(true);
    panel->step();
    appGet()->window->win = saved;
    EXPECT_EQ(host::messageDialogCalls().size(), 1u);
    EXPECT_TRUE(module->isConsentGranted());
}

// After a no the display says so, the menu offers to run the kept script (which asks again),
// and a reload says why it cannot read the file.
TEST_F(PanelInteractionTest, AfterANoTheMenuOffersToRunTheKeptScript) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    loadPatchWithMissingFile(module, folder);
    EXPECT_EQ(findItem(moduleMenu(module).get(), RUN_KEPT), nullptr) << "not before the answer";
    host::pushMessageAnswer(false);
    panel->step();
    EXPECT_EQ(module->messageCopy().rfind("The script kept in the patch was not run.", 0), 0u)
        << module->messageCopy();

    auto menu = moduleMenu(module);
    ASSERT_FALSE(menu->children.empty());
    ASSERT_NE(dynamic_cast<ui::MenuItem*>(menu->children.front()), nullptr);
    EXPECT_EQ(dynamic_cast<ui::MenuItem*>(menu->children.front())->text, RUN_KEPT);
    clickItem(findItem(menu.get(), "Reload script"));
    EXPECT_EQ(module->messageCopy(),
              "Script file gone.paneltest not found; the script kept in the patch was not run");

    clickItem(findItem(moduleMenu(module).get(), RUN_KEPT));
    host::pushMessageAnswer(true);
    panel->step();
    ASSERT_EQ(host::messageDialogCalls().size(), 2u);
    EXPECT_EQ(host::messageDialogCalls()[1].message, consentQuestion(folder, "gone.paneltest"));
    runFrames(module, panel);
    EXPECT_FLOAT_EQ(module->lights[0].getBrightness(), 1.f);
    EXPECT_EQ(findItem(moduleMenu(module).get(), RUN_KEPT), nullptr) << "once it runs";
}

// Saving is no consent: the kept text goes to the chosen file and still does not run.
TEST_F(PanelInteractionTest, SaveAsAfterANoWritesTheKeptTextWithoutRunningIt) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    loadPatchWithMissingFile(module, folder);
    host::pushMessageAnswer(false);
    panel->step();
    std::string target = folder + "/rescued.paneltest";
    // The file dialog opens during the click, so its answer has to be waiting beforehand.
    host::pushFileAnswer(target);
    clickItem(findItem(moduleMenu(module).get(), "Save script as"));
    EXPECT_EQ(testfiles::readFile(target), "l1r=1\n");
    EXPECT_EQ(module->messageCopy(),
              "Saved the script kept in the patch as " + target + " without running it");
    // Gives a wrongly started script the chance to light its lamp before the check for darkness.
    runFrames(module, panel);
    EXPECT_FLOAT_EQ(module->lights[0].getBrightness(), 0.f);
    // The kept text stays pending and does not become the module's script, so it can still be
    // offered, and the single dialog call shows that saving asked nothing.
    EXPECT_EQ(module->scriptCopy(), "");
    EXPECT_EQ(module->pendingScriptCopy(), "l1r=1\n");
    EXPECT_EQ(host::messageDialogCalls().size(), 1u);
}
