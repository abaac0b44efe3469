// The module's context menu and its script file commands, with scripted dialogs, a temporary
// plug-in folder and user folder, and a test engine under its own extension.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <norvo/host/dialogs.hpp>
#include <norvo/ui/menu.hpp>
#include <norvo/ui/pickbox.h>

#include "Scriblet.hpp"
#include "Settings.hpp"
#include "commands_fixture.hpp"

using namespace commands_test;
namespace host = norvo::host;

namespace {

// The item with this text, or with this text and the reason why it is greyed.
norvo::ui::MenuItem* findItem(norvo::ui::Menu& menu, const std::string& text) {
    // The prefix test includes the space and the opening parenthesis, so "Edit script" matches
    // "Edit script (no script file)" but not an item whose name merely starts with the same words.
    // Children that are not menu items, such as the separator, fail the cast and are passed over.
    for (norvo::widget::Widget* child : menu.children)
        if (auto* item = dynamic_cast<norvo::ui::MenuItem*>(child))
            if (item->text == text || item->text.rfind(text + " (", 0) == 0) return item;
    // Null means that no child matched; trigger turns that into a test failure that names the
    // text.
    return nullptr;
}

// Hands a left press straight to the item's own handler, with no window, pointer position or
// release involved.
void click(norvo::ui::MenuItem* item) {
    norvo::event::Button press;
    press.action = norvo::event::PRESS;
    press.button = norvo::event::BUTTON_LEFT;
    item->onButton(press);
}

// Builds the module's menu and clicks the item with this text.
void trigger(Scriblet& module, const std::string& text) {
    // The menu and its items live only until this function returns. The ScriptCommands object is a
    // temporary that is gone before the click, so an item's action has to work without it.
    norvo::ui::Menu menu;
    ScriptCommands(module).appendContextMenu(&menu);
    norvo::ui::MenuItem* item = findItem(menu, text);
    // A failed ASSERT returns from this helper only. The calling test goes on, so its later
    // expectations may fail as well when an item is missing.
    ASSERT_NE(item, nullptr) << text;
    click(item);
}

// The names in folder but "." and "..".
size_t entriesIn(const std::string& folder) {
    // Names that start with a dot are counted too, so a hidden temporary file shows up. A folder
    // that cannot be opened gives 0, the same as an empty one.
    size_t count = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    while (dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++count;
    ::closedir(dir);
    return count;
}

// Runs action in a child process whose files cannot grow past limit bytes, with SIGXFSZ
// ignored, so that a write stops part way with EFBIG as on a disk that fills up meanwhile.
// What action returns comes back through a pipe; a child that has not finished within 20 s
// is killed and its partial answer returned.
std::string inChildWithFileLimit(rlim_t limit, const std::function<std::string()>& action) {
    // The pipe carries the answer because the child works on a copy of the memory: whatever action
    // does to the module is lost with the child, while its changes to files stay and can be
    // checked by the parent.
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        ::close(fds[0]);
        // The default action of SIGXFSZ ends the process; ignored, it lets the write return with
        // an error that the code under test can report.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit fileSize;
        ::getrlimit(RLIMIT_FSIZE, &fileSize);
        // Only the soft limit is lowered. The hard limit stays as it was read, and the limit
        // applies to regular files, so the answer can still go through the pipe at any length.
        fileSize.rlim_cur = limit;
        std::string answer =
            ::setrlimit(RLIMIT_FSIZE, &fileSize) == 0 ? action() : "setrlimit failed";
        // A write may take only part of the answer, so done moves on by what was taken. The _exit
        // after the loop keeps the child from running the rest of the test and the exit handlers
        // that it inherited.
        for (size_t done = 0; done < answer.size();) {
            ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end just above. Were it still open, read would not see
    // the end of the pipe when the child exits, and the loop would last until the deadline.
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The wait is cut into steps of 100 ms so that the deadline is checked between them. A
        // timeout and an interrupted poll both just go round again.
        struct pollfd ready = {fds[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // Zero is the end of the pipe: the child has closed its end, so the answer is complete.
        if (n <= 0) break;
        answer.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    // With WNOHANG, 0 means that the child is still running, and it is killed. The waitpid below
    // then reaps it; if this call has already done so, that one returns at once with an error that
    // does not matter.
    if (::waitpid(pid, nullptr, WNOHANG) == 0) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return answer;
}

// Builds a new menu for each call, so the result reflects the module and the settings as they are
// now. The item is found whether or not a reason follows its name.
bool editEnabled(Scriblet& module) {
    norvo::ui::Menu menu;
    ScriptCommands(module).appendContextMenu(&menu);
    return !findItem(menu, "Edit script")->disabled;
}

// Returns the full text, with the reason in parentheses when the item is greyed, which findItem
// accepts in either form.
std::string editItemText(Scriblet& module) {
    norvo::ui::Menu menu;
    ScriptCommands(module).appendContextMenu(&menu);
    return findItem(menu, "Edit script")->text;
}

// Makes application the text editor through its menu item and scripted dialog.
void chooseEditor(Scriblet& module, const std::string& application) {
    // The answer has to be queued before the click, since the dialog is opened and answered while
    // the click is handled.
    host::pushFileAnswer(application);
    trigger(module, "Set text editor application");
}

// Each test gets a fixture object of its own, and with it a new module without a script. The base
// class is built first, so the folders it prepares are there before the module is.
class ScriptCommandsTest : public CommandsFixture {
protected:
    // Only forms a path in the temporary folder; nothing is created there.
    std::string script(const std::string& name) { return temp->file(name); }
    // A running script file of the test engine.
    std::string startScript(const std::string& name, const std::string& text) {
        // The file is written before setPath because setPath reads it: in the other order the
        // module would be pointed at a missing or an outdated file.
        std::string path = script(name);
        writeFile(path, text);
        module.setPath(path);
        return path;
    }
    Scriblet module;
};

TEST_F(ScriptCommandsTest, MenuHasItsElevenEntriesInOrder) {
    norvo::ui::Menu menu;
    ScriptCommands(module).appendContextMenu(&menu);
    // The empty string stands for the separator between the script commands and the settings. The
    // greyed Edit item is listed with its reason, as the module has no path yet.
    std::vector<std::string> expected = {"New script",
                                         "Load script",
                                         "Reload script",
                                         "Save script as",
                                         "Edit script (no script file)",
                                         "Show messages",
                                         "",
                                         "Set text editor application",
                                         "Set Pure Data application",
                                         "Run scripts in their own process",
                                         "Run every script in a sandbox"};
    // Fatal on purpose: with more children than expected texts, the loop below would index past
    // the end of the vector.
    ASSERT_EQ(menu.children.size(), expected.size());
    size_t index = 0;
    for (norvo::widget::Widget* child : menu.children) {
        // The cast gives null for the separator, so item is used only in the branch for entries
        // that have a text.
        auto* item = dynamic_cast<norvo::ui::MenuItem*>(child);
        if (expected[index].empty()) {
            EXPECT_NE(dynamic_cast<norvo::ui::MenuSeparator*>(child), nullptr);
        } else {
            ASSERT_NE(item, nullptr) << expected[index];
            EXPECT_EQ(item->text, expected[index]);
            // The application items show which one is set; scripts run apart by default.
            bool application = expected[index].rfind("Set ", 0) == 0;
            bool runApart = expected[index] == "Run scripts in their own process";
            // Three outcomes: "not set" for the two items that begin with "Set ", a check mark for
            // running apart, and nothing for the others, the sandbox item included, which is
            // therefore off by default.
            EXPECT_EQ(item->rightText, application ? "not set" : runApart ? "\u2714" : "");
            EXPECT_EQ(item->disabled, expected[index].rfind("Edit script", 0) == 0)
                << expected[index];
        }
        ++index;
    }
}

TEST_F(ScriptCommandsTest, TheMenuShowsWhichApplicationIsSet) {
    // The application does not have to exist to be chosen. Of "/opt/editors/my editor" the menu
    // shows the last part, "my editor", and the other application stays unset.
    chooseEditor(module, "/opt/editors/my editor");
    norvo::ui::Menu menu;
    ScriptCommands(module).appendContextMenu(&menu);
    EXPECT_EQ(findItem(menu, "Set text editor application")->rightText, "my editor");
    EXPECT_EQ(findItem(menu, "Set Pure Data application")->rightText, "not set");
}

TEST_F(ScriptCommandsTest, NewScriptProposesUntitledWithTheCurrentExtension) {
    struct Case {
        // Null stands for a module without a path; any other value is taken below the temporary
        // folder.
        const char* current;
        const char* proposed;
    };
    // Without a file, the extension of a registered engine: the first in the registry.
    for (Case c : {Case{nullptr, "Untitled.csd"}, Case{"a.qsx", "Untitled.qsx"},
                   Case{"noextension", "Untitled."}, Case{"a.b/plain", "Untitled."}}) {
        SCOPED_TRACE(c.current ? c.current : "(no path)");
        // Scripted dialogs are switched on anew in each round, so that the list of calls holds
        // just this round's dialog and the count of 1 below is right.
        host::setScriptedDialogs(true);
        // None of these files is created, as the proposal depends on the path's text alone. In
        // "a.b/plain" the dot belongs to the folder, so the extension is empty and "Untitled." is
        // proposed.
        module.setPath(c.current ? script(c.current) : "");
        host::pushFileCancel();
        trigger(module, "New script");
        auto calls = host::fileDialogCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].action, PICKBOX_SAVE);
        // Nothing plays here, because the files are missing, so the dialog opens among the
        // examples even when the path points into the temporary folder.
        EXPECT_EQ(calls[0].dir, pluginFolder + "/examples");
        EXPECT_TRUE(calls[0].hasFilename);
        EXPECT_EQ(calls[0].filename, c.proposed);
        EXPECT_EQ(calls[0].filters, "");
    }
}

TEST_F(ScriptCommandsTest, CancelledNewScriptLeavesTheRunningScript) {
    std::string path = startScript("a.qsx", "running");
    host::pushFileCancel();
    trigger(module, "New script");
    // Path, text and engine are compared one by one, since a cancelled dialog could disturb any of
    // them without the others.
    EXPECT_EQ(module.pathCopy(), path);
    EXPECT_EQ(module.scriptCopy(), "running");
    EXPECT_EQ(module.engineNameCopy(), TEST_ENGINE_NAME);
}

TEST_F(ScriptCommandsTest, NewScriptRefusesNamesWithoutARegisteredExtension) {
    struct Case {
        const char* chosen;
        const char* message;
    };
    // The extension is looked for in the last part of the path only, so "dotted.dir/plain" counts
    // as having none. The message repeats the extension as typed: "SBT" is not turned into lower
    // case.
    for (Case c : {Case{"plain", "File extension required"},
                   Case{"Untitled.js", "File extension \"js\" not recognized"},
                   Case{"upper.SBT", "File extension \"SBT\" not recognized"},
                   Case{"dotted.dir/plain", "File extension required"}}) {
        SCOPED_TRACE(c.chosen);
        std::string path = startScript("a.qsx", "running");
        // The engine is remembered by its address: the same pointer afterwards shows that the
        // script was not stopped and started again, which equal text and path alone would not
        // show.
        ScriptEngine* engine = module.playingEngine();
        host::pushFileAnswer(script(c.chosen));
        trigger(module, "New script");
        EXPECT_EQ(module.messageCopy(), c.message);
        // A refused name leaves the running script as it was.
        EXPECT_EQ(module.pathCopy(), path);
        EXPECT_EQ(module.scriptCopy(), "running");
        EXPECT_EQ(module.playingEngine(), engine);
        // The name is checked before anything is written, so a refusal must not leave an empty
        // file under the chosen name.
        EXPECT_FALSE(fileExists(script(c.chosen)));
    }
}

TEST_F(ScriptCommandsTest, NewScriptWithARefusedNameKeepsThePatchText) {
    // A patch whose script file is gone: its text is the only copy of the script.
    json_t* patchJ =
        json_pack("{s:s, s:s}", "path", script("gone.qsx").c_str(), "script", "only copy");
    // No file exists at this path, so the text can come only from the patch's "script" member, and
    // the patch has to keep carrying it.
    module.dataFromJson(patchJ);
    json_decref(patchJ);
    host::pushFileAnswer(script("plain"));
    trigger(module, "New script");
    EXPECT_EQ(module.messageCopy(), "File extension required");
    json_t* savedJ = module.dataToJson();
    // Strings taken from savedJ belong to it, so they are compared before it is released.
    EXPECT_STREQ(json_string_value(json_object_get(savedJ, "path")), script("gone.qsx").c_str());
    EXPECT_STREQ(json_string_value(json_object_get(savedJ, "script")), "only copy");
    json_decref(savedJ);
}

TEST_F(ScriptCommandsTest, NewScriptCopiesTheTemplateByteForByteAndLoadsIt) {
    std::string templateText = readFile(templatePath);
    std::string target = script("b.qsx");
    // An existing file that the user agrees to replace is overwritten with the template.
    writeFile(target, "old content that is longer than the template, so no tail may remain....");
    // Two dialogs follow each other in this command: the file choice, then the question about
    // replacing. Both answers must be queued before the trigger.
    host::pushFileAnswer(target);
    host::pushMessageAnswer(true);
    trigger(module, "New script");
    // The whole file is compared, so a leftover tail of the longer old text would be noticed.
    EXPECT_EQ(readFile(target), templateText);
    EXPECT_EQ(module.pathCopy(), target);
    EXPECT_EQ(module.scriptCopy(), templateText);
    EXPECT_EQ(module.engineNameCopy(), TEST_ENGINE_NAME);
    // No editor is set: the panel says how to set one.
    EXPECT_EQ(module.messageCopy().rfind("Made b.qsx; to edit it", 0), 0u) << module.messageCopy();
}

TEST_F(ScriptCommandsTest, NewScriptOnTheTemplateItselfKeepsIt) {
    std::string templateText = readFile(templatePath);
    // Source and target are one file here. Opening the target for writing before the template had
    // been read would empty the template, and both comparisons below would fail.
    host::pushFileAnswer(templatePath);
    host::pushMessageAnswer(true);
    trigger(module, "New script");
    EXPECT_EQ(readFile(templatePath), templateText);
    EXPECT_EQ(module.scriptCopy(), templateText);
}

TEST_F(ScriptCommandsTest, NewScriptWithoutATemplateLeavesAnEmptyFile) {
    // Without a template there is nothing to copy, and that does not count as a failure: the new
    // file is made empty and the module still moves to it.
    std::remove(templatePath.c_str());
    std::string target = script("c.qsx");
    host::pushFileAnswer(target);
    trigger(module, "New script");
    // Existence is checked apart from the content, because the point is an empty file rather than
    // no file.
    EXPECT_TRUE(fileExists(target));
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(module.pathCopy(), target);
    EXPECT_EQ(module.scriptCopy(), "");
}

TEST_F(ScriptCommandsTest, NewScriptOpensTheNewFileInTheEditor) {
    std::string record = temp->file("record");
    // The variable tells the recorder program where to write. The program inherits it from this
    // process, so it has to be set before the editor is started.
    ASSERT_EQ(::setenv("ARGV_RECORDER_OUT", record.c_str(), 1), 0);
    chooseEditor(module, ARGV_RECORDER_PROGRAM);
    std::string target = script("d.qsx");
    host::pushFileAnswer(target);
    trigger(module, "New script");
    // The editor runs as a process of its own and the command does not wait for it, so the test
    // waits for its record to appear.
    ASSERT_TRUE(waitFor([&] { return fileExists(record); }));
    // The record gives the number of arguments, then each one's length and text; a target of 20
    // bytes gives "arg 20" and the path on the next line. The lengths show that a path arrives as
    // one argument with nothing added.
    std::string expected =
        "argc 2\narg " + std::to_string(std::string(ARGV_RECORDER_PROGRAM).size()) +
        "\n" ARGV_RECORDER_PROGRAM "\narg " + std::to_string(target.size()) + "\n" + target + "\n";
    // Only the beginning is compared, so whatever the record holds after the arguments has no
    // effect.
    EXPECT_EQ(readFile(record).substr(0, expected.size()), expected);
    ::unsetenv("ARGV_RECORDER_OUT");
}

TEST_F(ScriptCommandsTest, NewScriptWithoutAnEditorSaysHowToSetOne) {
    host::pushFileAnswer(script("n.qsx"));
    trigger(module, "New script");
    // The missing editor does not hold back the command: the file is made and loaded all the same,
    // and only the message differs.
    EXPECT_EQ(module.pathCopy(), script("n.qsx"));
    EXPECT_EQ(module.messageCopy(), "Made n.qsx; to edit it, choose an editor with \"Set text "
                                    "editor application\" in this menu");
}

// Save as and New script start beside the script that plays, so that the user's work does not
// land among the plug-in's own examples; Load script starts where a script last came from.
TEST_F(ScriptCommandsTest, DialogsStartWhereTheUserWorks) {
    std::string examples = pluginFolder + "/examples";
    std::string work = temp->file("work"), other = temp->file("other");
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    writeFile(work + "/a.qsx", "a");
    writeFile(other + "/b.qsx", "b");
    // The folder that each of the three dialogs opens in now.
    auto folders = [&] {
        // Each dialog is cancelled, so asking for the folders does not change them. The results
        // are in the order New, Save as, Load.
        std::vector<std::string> dirs;
        for (const char* command : {"New script", "Save script as", "Load script"}) {
            host::setScriptedDialogs(true);
            host::pushFileCancel();
            trigger(module, command);
            auto calls = host::fileDialogCalls();
            // Save as opens no dialog when there is no script to save, which appears here as
            // "(none)".
            dirs.push_back(calls.empty() ? "(none)" : calls[0].dir);
        }
        return dirs;
    };
    using Dirs = std::vector<std::string>;
    EXPECT_EQ(folders(), (Dirs{examples, "(none)", examples})) << "nothing plays";
    module.setPath(work + "/a.qsx");
    // No file has been chosen through Load script yet, so its dialog follows the playing script
    // like the other two.
    EXPECT_EQ(folders(), (Dirs{work, work, work})) << "a script plays";
    host::pushFileAnswer(other + "/b.qsx");
    trigger(module, "Load script");
    EXPECT_EQ(folders(), (Dirs{other, other, other})) << "loaded from another folder";
    // Setting the path directly does not touch the folder that Load script remembered: New and
    // Save as go back to work while Load stays at other.
    module.setPath(work + "/a.qsx");
    EXPECT_EQ(folders(), (Dirs{work, work, other})) << "the patch moved it back";
    // The folder is a setting: the next session's Load script starts there too.
    json_t* settingsJ = settingsToJson();
    EXPECT_STREQ(json_string_value(json_object_get(settingsJ, "lastScriptFolder")), other.c_str());
    json_decref(settingsJ);
    // A script from a folder that is gone leaves the examples.
    module.setPath(temp->file("gone/c.qsx"));
    // Only New script is looked at here; its fallback must be a folder that exists, and the
    // playing script's folder does not.
    EXPECT_EQ(folders()[0], examples);
}

TEST_F(ScriptCommandsTest, LoadScriptSetsTheChosenPath) {
    std::string path = script("e.qsx");
    writeFile(path, "loaded");
    host::pushFileAnswer(path);
    trigger(module, "Load script");
    auto calls = host::fileDialogCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, PICKBOX_OPEN);
    EXPECT_EQ(calls[0].dir, pluginFolder + "/examples");
    // An open dialog proposes no name, in contrast to the save dialogs, which start with an
    // "Untitled" one.
    EXPECT_FALSE(calls[0].hasFilename);
    EXPECT_EQ(calls[0].filters, "");
    EXPECT_EQ(module.pathCopy(), path);
    EXPECT_EQ(module.scriptCopy(), "loaded");

    // The second round cancels while a script is loaded, and the loaded script must survive that.
    host::pushFileCancel();
    trigger(module, "Load script");
    EXPECT_EQ(module.pathCopy(), path);
    EXPECT_EQ(module.scriptCopy(), "loaded");
}

TEST_F(ScriptCommandsTest, LoadScriptOfAnUnknownExtensionReportsNoEngine) {
    std::string path = script("f.txt");
    writeFile(path, "text");
    host::pushFileAnswer(path);
    trigger(module, "Load script");
    // New script refuses an unknown extension, whereas Load script takes the path and then reports
    // that no engine runs it.
    EXPECT_EQ(module.pathCopy(), path);
    EXPECT_EQ(module.messageCopy(), "No engine for .txt extension");
}

TEST_F(ScriptCommandsTest, ReloadReadsTheFileAgain) {
    std::string path = startScript("g.qsx", "first");
    // An old message is planted so that the empty one below shows that a reload clears it.
    module.setMessage("left from before");
    trigger(module, "Reload script");
    EXPECT_EQ(module.scriptCopy(), "first");
    EXPECT_EQ(module.messageCopy(), "");
    // The change on disk alone is not what is tested: the new text is expected only after the
    // second reload.
    writeFile(path, "second");
    trigger(module, "Reload script");
    EXPECT_EQ(module.scriptCopy(), "second");
}

TEST_F(ScriptCommandsTest, SaveScriptAsWritesTheScriptAndMovesToIt) {
    struct Case {
        const char* current;
        const char* proposed;
        const char* chosen;
        // The name after completion. A chosen name without a dot gets the current script's
        // extension: "y" beside "x.qsx" becomes "y.qsx", "z" beside "noextension" gets an empty
        // one and becomes "z.", and "y.txt" stays as typed.
        const char* written;
        // Empty when an engine runs the written file. The check of the module's text below relies
        // on this: with a message, no text is expected, although the file itself has been written.
        const char* message;
    };
    for (Case c : {Case{"x.qsx", "Untitled.qsx", "y", "y.qsx", ""},
                   Case{"x.qsx", "Untitled.qsx", "y.txt", "y.txt", "No engine for .txt extension"},
                   Case{"noextension", "Untitled.", "z", "z.",
                        "No engine for z.: its name has no extension"}}) {
        SCOPED_TRACE(c.chosen);
        host::setScriptedDialogs(true);
        // No newline is added to a text that lacks one.
        std::string text = std::string("text of ") + c.current + "\r\n\xc3\xa9 no newline";
        startScript(c.current, text);
        // A file that no engine runs is not read: such a module's text is one it was given.
        if (module.scriptCopy().empty()) module.setScript(text);
        host::pushFileAnswer(script(c.chosen));
        trigger(module, "Save script as");
        auto calls = host::fileDialogCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].action, PICKBOX_SAVE);
        // Beside the script that plays.
        EXPECT_EQ(calls[0].dir, temp->path);
        EXPECT_EQ(calls[0].filename, c.proposed);
        EXPECT_EQ(calls[0].filters, "");
        EXPECT_EQ(readFile(script(c.written)), text);
        EXPECT_EQ(module.pathCopy(), script(c.written));
        // The module reads the file that it moves to, unless no engine runs it.
        EXPECT_EQ(module.scriptCopy(), *c.message ? "" : text);
        EXPECT_EQ(module.messageCopy(), c.message);
    }
}

