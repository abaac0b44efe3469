// The GTK backend of the host's dialogs on a display of its own (Xvfb): how the file chooser
// and the message dialog are set up, and what their answers return.
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <norvo/host/dialogs.hpp>
#include <norvo/ui/pickbox.h>

#include "Launcher.hpp"
#include "Scriblet.hpp"
#include "commands_fixture.hpp"
#include "program_window.hpp"

namespace host = norvo::host;

namespace {

// The suite's display, for all its tests.
program_test::TempDir* xvfbFolder = nullptr;
program_test::XServer* xvfb = nullptr;

class GtkDialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // GTK keeps its settings in memory here rather than asking for a session bus, and the
        // suite has none, as on a machine without a desktop session.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("XDG_RUNTIME_DIR");
        xvfbFolder = new program_test::TempDir();
        xvfb = new program_test::XServer(*xvfbFolder);
        ASSERT_TRUE(xvfb->waitUntilUp()) << xvfb->why();
        ::setenv("DISPLAY", (":" + std::to_string(xvfb->display)).c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete xvfb;
        delete xvfbFolder;
        host::setGtkDialogHook(nullptr);
    }
    void SetUp() override { ASSERT_EQ(host::dialogBackend(), host::DialogBackend::GTK); }

    // Each dialog is inspected by check as it is built, then, once GTK runs it and ready
    // holds (or after five seconds), answered with what respond returns.
    void answerWith(
        std::function<void(GtkDialog*)> check, std::function<gint(GtkDialog*)> respond,
        std::function<bool(GtkDialog*)> ready = [](GtkDialog*) { return true; }) {
        host::setGtkDialogHook([this, check, respond, ready](void* widget) {
            GtkDialog* dialog = GTK_DIALOG(widget);
            check(dialog);
            pendingResponse = respond;
            pendingReady = ready;
            deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
            g_timeout_add(10, &GtkDialogs::respondWhenReady,
                          new std::pair<GtkDialogs*, GtkDialog*>(this, dialog));
        });
    }
    static gboolean respondWhenReady(gpointer data) {
        auto* target = static_cast<std::pair<GtkDialogs*, GtkDialog*>*>(data);
        GtkDialogs* self = target->first;
        if (!self->pendingReady(target->second) && g_get_monotonic_time() < self->deadline)
            return G_SOURCE_CONTINUE;
        gtk_dialog_response(target->second, self->pendingResponse(target->second));
        delete target;
        return G_SOURCE_REMOVE;
    }
    std::function<bool(GtkDialog*)> pendingReady;
    gint64 deadline = 0;
    std::function<gint(GtkDialog*)> pendingResponse;
};

int countFilters(GtkFileChooser* chooser) {
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    int count = g_slist_length(filters);
    g_slist_free(filters);
    return count;
}

std::string currentFolder(GtkFileChooser* chooser) {
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    std::string result = folder ? folder : "(none)";
    g_free(folder);
    return result;
}

// The chooser takes its start folder once it runs.
bool folderKnown(GtkDialog* dialog) {
    return currentFolder(GTK_FILE_CHOOSER(dialog)) != "(none)";
}

TEST_F(GtkDialogs, SaveDialogProposesTheNameAndLeavesTheOverwriteQuestionToItsCaller) {
    commands_test::TempFolder temp;
    answerWith(
        [&](GtkDialog* dialog) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
            // GTK's own question would answer Replace on Enter: the caller asks instead.
            EXPECT_FALSE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
            gchar* name = gtk_file_chooser_get_current_name(chooser);
            EXPECT_STREQ(name, "Untitled.qsx");
            g_free(name);
            EXPECT_EQ(countFilters(chooser), 0);
        },
        [&](GtkDialog* dialog) {
            EXPECT_EQ(currentFolder(GTK_FILE_CHOOSER(dialog)), temp.path);
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "picked name.qsx");
            return GTK_RESPONSE_ACCEPT;
        },
        folderKnown);
    char* chosen = pickbox_file(PICKBOX_SAVE, temp.path.c_str(), "Untitled.qsx", nullptr);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(std::string(chosen), temp.file("picked name.qsx"));
    free(chosen);
}

