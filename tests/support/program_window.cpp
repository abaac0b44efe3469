/*
 * Runs norvo on a private Xvfb display and drives it with xdotool. A start method waits for the
 * display, writes its input files and calls launch, which starts norvo and leaves its window's id
 * in window; clicks, screenshots and dialog searches depend on that id. Results come back through
 * files: the log, and the patch that norvo writes on Ctrl+S. The tools run to their end one at a
 * time, which keeps input in call order.
 */
#include "program_window.hpp"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jansson.h>

extern char** environ;

namespace program_test {

// Xvfb picks a free display number itself and writes it to descriptor 3 once it accepts
// clients: no other server, of this test or another, can take the same number meanwhile.
// Without -noreset it resets whenever its last client leaves, and a client that connects
// meanwhile (norvo, right after an xdotool poll) is turned away.
XServer::XServer(const TempDir& dir) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of other programs spawned meanwhile; the copy that dup2 puts
    // on descriptor 3 lacks the flag and so reaches Xvfb.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = dir.file("xvfb.out"), err = dir.file("xvfb.err");
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const char* argv[] = {"Xvfb",     "-displayfd", "3", "-nolisten",  "tcp",
                          "-noreset", "-screen",    "0", "800x600x24", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // This process has closed its write end, so if Xvfb dies before it writes a number,
    // waitUntilUp reads end of file and fails at once instead of waiting out its 20 seconds.
    server.pid = pid;
    server.outPath = out;
    server.errPath = err;
    numberPipe = fds[0];
}

// Closes the pipe only; the server member's own destructor then stops Xvfb.
XServer::~XServer() {
    if (numberPipe >= 0) ::close(numberPipe);
}

bool XServer::waitUntilUp() {
    if (display >= 0) return true;
    if (server.pid < 0 || numberPipe < 0) return false;
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd ready = {numberPipe, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char c;
        if (::read(numberPipe, &c, 1) != 1) return false;
        // The bytes 9, 9 and newline make the number 99, which gives DISPLAY=:99 below.
        if (c == '\n') break;
        number += c;
    }
    if (number.empty()) return false;
    display = std::atoi(number.c_str());
    env = {"DISPLAY=:" + number};
    return true;
}

std::string XServer::why() const {
    bool running = server.pid > 0 && ::kill(server.pid, 0) == 0;
    return std::string("Xvfb ") + (running ? "running" : "not running") +
           (env.empty() ? "" : " on " + env.front()) + "; its messages: " + server.err();
}

ProgramResult XServer::tool(const std::string& program, const std::vector<std::string>& args) {
    return runProgram(program, args, env, std::chrono::seconds(20));
}

std::string LiveWindow::why() const {
    return "norvo: " + norvo.err() + "\n" + x.why();
}

bool LiveWindow::start() {
    if (!x.waitUntilUp()) return false;
    writeFile(dir.file("s.scr"), "text");
    // The script's path goes into the JSON as it is, so it must hold no quote or backslash.
    writeFile(patch, R"({"norvoPatch": 1, "marker": true, "row": [{"maker": "Scriblet",
            "kind": "Scriblet", "controls": [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0],
            "state": {"path": ")" +
                         dir.file("s.scr") + R"("}}]})");
    return launch(patch, {});
}

bool LiveWindow::startOnPatchScript(const std::string& name, const std::string& text) {
    if (!x.waitUntilUp()) return false;
    writeFile(dir.file(name), text);
    writeFile(patch, R"({"norvoPatch": 1, "row": [{"maker": "Scriblet", "kind": "Scriblet",
            "controls": [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0],
            "state": {"path": ")" +
                         dir.file(name) + R"("}}]})");
    return launch(patch, {});
}

bool LiveWindow::reopen() {
    return x.waitUntilUp() && launch(patch, {});
}

bool LiveWindow::waitForLog(const std::string& text) {
    return waitFor(
        [&] { return readFile(dir.file("user/log.txt")).find(text) != std::string::npos; },
        std::chrono::seconds(20));
}

bool LiveWindow::startOnScript() {
    if (!x.waitUntilUp()) return false;
    writeFile(dir.file("s.scr"), "text");
    return launch(dir.file("s.scr"), {"HOME=" + dir.path});
}

bool LiveWindow::launch(const std::string& file, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env = x.env;
    for (const std::string& entry : norvoEnvironment(dir))
        env.push_back(entry);
    env.insert(env.end(), runEnv.begin(), runEnv.end());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The assignment swaps, so a norvo from an earlier start ends up in the temporary, whose
    // destructor stops it if it was not reaped.
    norvo = startProgram(NORVO_PROGRAM, {"run", "--audio", audio, file}, env, dir.file("norvo"));
    // A window is found once it is mapped: only then can it take the focus.
    bool found = waitFor(
        [&] {
            window = x.tool("xdotool", {"search", "--onlyvisible", "--name", "^norvo"}).out;
            return !window.empty();
        },
        std::chrono::seconds(20));
    // xdotool prints one id per line; the first is kept without its newline, so that it can be
    // passed back as an argument and compared in dialogs.
    window = lines(window).empty() ? "" : lines(window).front();
    return found && x.tool("xdotool", {"windowfocus", "--sync", window}).status == 0;
}

