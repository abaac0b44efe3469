// norvo run with its window on a real X server (Xvfb), driven with xdotool as a user would.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "program_process.hpp"

using namespace program_test;

namespace {

struct XServer {
    int display;
    Background server;
    std::vector<std::string> env;

    explicit XServer(const TempDir& dir) : display(100 + int(::getpid() % 800)) {
        std::string name = ":" + std::to_string(display);
        server = startProgram("Xvfb", {name, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {},
                              dir.file("xvfb"));
        env = {"DISPLAY=" + name};
    }
    bool waitUntilUp() {
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
        struct stat st;
        return waitFor([&] { return ::stat(socket.c_str(), &st) == 0; }, std::chrono::seconds(20));
    }
    ProgramResult tool(const std::string& program, const std::vector<std::string>& args) {
        return runProgram(program, args, env, std::chrono::seconds(20));
    }
};

struct LiveWindow {
    TempDir dir;
    XServer x{dir};
    std::string patch = dir.file("patch.json");
    std::string window;
    Background norvo;

    // Starts norvo on a patch with one module whose script no engine serves.
    bool start() {
        if (!x.waitUntilUp()) return false;
        writeFile(dir.file("s.scr"), "text");
        writeFile(patch, R"({"version": 1, "marker": true, "modules": [{"plugin": "Scriblet",
            "model": "Scriblet", "params": [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0],
            "data": {"path": ")" +
                             dir.file("s.scr") + R"("}}]})");
        std::vector<std::string> env = x.env;
        for (const std::string& entry : norvoEnvironment(dir))
            env.push_back(entry);
        norvo =
            startProgram(NORVO_PROGRAM, {"run", "--audio", "none", patch}, env, dir.file("norvo"));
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
    void xdotool(const std::vector<std::string>& args) {
        ASSERT_EQ(x.tool("xdotool", args).status, 0);
    }
    void click(const char* how, int button, float x, float y) {
        xdotool({"mousemove", "--window", window, std::to_string(int(x)), std::to_string(int(y))});
        xdotool({how, std::to_string(button)});
    }
    // Ctrl+S, then the parameters as saved.
    std::vector<double> saveAndReadParams() {
        std::remove(patch.c_str());
        xdotool({"key", "ctrl+s"});
        std::vector<double> values;
        waitFor(
            [&] {
                json_t* root = json_load_file(patch.c_str(), 0, nullptr);
                json_t* params =
                    json_object_get(json_array_get(json_object_get(root, "modules"), 0), "params");
                values.clear();
                for (size_t i = 0; i < json_array_size(params); ++i)
                    values.push_back(json_number_value(json_array_get(params, i)));
                json_decref(root);
                return values.size() == 12;
            },
            std::chrono::seconds(10));
        return values;
    }
    std::string screenshot(const std::string& name) {
        std::string path = dir.file(name);
        x.tool("import", {"-window", window, path});
        return path;
    }
};

std::pair<int, int> imageSize(XServer& x, const std::string& png) {
    std::vector<std::string> out = lines(x.tool("identify", {"-format", "%w %h\n", png}).out);
    int w = 0, h = 0;
    if (!out.empty()) std::sscanf(out.front().c_str(), "%d %d", &w, &h);
    return {w, h};
}

// Mean absolute difference of two images of one size, 0 when equal.
double imageDifference(XServer& x, const std::string& a, const std::string& b) {
    ProgramResult r = x.tool("compare", {"-metric", "MAE", a, b, "null:"});
    double value = -1;
    std::sscanf(r.err.c_str(), "%lf", &value);
    return value;
}

} // namespace

TEST(ProgramWindow, OpensAtPanelSizeSavesWithCtrlSAndQuitsWithCtrlQ) {
    LiveWindow live;
    ASSERT_TRUE(live.start()) << live.norvo.err();
    EXPECT_EQ(imageSize(live.x, live.screenshot("first.png")), std::make_pair(225, 380));

    std::vector<double> saved = live.saveAndReadParams();
    ASSERT_EQ(saved.size(), 12u) << live.norvo.err();
    EXPECT_DOUBLE_EQ(saved[0], 0.5);
    // Saving wrote the patch anew: the member it did not know is gone.
    EXPECT_EQ(readFile(live.patch).find("marker"), std::string::npos);

    live.xdotool({"key", "ctrl+q"});
    EXPECT_EQ(live.norvo.wait(std::chrono::seconds(20)), 0) << live.norvo.err();
    std::vector<std::string> out = lines(live.norvo.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().rfind("frames ", 0), 0u) << out.back();
}

TEST(ProgramWindow, KnobDragSwitchHoldAndContextMenu) {
    LiveWindow live;
    ASSERT_TRUE(live.start()) << live.norvo.err();
    // Knob 1 and switch 1 stand in the first column of the panel.
    const float column = 23.9144f, knobY = 190.1604f, switchY = 236.6663f;

    live.click("mousedown", 1, column, knobY);
    for (int step = 0; step < 8; ++step)
        live.xdotool({"mousemove_relative", "--", "0", "-5"});
    live.xdotool({"mouseup", "1"});
    std::vector<double> afterDrag = live.saveAndReadParams();
    ASSERT_EQ(afterDrag.size(), 12u);
    EXPECT_GT(afterDrag[0], 0.55) << "dragging up turns the knob up";
    EXPECT_DOUBLE_EQ(afterDrag[1], 0.5);

    live.click("mousedown", 1, column, switchY);
    std::vector<double> held = live.saveAndReadParams();
    live.xdotool({"mouseup", "1"});
    std::vector<double> released = live.saveAndReadParams();
    ASSERT_EQ(held.size(), 12u);
    ASSERT_EQ(released.size(), 12u);
    EXPECT_DOUBLE_EQ(held[6], 1.0) << "a push switch is pressed while held";
    EXPECT_DOUBLE_EQ(released[6], 0.0);

    std::string before = live.screenshot("before-menu.png");
    live.click("click", 3, 112.f, 20.f);
    std::string menu;
    bool changed = waitFor(
        [&] {
            menu = live.screenshot("menu.png");
            return imageDifference(live.x, before, menu) > 0;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(changed) << "right-click shows the panel's menu";
    live.xdotool({"key", "ctrl+q"});
    EXPECT_EQ(live.norvo.wait(std::chrono::seconds(20)), 0);
}
