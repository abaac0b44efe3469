// The GTK backend of the host's dialogs on a display of its own (Xvfb): how the file chooser
// and the message dialog are set up, and what their answers return.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <norvo/host/dialogs.hpp>
#include <norvo/pickbox.h>

#include "commands_fixture.hpp"

extern char** environ;

namespace host = norvo::host;

namespace {

pid_t xvfbPid = -1;

// Starts Xvfb on a free display and points DISPLAY at it; false when it did not come up.
bool startXvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb writes the display number it chose to descriptor 3.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb",    "-displayfd", "3",           "-nolisten", "tcp",
                          "-screen", "0",          "1024x768x24", nullptr};
    int spawned =
        posix_spawnp(&xvfbPid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        xvfbPid = -1;
        return false;
    }
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

class GtkDialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // GTK keeps its settings in memory here rather than asking for a session bus.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(startXvfb()) << "Xvfb did not start";
    }
    static void TearDownTestSuite() {
        if (xvfbPid > 0) {
            ::kill(xvfbPid, SIGTERM);
            int status;
            ::waitpid(xvfbPid, &status, 0);
        }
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

TEST_F(GtkDialogs, SaveDialogProposesTheNameAndAsksBeforeOverwriting) {
    commands_test::TempFolder temp;
    answerWith(
        [&](GtkDialog* dialog) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
            EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
            gchar* name = gtk_file_chooser_get_current_name(chooser);
            EXPECT_STREQ(name, "Untitled.sbt");
            g_free(name);
            EXPECT_EQ(countFilters(chooser), 0);
        },
        [&](GtkDialog* dialog) {
            EXPECT_EQ(currentFolder(GTK_FILE_CHOOSER(dialog)), temp.path);
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "picked name.sbt");
            return GTK_RESPONSE_ACCEPT;
        },
        folderKnown);
    char* chosen = pickbox_file(PICKBOX_SAVE, temp.path.c_str(), "Untitled.sbt", nullptr);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(std::string(chosen), temp.file("picked name.sbt"));
    free(chosen);
}

TEST_F(GtkDialogs, OpenDialogCarriesItsFiltersAndCancels) {
    answerWith(
        [](GtkDialog* dialog) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
            EXPECT_EQ(countFilters(chooser), 2);
        },
        [](GtkDialog* dialog) {
            EXPECT_EQ(currentFolder(GTK_FILE_CHOOSER(dialog)), "/usr/bin");
            return GTK_RESPONSE_CANCEL;
        },
        folderKnown);
    pickbox_filters* filters = pickbox_filters_parse("Csound:csd;Text:txt,text");
    EXPECT_EQ(pickbox_file(PICKBOX_OPEN, "/usr/bin/", nullptr, filters), nullptr);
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

} // namespace