std::vector<std::string> LiveWindow::dialogs() {
    std::vector<std::string> found;
    for (const std::string& id :
         lines(x.tool("xdotool", {"search", "--onlyvisible", "--class", "norvo"}).out))
        if (id != window) found.push_back(id);
    return found;
}

std::string LiveWindow::waitForDialog(const std::string& shown) {
    std::string dialog;
    waitFor(
        [&] {
            dialog.clear();
            for (const std::string& id : dialogs())
                if (id != shown) dialog = id;
            return !dialog.empty();
        },
        std::chrono::seconds(20));
    // Keys sent by xdotool go to the focused window, so a dialog that cannot take the focus counts
    // as none.
    if (!dialog.empty() && x.tool("xdotool", {"windowfocus", "--sync", dialog}).status != 0)
        return "";
    return dialog;
}

bool LiveWindow::waitUntilNoDialog() {
    return waitFor([&] { return dialogs().empty(); }, std::chrono::seconds(20));
}

void LiveWindow::xdotool(const std::vector<std::string>& args) {
    // ASSERT_EQ returns from this method alone: the test is marked as failed, but the caller goes
    // on with its next step.
    ASSERT_EQ(x.tool("xdotool", args).status, 0);
}

int LiveWindow::quit() {
    xdotool({"key", "ctrl+q"});
    return norvo.wait(std::chrono::seconds(20));
}

// how is the xdotool command that takes the button number, such as mousedown in drag. The
// coordinates count from the window's corner and lose their fraction.
void LiveWindow::click(const char* how, int button, float x, float y) {
    xdotool({"mousemove", "--window", window, std::to_string(int(x)), std::to_string(int(y))});
    xdotool({how, std::to_string(button)});
}

void LiveWindow::drag(float fromX, float fromY, float toX, float toY) {
    click("mousedown", 1, fromX, fromY);
    // From (0, 100) to (60, 100), step 3 is at (30, 90) and step 6 at (60, 90); the move after the
    // loop comes down to the exact target before the button is released.
    for (int step = 1; step <= 6; ++step)
        xdotool({"mousemove", "--window", window,
                 std::to_string(int(fromX + (toX - fromX) * float(step) / 6.f)),
                 std::to_string(int(fromY + (toY - fromY) * float(step) / 6.f - 10.f))});
    xdotool({"mousemove", "--window", window, std::to_string(int(toX)), std::to_string(int(toY))});
    xdotool({"mouseup", "1"});
}

namespace {

// Ctrl+S, then read waits until the saved patch satisfies it.
void saveAndRead(LiveWindow& live, const std::function<bool(json_t* module)>& read) {
    // An older save would satisfy read at once, so the file goes first and whatever is read comes
    // from this Ctrl+S.
    std::remove(live.patch.c_str());
    live.xdotool({"key", "ctrl+s"});
    waitFor(
        [&] {
            // The load gives null while the file is missing or half written. Jansson's getters
            // accept null and give null or 0, so read is called all the same and must cope with a
            // null module.
            json_t* root = json_load_file(live.patch.c_str(), 0, nullptr);
            bool done = read(json_array_get(json_object_get(root, "row"), 0));
            // This frees the whole tree, so read has to copy out what it wants to keep.
            json_decref(root);
            return done;
        },
        std::chrono::seconds(10));
}

} // namespace

std::vector<double> LiveWindow::saveAndReadParams() {
    std::vector<double> values;
    saveAndRead(*this, [&](json_t* module) {
        json_t* params = json_object_get(module, "controls");
        values.clear();
        for (size_t i = 0; i < json_array_size(params); ++i)
            values.push_back(json_number_value(json_array_get(params, i)));
        // The patch counts as saved once twelve controls are there, the number that the start
        // methods write.
        return values.size() == 12;
    });
    return values;
}

std::string LiveWindow::saveAndReadPath() {
    std::string path;
    saveAndRead(*this, [&](json_t* module) {
        json_t* value = json_object_get(json_object_get(module, "state"), "path");
        path = json_is_string(value) ? json_string_value(value) : "";
        return value != nullptr;
    });
    return path;
}

std::string LiveWindow::screenshot(const std::string& name) {
    std::string path = dir.file(name);
    x.tool("import", {"-window", window, path});
    return path;
}

} // namespace program_test