TEST_F(GtkDialogs, OpenDialogCarriesItsTitleAndFiltersAndCancels) {
    answerWith(
        [](GtkDialog* dialog) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
            EXPECT_EQ(countFilters(chooser), 2);
            EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose the sound to play");
        },
        [](GtkDialog* dialog) {
            EXPECT_EQ(currentFolder(GTK_FILE_CHOOSER(dialog)), "/usr/bin");
            return GTK_RESPONSE_CANCEL;
        },
        folderKnown);
    pickbox_filters* filters = pickbox_filters_parse("Csound:csd;Text:txt,text");
    EXPECT_EQ(pickbox_file_titled(PICKBOX_OPEN, "Choose the sound to play", "/usr/bin/", nullptr,
                                  filters),
              nullptr);
    pickbox_filters_free(filters);
}

TEST_F(GtkDialogs, MessageDialogAcceptsOnlyYesOrOk) {
    struct Case {
        int buttons;
        gint response;
        int result;
    };
    for (Case c :
         {Case{PICKBOX_YES_NO, GTK_RESPONSE_YES, 1}, Case{PICKBOX_YES_NO, GTK_RESPONSE_NO, 0},
          Case{PICKBOX_YES_NO, GTK_RESPONSE_DELETE_EVENT, 0},
          Case{PICKBOX_OK_CANCEL, GTK_RESPONSE_OK, 1},
          Case{PICKBOX_OK_CANCEL, GTK_RESPONSE_CANCEL, 0}, Case{PICKBOX_OK, GTK_RESPONSE_OK, 1}}) {
        SCOPED_TRACE(std::to_string(c.buttons) + " answered " + std::to_string(c.response));
        answerWith(
            [](GtkDialog* dialog) {
                EXPECT_TRUE(GTK_IS_MESSAGE_DIALOG(dialog));
                gchar* text = nullptr;
                g_object_get(dialog, "text", &text, nullptr);
                EXPECT_STREQ(text, "Run the script from the patch?");
                g_free(text);
            },
            [c](GtkDialog*) { return c.response; });
        EXPECT_EQ(pickbox_message(PICKBOX_WARNING, c.buttons, "Run the script from the patch?"),
                  c.result);
    }
}

// Enter answers a dialog with its default button: a question must then get its safe answer,
// so that a script from a patch never runs on a key press meant for something else.
TEST_F(GtkDialogs, EnterAnswersAQuestionWithNo) {
    for (int buttons : {PICKBOX_YES_NO, PICKBOX_OK_CANCEL}) {
        SCOPED_TRACE("buttons " + std::to_string(buttons));
        answerWith([](GtkDialog*) {},
                   [](GtkDialog* dialog) {
                       GtkWidget* byDefault = gtk_window_get_default_widget(GTK_WINDOW(dialog));
                       EXPECT_NE(byDefault, nullptr) << "no default button";
                       return byDefault ? gtk_dialog_get_response_for_widget(dialog, byDefault)
                                        : GTK_RESPONSE_NONE;
                   });
        EXPECT_EQ(pickbox_message(PICKBOX_WARNING, buttons, "Run the script from the patch?"), 0);
    }
}

// "New script" onto an existing file through the real dialogs: the chooser names the file
// without a question of its own, then the module asks one, and Enter (its default button)
// keeps the file.
TEST_F(GtkDialogs, NewScriptOntoAFileAsksOnceAndEnterKeepsIt) {
    commands_test::TempFolder temp;
    std::string examples = temp.file("examples");
    ASSERT_EQ(::mkdir(examples.c_str(), 0755), 0);
    commands_test::writeFile(examples + "/template.csd", "template text");
    std::string precious = examples + "/precious.csd";
    commands_test::writeFile(precious, "precious text");
    norvo::plugin::Plugin plugin;
    plugin.path = temp.path;
    norvo::plugin::Plugin* saved = pluginInstance;
    pluginInstance = &plugin;

    int choosers = 0;
    std::vector<std::string> questions;
    host::setGtkDialogHook([&](void* widget) {
        GtkDialog* dialog = GTK_DIALOG(widget);
        if (GTK_IS_FILE_CHOOSER(dialog)) {
            ++choosers;
            pendingReady = folderKnown;
            pendingResponse = [](GtkDialog* d) {
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), "precious.csd");
                return GTK_RESPONSE_ACCEPT;
            };
        } else {
            gchar* text = nullptr;
            g_object_get(dialog, "text", &text, nullptr);
            questions.push_back(text ? text : "");
            g_free(text);
            pendingReady = [](GtkDialog*) { return true; };
            // Enter: the default button answers.
            pendingResponse = [](GtkDialog* d) {
                GtkWidget* byDefault = gtk_window_get_default_widget(GTK_WINDOW(d));
                EXPECT_NE(byDefault, nullptr) << "no default button";
                return byDefault ? gtk_dialog_get_response_for_widget(d, byDefault)
                                 : GTK_RESPONSE_NONE;
            };
        }
        deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        g_timeout_add(10, &GtkDialogs::respondWhenReady,
                      new std::pair<GtkDialogs*, GtkDialog*>(this, dialog));
    });
    {
        Scriblet module;
        ScriptCommands(module).newScriptDialog();
        EXPECT_EQ(module.pathCopy(), "");
    }
    pluginInstance = saved;
    EXPECT_EQ(choosers, 1);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0],
              "A file named \"precious.csd\" already exists in " + examples + ". Replace it?");
    EXPECT_EQ(commands_test::readFile(precious), "precious text");
}

