// The module's context menu and its script file commands, with scripted dialogs, a temporary
// plug-in folder and user folder, and a test engine under its own extension.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <norvo/host/dialogs.hpp>
#include <norvo/pickbox.h>
#include <norvo/ui.hpp>

#include "Scriblet.hpp"
#include "Settings.hpp"
#include "commands_fixture.hpp"

using namespace commands_test;
namespace host = norvo::host;

namespace {

norvo::ui::MenuItem* findItem(norvo::ui::Menu& menu, const std::string& text) {
    for (norvo::widget::Widget* child : menu.children)
        if (auto* item = dynamic_cast<norvo::ui::MenuItem*>(child))
            if (item->text == text) return item;
    return nullptr;
}

void click(norvo::ui::MenuItem* item) {
    norvo::event::Button press;
    press.action = norvo::event::PRESS;
    press.button = norvo::event::BUTTON_LEFT;
    item->onButton(press);
}

// Builds the module's menu and clicks the item with this text.
void trigger(Scriblet& module, const std::string& text) {
    norvo::ui::Menu menu;
    module.appendContextMenu(&menu);
    norvo::ui::MenuItem* item = findItem(menu, text);
    ASSERT_NE(item, nullptr) << text;
    click(item);
}

bool editEnabled(Scriblet& module) {
    norvo::ui::Menu menu;
    module.appendContextMenu(&menu);
    return !findItem(menu, "Edit script")->disabled;
}

// Makes application the text editor through its menu item and scripted dialog.
void chooseEditor(Scriblet& module, const std::string& application) {
    host::pushFileAnswer(application);
    trigger(module, "Set text editor application");
}

class ScriptCommands : public CommandsFixture {
protected:
    std::string script(const std::string& name) { return temp->file(name); }
    // A running script file of the test engine.
    std::string startScript(const std::string& name, const std::string& text) {
        std::string path = script(name);
        writeFile(path, text);
        module.setPath(path);
        return path;
    }
    Scriblet module;
};

TEST_F(ScriptCommands, MenuHasItsNineEntriesInOrder) {
    norvo::ui::Menu menu;
    module.appendContextMenu(&menu);
    std::vector<std::string> expected = {"New script",
                                         "Load script",
                                         "Reload script",
                                         "Save script as",
                                         "Edit script",
                                         "",
                                         "Set text editor application",
                                         "Set Pure Data application",
                                         "Run scripts in their own process"};
    ASSERT_EQ(menu.children.size(), expected.size());
    size_t index = 0;
    for (norvo::widget::Widget* child : menu.children) {
        auto* item = dynamic_cast<norvo::ui::MenuItem*>(child);
        if (expected[index].empty()) {
            EXPECT_NE(dynamic_cast<norvo::ui::MenuSeparator*>(child), nullptr);
        } else {
            ASSERT_NE(item, nullptr) << expected[index];
            EXPECT_EQ(item->text, expected[index]);
            EXPECT_EQ(item->rightText, "");
            EXPECT_EQ(item->disabled, expected[index] == "Edit script") << expected[index];
        }
        ++index;
    }
}

TEST_F(ScriptCommands, NewScriptProposesUntitledWithTheCurrentExtension) {
    struct Case {
        const char* current;
        const char* proposed;
    };
    for (Case c : {Case{nullptr, "Untitled.js"}, Case{"a.qsx", "Untitled.qsx"},
                   Case{"noextension", "Untitled."}, Case{"a.b/plain", "Untitled."}}) {
        SCOPED_TRACE(c.current ? c.current : "(no path)");
        host::setScriptedDialogs(true);
        module.setPath(c.current ? script(c.current) : "");
        host::pushFileCancel();
        trigger(module, "New script");
        auto calls = host::fileDialogCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].action, PICKBOX_SAVE);
        EXPECT_EQ(calls[0].dir, pluginFolder + "/examples");
        EXPECT_TRUE(calls[0].hasFilename);
        EXPECT_EQ(calls[0].filename, c.proposed);
        EXPECT_EQ(calls[0].filters, "");
    }
}

TEST_F(ScriptCommands, CancelledNewScriptLeavesTheRunningScript) {
    std::string path = startScript("a.qsx", "running");
    host::pushFileCancel();
    trigger(module, "New script");
    EXPECT_EQ(module.path, path);
    EXPECT_EQ(module.scriptCopy(), "running");
    EXPECT_EQ(module.engineName, TEST_ENGINE_NAME);
}

