// Menus in norvo run's window on a real X server (Xvfb), driven with xdotool: Escape and a
// click beside a menu close it without choosing, and a menu wider than the window is shown
// whole.
#include <gtest/gtest.h>

#include <cstdio>

#include "program_window.hpp"

using namespace program_test;

namespace {

// The window's width as the X server has it; 0 when it cannot be read.
int windowWidth(LiveWindow& live) {
    ProgramResult r = live.x.tool("xdotool", {"getwindowgeometry", "--shell", live.window});
    for (const std::string& line : lines(r.out))
        if (line.rfind("WIDTH=", 0) == 0) return std::atoi(line.c_str() + 6);
    return 0;
}

// The panel is 225 px wide; its menu's longest entries are wider, so the window widens while
// the menu is open and takes its width back once it closes.
bool waitForWidth(LiveWindow& live, bool menuOpen) {
    return waitFor([&] { return menuOpen ? windowWidth(live) > 225 : windowWidth(live) == 225; },
                   std::chrono::seconds(10));
}

TEST(HostMenuWindow, EscapeAndAClickBesideCloseTheMenuWithoutChoosing) {
    LiveWindow live;
    ASSERT_TRUE(live.start()) << live.why();
    std::string path = live.saveAndReadPath();
    ASSERT_FALSE(path.empty()) << live.norvo.err();
    ASSERT_EQ(windowWidth(live), 225);

    struct Case {
        const char* name;
        std::function<void()> close;
    };
    for (const Case& c :
         {Case{"Escape",
               [&] {
                   live.xdotool({"key", "Escape"});
               }},
          // The panel's title, above the menu that opens low on the panel.
          Case{"a click beside the menu", [&] { live.click("click", 1, 112.f, 20.f); }}}) {
        SCOPED_TRACE(c.name);
        // Opened low on the panel, over the output jacks: nothing of it lies under the title.
        live.click("click", 3, 100.f, 300.f);
        ASSERT_TRUE(waitForWidth(live, true)) << "the menu opens whole: " << windowWidth(live);
        c.close();
        EXPECT_TRUE(waitForWidth(live, false)) << "the menu closes: " << windowWidth(live);
    }
    // Nothing was chosen: the module still has its script, and the panel still answers.
    EXPECT_EQ(live.saveAndReadPath(), path);
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}

} // namespace