// A dialog on a display without a session bus says nothing on the terminal (the toolkit's
// complaints about the missing bus go to the host's log, and none arise to begin with), and
// starts no dbus-launch to find one: that fork would make the audio thread fault on its own
// pages.
TEST_F(GtkDialogs, ADialogWithoutASessionBusPrintsNothingAndStartsNothing) {
    program_test::TempDir dir;
    std::string tools = dir.file("tools");
    ASSERT_EQ(::mkdir(tools.c_str(), 0755), 0);
    std::string started = dir.file("dbus-launch started");
    ASSERT_TRUE(commands_test::writeExecutable(
        tools + "/dbus-launch", "#!/bin/sh\necho \"$@\" > '" + started + "'\nexit 1\n"));
    const char* path = std::getenv("PATH");
    // Unset rather than empty, as on a machine without a desktop session: an empty address
    // is one that GLib tries and gives up on, an absent one makes it look for a bus.
    const char* const unset[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND",
                                 "NO_AT_BRIDGE"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : unset)
        if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    for (const char* name : unset)
        ::unsetenv(name);
    program_test::Background probe = program_test::startProgram(
        PICKBOX_PROBE_PROGRAM, {"file", "2", dir.path, "Untitled.csd"},
        {"DISPLAY=:" + std::to_string(xvfb->display), "HOME=" + dir.path,
         "NORVO_USER_DIR=" + dir.file("user"), "PATH=" + tools + ":" + (path ? path : "")},
        dir.file("probe"));
    for (const auto& entry : saved)
        ::setenv(entry.first.c_str(), entry.second.c_str(), 1);
    std::string dialog;
    ASSERT_TRUE(program_test::waitFor(
        [&] {
            dialog =
                xvfb->tool("xdotool", {"search", "--onlyvisible", "--name", "^Save File$"}).out;
            return !dialog.empty();
        },
        std::chrono::seconds(30)))
        << probe.err();
    dialog = program_test::lines(dialog).front();
    xvfb->tool("xdotool", {"windowfocus", "--sync", dialog});
    xvfb->tool("xdotool", {"key", "--window", dialog, "Escape"});
    ASSERT_EQ(probe.wait(std::chrono::seconds(20)), 0) << probe.err();
    EXPECT_NE(probe.out().find("RESULT cancel"), std::string::npos) << probe.out();
    EXPECT_EQ(probe.err(), "");
    EXPECT_FALSE(commands_test::fileExists(started)) << commands_test::readFile(started);
}

// What the dialogs set for themselves without a session bus stays theirs: an editor started
// from the menu gets no bus address that reaches nothing, and can find or start a bus itself.
TEST_F(GtkDialogs, ProgramsStartedAfterADialogGetNoAddressOfTheDialogs) {
    answerWith([](GtkDialog*) {}, [](GtkDialog*) { return GTK_RESPONSE_CANCEL; });
    EXPECT_EQ(pickbox_message(PICKBOX_INFO, PICKBOX_OK, "Shown once."), 0);
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "the dialogs set none";
    program_test::TempDir dir;
    std::string editor = dir.file("editor");
    ASSERT_TRUE(commands_test::writeExecutable(
        editor, "#!/bin/sh\nprintf '%s' \"${DBUS_SESSION_BUS_ADDRESS-unset}\" "
                "> \"$1.partial\" && mv \"$1.partial\" \"$1\"\n"));
    std::string record = dir.file("record");
    ASSERT_GT(openInApplication("\"" + editor + "\"", record), 0);
    ASSERT_TRUE(program_test::waitFor([&] { return commands_test::fileExists(record); }));
    EXPECT_EQ(commands_test::readFile(record), "unset");
}

} // namespace