TEST_F(ScriptCommands, NewScriptRefusesNamesWithoutARegisteredExtension) {
    struct Case {
        const char* chosen;
        const char* message;
    };
    for (Case c : {Case{"plain", "File extension required"},
                   Case{"Untitled.js", "File extension \"js\" not recognized"},
                   Case{"upper.SBT", "File extension \"SBT\" not recognized"},
                   Case{"dotted.dir/plain", "File extension required"}}) {
        SCOPED_TRACE(c.chosen);
        std::string path = startScript("a.qsx", "running");
        ScriptEngine* engine = module.scriptEngine.load();
        host::pushFileAnswer(script(c.chosen));
        trigger(module, "New script");
        EXPECT_EQ(module.messageCopy(), c.message);
        // A refused name leaves the running script as it was.
        EXPECT_EQ(module.path, path);
        EXPECT_EQ(module.scriptCopy(), "running");
        EXPECT_EQ(module.scriptEngine.load(), engine);
        EXPECT_FALSE(fileExists(script(c.chosen)));
    }
}

TEST_F(ScriptCommands, NewScriptWithARefusedNameKeepsThePatchText) {
    // A patch whose script file is gone: its text is the only copy of the script.
    json_t* patchJ =
        json_pack("{s:s, s:s}", "path", script("gone.qsx").c_str(), "script", "only copy");
    module.dataFromJson(patchJ);
    json_decref(patchJ);
    host::pushFileAnswer(script("plain"));
    trigger(module, "New script");
    EXPECT_EQ(module.messageCopy(), "File extension required");
    json_t* savedJ = module.dataToJson();
    EXPECT_STREQ(json_string_value(json_object_get(savedJ, "path")), script("gone.qsx").c_str());
    EXPECT_STREQ(json_string_value(json_object_get(savedJ, "script")), "only copy");
    json_decref(savedJ);
}

TEST_F(ScriptCommands, NewScriptCopiesTheTemplateByteForByteAndLoadsIt) {
    std::string templateText = readFile(templatePath);
    std::string target = script("b.qsx");
    // An existing file is overwritten with the template.
    writeFile(target, "old content that is longer than the template, so no tail may remain....");
    host::pushFileAnswer(target);
    trigger(module, "New script");
    EXPECT_EQ(readFile(target), templateText);
    EXPECT_EQ(module.path, target);
    EXPECT_EQ(module.scriptCopy(), templateText);
    EXPECT_EQ(module.engineName, TEST_ENGINE_NAME);
    EXPECT_EQ(module.messageCopy(), "");
}

TEST_F(ScriptCommands, NewScriptOnTheTemplateItselfKeepsIt) {
    std::string templateText = readFile(templatePath);
    host::pushFileAnswer(templatePath);
    trigger(module, "New script");
    EXPECT_EQ(readFile(templatePath), templateText);
    EXPECT_EQ(module.scriptCopy(), templateText);
}

TEST_F(ScriptCommands, NewScriptWithoutATemplateLeavesAnEmptyFile) {
    std::remove(templatePath.c_str());
    std::string target = script("c.qsx");
    host::pushFileAnswer(target);
    trigger(module, "New script");
    EXPECT_TRUE(fileExists(target));
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(module.path, target);
    EXPECT_EQ(module.scriptCopy(), "");
}

TEST_F(ScriptCommands, NewScriptOpensTheNewFileInTheEditor) {
    std::string record = temp->file("record");
    ASSERT_EQ(::setenv("ARGV_RECORDER_OUT", record.c_str(), 1), 0);
    chooseEditor(module, ARGV_RECORDER_PROGRAM);
    std::string target = script("d.qsx");
    host::pushFileAnswer(target);
    trigger(module, "New script");
    ASSERT_TRUE(waitFor([&] { return fileExists(record); }));
    std::string expected =
        "argc 2\narg " + std::to_string(std::string(ARGV_RECORDER_PROGRAM).size()) +
        "\n" ARGV_RECORDER_PROGRAM "\narg " + std::to_string(target.size()) + "\n" + target + "\n";
    EXPECT_EQ(readFile(record).substr(0, expected.size()), expected);
    ::unsetenv("ARGV_RECORDER_OUT");
}

