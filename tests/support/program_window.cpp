#include "program_window.hpp"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jansson.h>

namespace program_test {

// A display number whose lock file is free: a server that another test runs, or one that
// died without cleaning up, holds its number's lock.
static int freeDisplay() {
    struct stat st;
    for (int k = 0; k < 800; ++k) {
        int display = 100 + int((::getpid() + k) % 800);
        std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
        if (::stat(lock.c_str(), &st) != 0) return display;
    }
    return 100 + int(::getpid() % 800);
}

XServer::XServer(const TempDir& dir) : display(freeDisplay()) {
    std::string name = ":" + std::to_string(display);
    server = startProgram("Xvfb", {name, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {},
                          dir.file("xvfb"));
    env = {"DISPLAY=" + name};
}

bool XServer::waitUntilUp() {
    // Up once the lock names this server and its socket exists: a socket left behind by an
    // earlier server would otherwise pass for it.
    std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    struct stat st;
    // And it answers a client: on a busy machine the socket appears before that.
    return waitFor(
        [&] {
            return std::atoi(readFile(lock).c_str()) == int(server.pid) &&
                   ::stat(socket.c_str(), &st) == 0 &&
                   tool("xdotool", {"getdisplaygeometry"}).status == 0;
        },
        std::chrono::seconds(20));
}

ProgramResult XServer::tool(const std::string& program, const std::vector<std::string>& args) {
    return runProgram(program, args, env, std::chrono::seconds(20));
}

bool LiveWindow::start() {
    if (!x.waitUntilUp()) return false;
    writeFile(dir.file("s.scr"), "text");
    writeFile(patch, R"({"version": 1, "marker": true, "modules": [{"plugin": "Scriblet",
            "model": "Scriblet", "params": [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0],
            "data": {"path": ")" +
                         dir.file("s.scr") + R"("}}]})");
    std::vector<std::string> env = x.env;
    for (const std::string& entry : norvoEnvironment(dir))
        env.push_back(entry);
    norvo = startProgram(NORVO_PROGRAM, {"run", "--audio", "none", patch}, env, dir.file("norvo"));
    // A window is found once it is mapped: only then can it take the focus.
    bool found = waitFor(
        [&] {
            window = x.tool("xdotool", {"search", "--onlyvisible", "--name", "^norvo"}).out;
            return !window.empty();
        },
        std::chrono::seconds(20));
    window = lines(window).empty() ? "" : lines(window).front();
    return found && x.tool("xdotool", {"windowfocus", "--sync", window}).status == 0;
}

void LiveWindow::xdotool(const std::vector<std::string>& args) {
    ASSERT_EQ(x.tool("xdotool", args).status, 0);
}

void LiveWindow::click(const char* how, int button, float x, float y) {
    xdotool({"mousemove", "--window", window, std::to_string(int(x)), std::to_string(int(y))});
    xdotool({how, std::to_string(button)});
}

namespace {

// Ctrl+S, then read waits until the saved patch satisfies it.
void saveAndRead(LiveWindow& live, const std::function<bool(json_t* module)>& read) {
    std::remove(live.patch.c_str());
    live.xdotool({"key", "ctrl+s"});
    waitFor(
        [&] {
            json_t* root = json_load_file(live.patch.c_str(), 0, nullptr);
            bool done = read(json_array_get(json_object_get(root, "modules"), 0));
            json_decref(root);
            return done;
        },
        std::chrono::seconds(10));
}

} // namespace

std::vector<double> LiveWindow::saveAndReadParams() {
    std::vector<double> values;
    saveAndRead(*this, [&](json_t* module) {
        json_t* params = json_object_get(module, "params");
        values.clear();
        for (size_t i = 0; i < json_array_size(params); ++i)
            values.push_back(json_number_value(json_array_get(params, i)));
        return values.size() == 12;
    });
    return values;
}

std::string LiveWindow::saveAndReadPath() {
    std::string path;
    saveAndRead(*this, [&](json_t* module) {
        json_t* value = json_object_get(json_object_get(module, "data"), "path");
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
