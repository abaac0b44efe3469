// The settings file: loading whatever the user folder holds, saving it whole and atomically,
// and the application dialog.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>
#include <norvo/asset.hpp>
#include <norvo/host/dialogs.hpp>
#include <norvo/host/log.hpp>
#include <norvo/host/runtime.hpp>
#include <norvo/ui/pickbox.h>

#include "Settings.hpp"
#include "commands_fixture.hpp"

using namespace commands_test;
namespace host = norvo::host;

namespace {

// The settings belong to the process and are reached through free functions, so the tests in this
// class prepare them with presetSettings or a file, act, and then compare both memory and disk.
class Settings : public CommandsFixture {
protected:
    std::string settingsFile() { return userFolder + "/Ostrel-Scriblet.json"; }
    // Sets both settings as a previous load or choice would have.
    void presetSettings(const char* editor, const char* pdEditor) {
        // Goes through settingsFromJson and leaves the disk alone, so a test can tell values in
        // memory from those in the file.
        json_t* rootJ = json_pack("{s:s, s:s}", "editorPath", editor, "pdEditorPath", pdEditor);
        settingsFromJson(rootJ);
        json_decref(rootJ);
    }
    std::vector<std::string> userFolderEntries() {
        std::vector<std::string> names;
        DIR* dir = ::opendir(userFolder.c_str());
        // A folder that cannot be opened gives an empty list. Names that start with a dot are
        // skipped, and the rest is sorted because readdir promises no order.
        while (struct dirent* entry = dir ? ::readdir(dir) : nullptr)
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        if (dir) ::closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The file as the host writes it: two-space indentation, keys in order, no trailing newline.
std::string expectedFile(const std::string& editorJson, const std::string& pdEditorJson) {
    // Both arguments must already be JSON literals with their outer quotes, as jsonString returns
    // them; an unset value is passed as two quote characters.
    return "{\n  \"editorPath\": " + editorJson + ",\n  \"pdEditorPath\": " + pdEditorJson + "\n}";
}

// A text as a JSON string literal.
std::string jsonString(const std::string& text) {
    // For text that is not UTF-8 json_string gives null, json_dumps then gives null as well, and
    // the marker text is returned. JSON_ENCODE_ANY is needed because a bare string is neither an
    // object nor an array.
    json_t* stringJ = json_string(text.c_str());
    char* dumped = json_dumps(stringJ, JSON_ENCODE_ANY);
    std::string result = dumped ? dumped : "(not UTF-8)";
    free(dumped);
    json_decref(stringJ);
    return result;
}

TEST_F(Settings, LoadKeepsWhatTheFileDoesNotSetAsAString) {
    struct Case {
        const char* name;
        const char* content; // null: no file
        const char* editor;
        const char* pdEditor;
    };
    // A stored path includes its own double quotes, so in a JSON file they appear escaped inside
    // the string's quotes.
    const char* before = "\"/before/editor\"";
    const char* beforePd = "\"/before/pd\"";
    // Each member is judged alone: a missing one or one of another type keeps the earlier value,
    // while an empty string is a string and clears it. The non-ASCII literals are split because
    // the "d" after the escape would be read as another hex digit.
    for (Case c : {
             Case{"missing", nullptr, before, beforePd},
             Case{"empty", "", before, beforePd},
             Case{"not JSON", "editorPath=/usr/bin/ed", before, beforePd},
             Case{"truncated", "{\"editorPath\": \"\\\"/usr/bin/ed", before, beforePd},
             Case{"top-level array", "[\"editorPath\", \"/usr/bin/ed\"]", before, beforePd},
             Case{"only pdEditorPath", "{\"pdEditorPath\": \"\\\"/opt/pd\\\"\"}", before,
                  "\"/opt/pd\""},
             Case{"extra members",
                  "{\"editorPath\": \"\\\"/usr/bin/ed\\\"\", \"theme\": \"dark\", \"n\": 3}",
                  "\"/usr/bin/ed\"", beforePd},
             Case{"not strings", "{\"editorPath\": 3, \"pdEditorPath\": null}", before, beforePd},
             Case{"containers", "{\"editorPath\": [\"a\"], \"pdEditorPath\": {\"a\": \"b\"}}",
                  before, beforePd},
             Case{"empty strings", "{\"editorPath\": \"\", \"pdEditorPath\": \"\"}", "", ""},
             Case{"non-ASCII",
                  "{\"editorPath\": \"\\\"/opt/\xc3\xa9"
                  "diteur\\\"\"}",
                  "\"/opt/\xc3\xa9"
                  "diteur\"",
                  beforePd},
         }) {
        SCOPED_TRACE(c.name);
        std::remove(settingsFile().c_str());
        if (c.content) writeFile(settingsFile(), c.content);
        // Both settings get known values before each load, so that a kept value can be told from
        // one that the load has set or cleared.
        presetSettings(before, beforePd);
        settingsLoad();
        EXPECT_EQ(settingsGetEditorPath(), c.editor);
        EXPECT_EQ(settingsGetPdEditorPath(), c.pdEditor);
        // Loading never writes.
        if (c.content)
            EXPECT_EQ(readFile(settingsFile()), c.content);
        else
            EXPECT_FALSE(fileExists(settingsFile()));
        // The next save writes a fresh object with both settings as they now stand.
        host::pushFileAnswer("/new/pd");
        // Choosing the other application is what triggers a save, so the editor must be written as
        // the load left it, even when the file was unreadable before.
        setPdEditorDialog();
        EXPECT_EQ(readFile(settingsFile()),
                  expectedFile(jsonString(c.editor), "\"\\\"/new/pd\\\"\""));
    }
}

TEST_F(Settings, ChoosingAnApplicationWritesBothMembers) {
    writeFile(settingsFile(), "{\"pdEditorPath\": \"\\\"/opt/pd\\\"\", \"theme\": \"dark\"}");
    settingsLoad();
    host::pushFileAnswer("/usr/bin/my editor");
    setEditorDialog();
    // The choice is wrapped in double quotes, so a path with a space stays one piece: /usr/bin/my
    // editor is held with a quote at each end.
    EXPECT_EQ(settingsGetEditorPath(), "\"/usr/bin/my editor\"");
    // Extra members are gone; the quotes stand escaped inside the JSON strings.
    EXPECT_EQ(readFile(settingsFile()),
              expectedFile("\"\\\"/usr/bin/my editor\\\"\"", "\"\\\"/opt/pd\\\"\""));

    host::pushFileAnswer("/opt/pure data/pd");
    setPdEditorDialog();
    EXPECT_EQ(readFile(settingsFile()),
              expectedFile("\"\\\"/usr/bin/my editor\\\"\"", "\"\\\"/opt/pure data/pd\\\"\""));

    // What was saved is what the next start loads.
    settingsResetForTesting();
    // The reset has emptied the memory, so what the getters return next can come only from the
    // file.
    settingsLoad();
    EXPECT_EQ(settingsGetEditorPath(), "\"/usr/bin/my editor\"");
    EXPECT_EQ(settingsGetPdEditorPath(), "\"/opt/pure data/pd\"");
}

TEST_F(Settings, EmptySettingsAreWrittenAsEmptyStringsAndTextIsNotEscaped) {
    host::pushFileAnswer("/opt/\xc3\xa9"
                         "diteur/bin/ed");
    setEditorDialog();
    EXPECT_EQ(readFile(settingsFile()), expectedFile("\"\\\"/opt/\xc3\xa9"
                                                     "diteur/bin/ed\\\"\"",
                                                     "\"\""));
}

TEST_F(Settings, CancelledDialogChangesNothing) {
    presetSettings("\"/usr/bin/ed\"", "");
    host::pushFileCancel();
    setEditorDialog();
    host::pushFileCancel();
    setPdEditorDialog();
    EXPECT_EQ(settingsGetEditorPath(), "\"/usr/bin/ed\"");
    EXPECT_EQ(settingsGetPdEditorPath(), "");
    // No file existed before, so this also shows that a cancelled dialog does not save the
    // unchanged settings.
    EXPECT_FALSE(fileExists(settingsFile()));
}

TEST_F(Settings, PathThatIsNotUtf8IsLeftOutOfTheFile) {
    host::pushFileAnswer("/opt/pd");
    setPdEditorDialog();
    host::pushFileAnswer("/opt/bad\xff"
                         "name");
    setEditorDialog();
    EXPECT_EQ(settingsGetEditorPath(), "\"/opt/bad\xff"
                                       "name\"");
    // The byte 0xff does not occur in UTF-8, so this member cannot be a JSON string. It alone is
    // dropped and the other is still saved, which is why the editor is empty after the reload
    // below.
    EXPECT_EQ(readFile(settingsFile()), "{\n  \"pdEditorPath\": \"\\\"/opt/pd\\\"\"\n}");
    settingsResetForTesting();
    settingsLoad();
    EXPECT_EQ(settingsGetEditorPath(), "");
    EXPECT_EQ(settingsGetPdEditorPath(), "\"/opt/pd\"");
}

TEST_F(Settings, SaveReplacesTheFileWholeAndLeavesNothingBeside) {
    // 10002 bytes, much longer than the new content, so that old and new text cannot be confused
    // by length.
    const std::string before = std::string(10000, ' ') + "{}";
    writeFile(settingsFile(), before);
    // A reader that opened the old file reads it whole after the save: a new file took its
    // name, rather than the old one being emptied and written over while it was read.
    int reader = ::open(settingsFile().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    host::pushFileAnswer("/usr/bin/ed");
    setEditorDialog();
    // One byte more than the old file, so that pread would also show anything appended to it.
    std::string held(before.size() + 1, '\0');
    ssize_t got = ::pread(reader, &held[0], held.size(), 0);
    ::close(reader);
    EXPECT_EQ(held.substr(0, got < 0 ? 0 : size_t(got)), before);
    EXPECT_EQ(readFile(settingsFile()), expectedFile("\"\\\"/usr/bin/ed\\\"\"", "\"\""));
    // The log file is the only other entry expected; a temporary file without a leading dot would
    // appear in this list.
    EXPECT_EQ(userFolderEntries(), (std::vector<std::string>{"Ostrel-Scriblet.json", "log.txt"}));
}

TEST_F(Settings, SaveWritesThroughALinkAndKeepsTheFileMode) {
    struct Case {
        const char* name;
        bool linked;
        mode_t mode;
    };
    // Each mode is one that a newly created file would not normally get, so the save has to carry
    // it over on purpose.
    for (Case c : {Case{"own file", false, 0600}, Case{"linked file", true, 0640}}) {
        SCOPED_TRACE(c.name);
        std::remove(settingsFile().c_str());
        // A settings file kept with the user's other dotfiles and linked into the user folder.
        std::string kept = c.linked ? temp->file("dotfiles-settings.json") : settingsFile();
        writeFile(kept, "{}");
        ASSERT_EQ(::chmod(kept.c_str(), c.mode), 0);
        if (c.linked) {
            ASSERT_EQ(::symlink(kept.c_str(), settingsFile().c_str()), 0);
        }
        host::pushFileAnswer("/usr/bin/ed");
        setEditorDialog();
        struct stat link, file;
        // lstat describes the name in the user folder itself, so a link replaced by a plain file
        // is noticed; stat looks at the file that holds the settings.
        ASSERT_EQ(::lstat(settingsFile().c_str(), &link), 0);
        ASSERT_EQ(::stat(kept.c_str(), &file), 0);
        EXPECT_EQ(S_ISLNK(link.st_mode), c.linked);
        // The mask drops the file type and keeps the permission and special bits.
        EXPECT_EQ(file.st_mode & 07777, c.mode);
        EXPECT_EQ(readFile(kept), expectedFile("\"\\\"/usr/bin/ed\\\"\"", "\"\""));
    }
}

TEST_F(Settings, SaveIntoAMissingFolderKeepsTheChoiceInMemory) {
    std::string gone = temp->file("gone");
    std::string error;
    ASSERT_TRUE(norvo::host::initUserFolder(gone, error)) << error;
    // The order matters: the log is closed and removed first, because rmdir takes only an empty
    // folder.
    norvo::logger::closeLogFile();
    std::remove((gone + "/log.txt").c_str());
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    host::pushFileAnswer("/usr/bin/ed");
    setEditorDialog();
    EXPECT_EQ(settingsGetEditorPath(), "\"/usr/bin/ed\"");
    // A save that fails must not bring the folder back, and the choice stays usable for this
    // session.
    EXPECT_FALSE(fileExists(gone));
}

TEST_F(Settings, ApplicationDialogStartsAmongThePrograms) {
    host::pushFileAnswer("/usr/bin/ed");
    // The dialog function returns the path in quotes, or an empty text after a cancel, without
    // storing either.
    EXPECT_EQ(getApplicationPathDialog(), "\"/usr/bin/ed\"");
    host::pushFileCancel();
    EXPECT_EQ(getApplicationPathDialog(), "");
    auto calls = host::fileDialogCalls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.action, PICKBOX_OPEN);
        EXPECT_EQ(call.dir, "/usr/bin/");
        EXPECT_FALSE(call.hasFilename);
        EXPECT_EQ(call.filters, "");
    }
}

// Each chooser says what it chooses and starts in the folder of the application already set,
// while that folder is there.
TEST_F(Settings, ApplicationChoosersAreTitledAndStartAtTheSetApplication) {
    std::string tools = temp->file("tools");
    ASSERT_EQ(::mkdir(tools.c_str(), 0755), 0);
    struct Case {
        void (*choose)();
        const char* title;
        std::string answer;
        const char* startsIn;
    };
    const char* editorTitle = "Choose the text editor that opens scripts";
    const char* pdTitle = "Choose the Pure Data application";
    // The rounds build on each other, as the settings are not reset between them. The first choice
    // makes the second start in tools; the second names a folder that does not exist, so the third
    // is back at /usr/bin/. The last one uses the other setting, which is still empty.
    for (const Case& c : {Case{setEditorDialog, editorTitle, tools + "/my ed", "/usr/bin/"},
                          Case{setEditorDialog, editorTitle, "/gone/folder/ed", nullptr},
                          Case{setEditorDialog, editorTitle, "", "/usr/bin/"},
                          Case{setPdEditorDialog, pdTitle, "/gone/pd", "/usr/bin/"}}) {
        SCOPED_TRACE(c.title + (" answered " + c.answer));
        host::setScriptedDialogs(true);
        if (c.answer.empty())
            host::pushFileCancel();
        else
            host::pushFileAnswer(c.answer);
        c.choose();
        auto calls = host::fileDialogCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].title, c.title);
        // The second choice starts where the first one's application is.
        EXPECT_EQ(calls[0].dir, c.startsIn ? std::string(c.startsIn) : tools + "/");
    }
}

// The order is part of the check, since the text is compared as a whole. The dumped text is the
// caller's to free, separately from the object.
TEST_F(Settings, ToJsonHoldsBothSettingsInOrder) {
    presetSettings("\"/a\"", "\"/b\"");
    json_t* rootJ = settingsToJson();
    char* text = json_dumps(rootJ, JSON_COMPACT);
    EXPECT_STREQ(text, "{\"editorPath\":\"\\\"/a\\\"\",\"pdEditorPath\":\"\\\"/b\\\"\"}");
    free(text);
    json_decref(rootJ);
}

} // namespace
