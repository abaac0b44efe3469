// norvo run with its window on a real X server (Xvfb), driven with xdotool as a user would.
#include <gtest/gtest.h>

#include <cstdio>

#include "program_window.hpp"

using namespace program_test;

namespace {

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