TEST_F(ScriptCommands, LoadScriptSetsTheChosenPath) {
    std::string path = script("e.qsx");
    writeFile(path, "loaded");
    host::pushFileAnswer(path);
    trigger(module, "Load script");
    auto calls = host::fileDialogCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, PICKBOX_OPEN);
    EXPECT_EQ(calls[0].dir, pluginFolder + "/examples");
    EXPECT_FALSE(calls[0].hasFilename);
    EXPECT_EQ(calls[0].filters, "");
    EXPECT_EQ(module.path, path);
    EXPECT_EQ(module.scriptCopy(), "loaded");

    host::pushFileCancel();
    trigger(module, "Load script");
    EXPECT_EQ(module.path, path);
    EXPECT_EQ(module.scriptCopy(), "loaded");
}

TEST_F(ScriptCommands, LoadScriptOfAnUnknownExtensionReportsNoEngine) {
    std::string path = script("f.txt");
    writeFile(path, "text");
    host::pushFileAnswer(path);
    trigger(module, "Load script");
    EXPECT_EQ(module.path, path);
    EXPECT_EQ(module.messageCopy(), "No engine for .txt extension");
}

TEST_F(ScriptCommands, ReloadReadsTheFileAgain) {
    std::string path = startScript("g.qsx", "first");
    module.setMessage("left from before");
    trigger(module, "Reload script");
    EXPECT_EQ(module.scriptCopy(), "first");
    EXPECT_EQ(module.messageCopy(), "");
    writeFile(path, "second");
    trigger(module, "Reload script");
    EXPECT_EQ(module.scriptCopy(), "second");
}

TEST_F(ScriptCommands, SaveScriptAsWritesTheScriptAndMovesToIt) {
    struct Case {
        const char* current;
        const char* proposed;
        const char* chosen;
        const char* written;
        const char* message;
    };
    for (Case c : {Case{"x.qsx", "Untitled.qsx", "y", "y.qsx", ""},
                   Case{"x.qsx", "Untitled.qsx", "y.txt", "y.txt", "No engine for .txt extension"},
                   Case{"noextension", "Untitled.", "z", "z.", "No engine for . extension"}}) {
        SCOPED_TRACE(c.chosen);
        host::setScriptedDialogs(true);
        // No newline is added to a text that lacks one.
        std::string text = std::string("text of ") + c.current + "\r\n\xc3\xa9 no newline";
        startScript(c.current, text);
        host::pushFileAnswer(script(c.chosen));
        trigger(module, "Save script as");
        auto calls = host::fileDialogCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].action, PICKBOX_SAVE);
        EXPECT_EQ(calls[0].dir, pluginFolder + "/examples");
        EXPECT_EQ(calls[0].filename, c.proposed);
        EXPECT_EQ(calls[0].filters, "");
        EXPECT_EQ(readFile(script(c.written)), text);
        EXPECT_EQ(module.path, script(c.written));
        EXPECT_EQ(module.scriptCopy(), text);
        EXPECT_EQ(module.messageCopy(), c.message);
    }
}

TEST_F(ScriptCommands, SaveScriptAsAsksBeforeReplacingTheNameItCompleted) {
    enum Answer { NONE, CANCEL, OK };
    struct Case {
        const char* name;
        const char* chosen;
        const char* written;
        bool exists;
        Answer answer;
        bool asked;
        bool replaced;
    };
    for (Case c :
         {Case{"Cancel is the default", "precious", "precious.qsx", true, NONE, true, false},
          Case{"Cancel", "precious", "precious.qsx", true, CANCEL, true, false},
          Case{"OK", "precious", "precious.qsx", true, OK, true, true},
          Case{"a new file", "fresh", "fresh.qsx", false, NONE, false, true},
          // The save dialog itself asks about the name it was given.
          Case{"the name as typed", "typed.qsx", "typed.qsx", true, NONE, false, true}}) {
        SCOPED_TRACE(c.name);
        host::setScriptedDialogs(true);
        std::string current = startScript("current.qsx", "new text");
        std::string target = script(c.written);
        std::remove(target.c_str());
        if (c.exists) writeFile(target, "precious text");
        host::pushFileAnswer(script(c.chosen));
        if (c.answer != NONE) host::pushMessageAnswer(c.answer == OK);
        trigger(module, "Save script as");
        auto questions = host::messageDialogCalls();
        ASSERT_EQ(questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(questions[0].level, PICKBOX_WARNING);
            EXPECT_EQ(questions[0].buttons, PICKBOX_OK_CANCEL);
            EXPECT_EQ(questions[0].message, "A file named \"" + std::string(c.written) +
                                                "\" already exists in " + temp->path +
                                                ". Replace it?");
        }
        EXPECT_EQ(readFile(target), c.replaced ? "new text" : "precious text");
        EXPECT_EQ(module.path, c.replaced ? target : current);
        EXPECT_EQ(module.scriptCopy(), "new text");
    }
}