// Every dialog names an existing file without a question of its own: the module asks one,
// whether the name was typed whole or completed with the extension, with Cancel the default.
TEST_F(ScriptCommandsTest, BothCommandsAskBeforeReplacingAFile) {
    // NONE queues no answer. Where a question is asked, it then falls to the default, Cancel;
    // where none is asked, nothing was needed.
    enum Answer { NONE, CANCEL, OK };
    struct Case {
        const char* command;
        const char* chosen;
        const char* written;
        bool exists;
        Answer answer;
    };
    // The question has to be about the completed name: "precious" turns into "precious.qsx"
    // through the extension of current.qsx, and it is that file which exists.
    for (Case c : {Case{"Save script as", "precious", "precious.qsx", true, NONE},
                   Case{"Save script as", "precious", "precious.qsx", true, CANCEL},
                   Case{"Save script as", "precious", "precious.qsx", true, OK},
                   Case{"Save script as", "typed.qsx", "typed.qsx", true, NONE},
                   Case{"Save script as", "typed.qsx", "typed.qsx", true, OK},
                   Case{"Save script as", "fresh", "fresh.qsx", false, NONE},
                   Case{"New script", "typed.qsx", "typed.qsx", true, NONE},
                   Case{"New script", "typed.qsx", "typed.qsx", true, CANCEL},
                   Case{"New script", "typed.qsx", "typed.qsx", true, OK},
                   Case{"New script", "fresh.qsx", "fresh.qsx", false, NONE}}) {
        SCOPED_TRACE(std::string(c.command) + " " + c.chosen + " answered " +
                     std::to_string(c.answer));
        host::setScriptedDialogs(true);
        std::string current = startScript("current.qsx", "new text");
        std::string target = script(c.written);
        // Rounds share their file names, so what an earlier one wrote is removed first; otherwise
        // a target meant to be new could already be there.
        std::remove(target.c_str());
        if (c.exists) writeFile(target, "precious text");
        host::pushFileAnswer(script(c.chosen));
        if (c.answer != NONE) host::pushMessageAnswer(c.answer == OK);
        trigger(module, c.command);
        auto questions = host::messageDialogCalls();
        ASSERT_EQ(questions.size(), c.exists ? 1u : 0u);
        if (c.exists) {
            EXPECT_EQ(questions[0].level, PICKBOX_WARNING);
            EXPECT_EQ(questions[0].buttons, PICKBOX_OK_CANCEL);
            EXPECT_EQ(questions[0].message, "A file named \"" + std::string(c.written) +
                                                "\" already exists in " + temp->path +
                                                ". Replace it?");
        }
        // A file that exists with NONE or CANCEL gives false, so the old text and the current path
        // stay. A fresh target gives true without any answer.
        bool replaced = !c.exists || c.answer == OK;
        bool isNew = std::string(c.command) == "New script";
        // The two commands differ in what they write: New script the template, Save script as the
        // text that is running.
        std::string written = isNew ? readFile(templatePath) : "new text";
        EXPECT_EQ(readFile(target), replaced ? written : "precious text");
        EXPECT_EQ(module.pathCopy(), replaced ? target : current);
        EXPECT_EQ(module.scriptCopy(), replaced ? written : "new text");
    }
}