TEST_F(ScriptCommands, SaveScriptAsOntoItsOwnFileRewritesAndReloads) {
    std::string path = startScript("same.qsx", "kept text");
    host::pushFileAnswer(path);
    trigger(module, "Save script as");
    EXPECT_EQ(readFile(path), "kept text");
    EXPECT_EQ(module.path, path);
    EXPECT_EQ(module.scriptCopy(), "kept text");
    EXPECT_EQ(module.engineName, TEST_ENGINE_NAME);
}

TEST_F(ScriptCommands, SaveScriptAsWithoutAScriptOpensNoDialog) {
    module.setPath(script("missing.qsx"));
    host::pushFileAnswer(script("never.qsx"));
    trigger(module, "Save script as");
    EXPECT_TRUE(host::fileDialogCalls().empty());
    EXPECT_FALSE(fileExists(script("never.qsx")));
    EXPECT_EQ(module.path, script("missing.qsx"));
}

TEST_F(ScriptCommands, SaveScriptAsCancelledChangesNothing) {
    std::string path = startScript("h.qsx", "stays");
    host::pushFileCancel();
    trigger(module, "Save script as");
    EXPECT_EQ(module.path, path);
    EXPECT_EQ(module.scriptCopy(), "stays");
}

TEST_F(ScriptCommands, EditScriptIsEnabledOnlyForAReadableFileWithItsApplication) {
    struct Case {
        const char* name; // null: no path
        bool create;
        const char* editor;
        const char* pdEditor;
        bool enabled;
        const char* application;
    };
    const char* ed = "/usr/bin/ed";
    const char* pd = "/usr/bin/pd";
    for (Case c : {Case{nullptr, false, ed, pd, false, ""},
                   Case{"missing.qsx", false, ed, pd, false, "\"/usr/bin/ed\""},
                   Case{"plain.qsx", true, nullptr, pd, false, ""},
                   Case{"plain.qsx", true, ed, nullptr, true, "\"/usr/bin/ed\""},
                   Case{"patch.pd", true, ed, nullptr, false, ""},
                   Case{"patch.pd", true, nullptr, pd, true, "\"/usr/bin/pd\""},
                   Case{"upper.PD", true, nullptr, pd, false, ""},
                   Case{"upper.PD", true, ed, nullptr, true, "\"/usr/bin/ed\""},
                   Case{"noextension", true, ed, pd, true, "\"/usr/bin/ed\""}}) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(no path)") + " editor " +
                     (c.editor ? "set" : "empty") + " pd " + (c.pdEditor ? "set" : "empty"));
        settingsResetForTesting();
        if (c.editor) chooseEditor(module, c.editor);
        if (c.pdEditor) {
            host::pushFileAnswer(c.pdEditor);
            trigger(module, "Set Pure Data application");
        }
        std::string path = c.name ? script(c.name) : "";
        if (c.create) writeFile(path, "script");
        module.setPath(path);
        EXPECT_EQ(editEnabled(module), c.enabled);
        EXPECT_EQ(module.getEditorPath(), c.application);
        std::remove(path.c_str());
    }
}

TEST_F(ScriptCommands, EditScriptWithoutAnApplicationOrPathStartsNothing) {
    std::string refused = temp->file("refused");
    std::string started = temp->file("started");
    ASSERT_EQ(::setenv("ARGV_RECORDER_OUT", refused.c_str(), 1), 0);
    startScript("quiet.qsx", "text");
    module.editScript();
    chooseEditor(module, ARGV_RECORDER_PROGRAM);
    module.setPath("");
    module.editScript();
    // A launch that works, started after the two that must not have happened.
    ASSERT_EQ(::setenv("ARGV_RECORDER_OUT", started.c_str(), 1), 0);
    startScript("quiet.qsx", "text");
    module.editScript();
    ASSERT_TRUE(waitFor([&] { return fileExists(started); }));
    EXPECT_FALSE(fileExists(refused));
    ::unsetenv("ARGV_RECORDER_OUT");
}

} // namespace