// A write that fails leaves the running script, its text, path and engine, and says why in
// the system's words; nothing is left at the target.
TEST_F(ScriptCommandsTest, AFailedWriteKeepsEverythingAndSaysWhy) {
    // Mode 0555 allows listing but no new entries. This holds for an ordinary user; root may write
    // there whatever the mode says.
    std::string readOnly = temp->file("read-only");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
    // A folder with a script's name: its extension is accepted, so New script gets as far as the
    // write, which is where it is meant to fail.
    std::string folderTarget = temp->file("taken.qsx");
    ASSERT_EQ(::mkdir(folderTarget.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string target;
        const char* reason;
    };
    for (const char* command : {"Save script as", "New script"}) {
        for (const Case& c :
             {Case{"a read-only folder", readOnly + "/x.qsx", "Permission denied"},
              Case{"a missing folder", temp->file("missing/x.qsx"), "No such file or directory"},
              Case{"a target that is a folder", folderTarget, "Is a directory"}}) {
            SCOPED_TRACE(std::string(command) + " to " + c.name);
            host::setScriptedDialogs(true);
            std::string current = startScript("current.qsx", "the only text");
            // Taken after the script has been started for this round, so a different pointer later
            // would mean that the failed command restarted it.
            ScriptEngine* engine = module.playingEngine();
            host::pushFileAnswer(c.target);
            // A target that exists is asked about first; the answer is to replace it.
            host::pushMessageAnswer(true);
            trigger(module, command);
            EXPECT_EQ(module.messageCopy(), "Could not write " + c.target + ": " + c.reason);
            EXPECT_EQ(module.pathCopy(), current);
            EXPECT_EQ(module.scriptCopy(), "the only text");
            EXPECT_EQ(module.playingEngine(), engine);
            EXPECT_EQ(module.engineNameCopy(), TEST_ENGINE_NAME);
            // The running script's own file is checked too, since the module's copy alone would
            // not show damage on disk.
            EXPECT_EQ(readFile(current), "the only text");
        }
    }
    // No temporary file is left behind either.
    EXPECT_EQ(entriesIn(readOnly), 0u);
    ::chmod(readOnly.c_str(), 0755);
}

// A disk that fills during the write: the file stops part way. Nothing of it may be left at
// the target or beside it, a file that was there keeps its text, and the module keeps its
// script, path and engine.
TEST_F(ScriptCommandsTest, AWriteThatRunsOutOfSpaceKeepsEverythingAndLeavesNoPart) {
    std::string folder = temp->file("out");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // Larger than the limit, as the template is.
    std::string text = "the only text\n" + std::string(64 * 1024, 'x');
    // The text has 14 + 65536 = 65550 bytes, far above the limit of 16 used below, so Save script
    // as is bound to stop part way.
    for (const char* command : {"Save script as", "New script"}) {
        for (bool exists : {false, true}) {
            SCOPED_TRACE(std::string(command) + (exists ? " over a file" : " to a new file"));
            host::setScriptedDialogs(true);
            // The script is started here, outside the child, because writing its file under the
            // limit would fail before the command was reached.
            std::string current = startScript("current.qsx", text);
            std::string target = folder + "/full.qsx";
            std::remove(target.c_str());
            if (exists) writeFile(target, "precious text");
            host::pushFileAnswer(target);
            host::pushMessageAnswer(true);
            std::string seen = inChildWithFileLimit(16, [&] {
                // A forked child has the same addresses as its parent, so the engine pointer can
                // be compared there as usual. The module's state has to be judged inside the
                // child, as its copy ends with it.
                ScriptEngine* engine = module.playingEngine();
                trigger(module, command);
                bool kept = module.pathCopy() == current && module.scriptCopy() == text &&
                            module.playingEngine() == engine &&
                            module.engineNameCopy() == TEST_ENGINE_NAME;
                return std::string(kept ? "kept" : "changed") + "\n" + module.messageCopy();
            });
            EXPECT_EQ(seen, "kept\nCould not write " + target + ": File too large");
            EXPECT_EQ(readFile(current), text);
            if (exists) {
                EXPECT_EQ(readFile(target), "precious text");
            }
            EXPECT_EQ(fileExists(target), exists);
            // Only the old target may be counted, 1 when it existed and 0 otherwise, so a
            // temporary file left beside it would raise the count.
            EXPECT_EQ(entriesIn(folder), exists ? 1u : 0u);
        }
    }
}

TEST_F(ScriptCommandsTest, SaveScriptAsOntoItsOwnFileRewritesAndReloads) {
    std::string path = startScript("same.qsx", "kept text");
    host::pushFileAnswer(path);
    trigger(module, "Save script as");
    EXPECT_EQ(readFile(path), "kept text");
    EXPECT_EQ(module.pathCopy(), path);
    EXPECT_EQ(module.scriptCopy(), "kept text");
    EXPECT_EQ(module.engineNameCopy(), TEST_ENGINE_NAME);
}

TEST_F(ScriptCommandsTest, SaveScriptAsWithoutAScriptOpensNoDialog) {
    module.setPath(script("missing.qsx"));
    // This answer is there to be ignored: if a dialog did open, it would pick never.qsx and the
    // checks below would notice the file.
    host::pushFileAnswer(script("never.qsx"));
    trigger(module, "Save script as");
    EXPECT_TRUE(host::fileDialogCalls().empty());
    EXPECT_FALSE(fileExists(script("never.qsx")));
    EXPECT_EQ(module.pathCopy(), script("missing.qsx"));
}

TEST_F(ScriptCommandsTest, SaveScriptAsCancelledChangesNothing) {
    std::string path = startScript("h.qsx", "stays");
    host::pushFileCancel();
    trigger(module, "Save script as");
    EXPECT_EQ(module.pathCopy(), path);
    EXPECT_EQ(module.scriptCopy(), "stays");
}

TEST_F(ScriptCommandsTest, EditScriptIsEnabledOnlyForAReadableFileWithItsApplication) {
    struct Case {
        const char* name; // null: no path
        bool create;
        const char* editor;
        const char* pdEditor;
        bool enabled;
        const char* application;
        // The item's text: a greyed one says why.
        const char* shown;
    };
    // These programs are never started here; the test only builds menus and asks which application
    // would be used.
    const char* ed = "/usr/bin/ed";
    const char* pd = "/usr/bin/pd";
    const char* editable = "Edit script";
    const char* noEditor = "Edit script (set a text editor first)";
    const char* noPd = "Edit script (set a Pure Data application first)";
    // The file's state comes before the application: a missing file is named as the reason
    // although both applications are set. Only a lower-case "pd" extension selects the Pure Data
    // application, so "upper.PD" goes to the text editor.
    for (Case c : {Case{nullptr, false, ed, pd, false, "", "Edit script (no script file)"},
                   Case{"missing.qsx", false, ed, pd, false, "\"/usr/bin/ed\"",
                        "Edit script (its file is missing)"},
                   Case{"plain.qsx", true, nullptr, pd, false, "", noEditor},
                   Case{"plain.qsx", true, ed, nullptr, true, "\"/usr/bin/ed\"", editable},
                   Case{"patch.pd", true, ed, nullptr, false, "", noPd},
                   Case{"patch.pd", true, nullptr, pd, true, "\"/usr/bin/pd\"", editable},
                   Case{"upper.PD", true, nullptr, pd, false, "", noEditor},
                   Case{"upper.PD", true, ed, nullptr, true, "\"/usr/bin/ed\"", editable},
                   Case{"noextension", true, ed, pd, true, "\"/usr/bin/ed\"", editable}}) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(no path)") + " editor " +
                     (c.editor ? "set" : "empty") + " pd " + (c.pdEditor ? "set" : "empty"));
        // The settings outlive a round, so an application chosen in the previous one would
        // otherwise still count as set.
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
        EXPECT_EQ(editItemText(module), c.shown);
        // The application is returned in double quotes, and independently of whether the item is
        // enabled: a missing file still has its editor.
        EXPECT_EQ(ScriptCommands(module).getEditorPath(), c.application);
        std::remove(path.c_str());
    }
}

TEST_F(ScriptCommandsTest, EditScriptWithoutAnApplicationOrPathStartsNothing) {
    std::string refused = temp->file("refused");
    std::string started = temp->file("started");
    ASSERT_EQ(::setenv("ARGV_RECORDER_OUT", refused.c_str(), 1), 0);
    startScript("quiet.qsx", "text");
    // The script is there but no editor is set. The second call below reverses this, with an
    // editor set and no path.
    ScriptCommands(module).editScript();
    chooseEditor(module, ARGV_RECORDER_PROGRAM);
    module.setPath("");
    ScriptCommands(module).editScript();
    // A launch that works, started after the two that must not have happened.
    ASSERT_EQ(::setenv("ARGV_RECORDER_OUT", started.c_str(), 1), 0);
    startScript("quiet.qsx", "text");
    ScriptCommands(module).editScript();
    // A started program leaves its record some time later, so looking for refused at once would
    // prove little. Waiting for a later launch to finish gives a wrongly started one time to show.
    ASSERT_TRUE(waitFor([&] { return fileExists(started); }));
    EXPECT_FALSE(fileExists(refused));
    ::unsetenv("ARGV_RECORDER_OUT");
}

// A failed launch says why on the panel, in the launcher's words.
TEST_F(ScriptCommandsTest, EditScriptWithAnEditorThatCannotStartSaysWhy) {
    struct Case {
        std::string editor;
        const char* reason;
    };
    // The second editor is a folder, which cannot be executed, and the system reports that as a
    // denied permission rather than as a missing file.
    for (const Case& c : {Case{temp->file("no such editor"), "No such file or directory"},
                          Case{temp->path, "Permission denied"}}) {
        SCOPED_TRACE(c.editor);
        chooseEditor(module, c.editor);
        startScript("edited.qsx", "text");
        trigger(module, "Edit script");
        // Read straight after the click, so the failure has to be known by the time the command
        // returns. The path appears without the quotes that the setting holds.
        EXPECT_EQ(module.messageCopy(), "Could not start " + c.editor + ": " + c.reason);
        EXPECT_EQ(module.scriptCopy(), "text");
    }
}

} // namespace
