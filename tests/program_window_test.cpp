// norvo run with its window on a real X server (Xvfb), driven with xdotool as a user would.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>

#include <jansson.h>

#include "csound_support.hpp"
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
    ASSERT_TRUE(live.start()) << live.why();
    EXPECT_EQ(imageSize(live.x, live.screenshot("first.png")), std::make_pair(225, 380));

    std::vector<double> saved = live.saveAndReadParams();
    ASSERT_EQ(saved.size(), 12u) << live.norvo.err();
    EXPECT_DOUBLE_EQ(saved[0], 0.5);
    // Saving wrote the patch anew and kept the member this host does not know.
    EXPECT_NE(readFile(live.patch).find("\"marker\": true"), std::string::npos);

    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
    std::vector<std::string> out = lines(live.norvo.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().rfind("frames ", 0), 0u) << out.back();
}

TEST(ProgramWindow, KnobDragSwitchHoldAndContextMenu) {
    LiveWindow live;
    ASSERT_TRUE(live.start()) << live.why();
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
    EXPECT_EQ(live.quit(), 0);
}

// Ctrl+S in a run of a script alone asks where to save the patch. A file that is there is asked
// about once, in the host's own question, whose default (Return) keeps the file; the name is
// then not kept, so the next Ctrl+S asks again. Once saved, Ctrl+S saves there unasked.
TEST(ProgramWindow, CtrlSOverAnExistingPatchAsksOnceWithCancelAsTheDefault) {
    LiveWindow live;
    ASSERT_TRUE(live.startOnScript()) << live.why();
    writeFile(live.patch, "precious");
    // Answers the file dialog with its proposed name, dir/patch.json, and the question about
    // replacing it with key; no other question may follow.
    auto saveAnswering = [&](const char* key) {
        live.xdotool({"windowfocus", "--sync", live.window});
        live.xdotool({"key", "ctrl+s"});
        std::string chooser = live.waitForDialog();
        ASSERT_FALSE(chooser.empty()) << "no file dialog; " << live.why();
        live.xdotool({"key", "Return"});
        std::string question = live.waitForDialog(chooser);
        ASSERT_FALSE(question.empty()) << "no question about the file; " << live.why();
        live.xdotool({"key", key});
        ASSERT_TRUE(live.waitUntilNoDialog()) << "a second question; " << live.why();
    };

    saveAnswering("Return");
    if (::testing::Test::HasFatalFailure()) return;
    // The next Ctrl+S is taken once the first has been answered and acted on.
    saveAnswering("alt+o");
    if (::testing::Test::HasFatalFailure()) return;
    std::string saved = "norvo: saved " + live.patch + "\n";
    EXPECT_TRUE(waitFor([&] { return live.norvo.err().find(saved) != std::string::npos; }))
        << live.why();
    std::string err = live.norvo.err();
    EXPECT_EQ(err.find(saved), err.rfind(saved)) << "saved after a Cancel: " << err;
    json_t* root = json_load_file(live.patch.c_str(), 0, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(root, "row")), 1u) << readFile(live.patch);
    json_decref(root);

    live.xdotool({"windowfocus", "--sync", live.window});
    EXPECT_EQ(live.saveAndReadParams().size(), 12u) << "Ctrl+S asked again; " << live.why();
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}

// A patch whose script file is gone asks, in a GTK dialog, before running the copy it keeps;
// a stop signal or --seconds must not wait for someone to answer.
TEST(ProgramWindow, AStopSignalOrTheTimeLimitAnswersAnOpenConsentDialog) {
    struct Case {
        // 0: none, --seconds ends it (on a slow machine before the dialog even shows)
        int signal;
        const char* seconds;
    };
    for (const Case& c : {Case{SIGTERM, "60"}, Case{SIGINT, "60"}, Case{0, "2"}}) {
        TempDir dir;
        XServer x(dir);
        ASSERT_TRUE(x.waitUntilUp()) << x.why();
        std::string patch = dir.write(
            "patch.json", R"({"norvoPatch": 1, "row": [{"maker": "Scriblet", "kind": "Scriblet",
                "state": {"path": ")" +
                              dir.file("gone.csd") + R"(", "script": "kept text"}}]})");
        std::vector<std::string> env = x.env;
        for (const std::string& entry : norvoEnvironment(dir))
            env.push_back(entry);
        Background norvo = startProgram(
            NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", c.seconds, patch},
            env, dir.file("norvo"));
        if (c.signal) {
            // GTK's first start on a loaded machine can take a while.
            ASSERT_TRUE(waitFor(
                [&] {
                    return !x.tool("xdotool", {"search", "--onlyvisible", "--class", "norvo"})
                                .out.empty();
                },
                std::chrono::seconds(60)))
                << "no dialog for signal " << c.signal << " (norvo "
                << (::kill(norvo.pid, 0) == 0 ? "running" : "ended")
                << "; windows: " << x.tool("xdotool", {"search", "--name", "."}).out
                << "): " << norvo.err();
            ::kill(norvo.pid, c.signal);
        }
        ASSERT_EQ(norvo.wait(std::chrono::seconds(20)), 0) << c.signal << norvo.err();
        std::vector<std::string> out = lines(norvo.out());
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().rfind("frames ", 0), 0u) << out.back();
        // Unanswered, the script was not run (which is said), and the autosave still holds it.
        EXPECT_NE(norvo.err().find("the script kept in the patch was not run"), std::string::npos)
            << norvo.err();
        json_t* root = json_load_file(dir.file("user/autosave.json").c_str(), 0, nullptr);
        json_t* data = json_object_get(json_array_get(json_object_get(root, "row"), 0), "state");
        const char* script = json_string_value(json_object_get(data, "script"));
        EXPECT_STREQ(script ? script : "", "kept text");
        json_decref(root);
    }
}

// A script that names its knob and jack: hovering shows the names, turning the knob shows its
// value in the script's unit, and a double-click puts it back at the script's default.
TEST(ProgramWindow, TooltipsNameTheScriptsControlsAndADoubleClickResetsAKnob) {
    LiveWindow live;
    ASSERT_TRUE(live.startOnPatchScript("labelled.csd",
                                        csoundtest::document(R"csd(chn_k "k1", 1, 3, 1000, 20, 20000
chnset "Cutoff", "k1.name"
chnset "Hz", "k1.unit"
chnset "Pitch (V/oct)", "in1.name"
instr 1
endin)csd")))
        << live.why();
    const float column = 23.9144f, knobY = 190.1604f, inputY = 283.54f;
    auto moveTo = [&](float x, float y) {
        live.xdotool(
            {"mousemove", "--window", live.window, std::to_string(int(x)), std::to_string(int(y))});
    };
    moveTo(column, knobY);
    EXPECT_TRUE(live.waitForLog("Tooltip: Cutoff\n")) << live.why();
    moveTo(column, inputY);
    // A jack says its voltage too: an input without a cable reads 0 V.
    EXPECT_TRUE(live.waitForLog("Tooltip: Pitch (V/oct): 0.000 V\n")) << live.why();

    // Up by 40 pixels from the middle: 0.7 of the way, 20 Hz * 1000^0.7.
    live.click("mousedown", 1, column, knobY);
    for (int step = 0; step < 8; ++step)
        live.xdotool({"mousemove_relative", "--", "0", "-5"});
    live.xdotool({"mouseup", "1"});
    EXPECT_TRUE(live.waitForLog("Tooltip: Cutoff: 2.52 kHz\n")) << live.why();
    std::vector<double> turned = live.saveAndReadParams();
    ASSERT_EQ(turned.size(), 12u) << live.why();
    EXPECT_NEAR(turned[0], 0.7, 1e-6);

    moveTo(column, knobY);
    live.xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
    // 1000 Hz, the script's default, stands at log(50) / log(1000) of the way.
    double reset = 0;
    EXPECT_TRUE(waitFor([&] {
        std::vector<double> saved = live.saveAndReadParams();
        reset = saved.empty() ? 0 : saved[0];
        return std::fabs(reset - 0.566323) < 1e-5;
    })) << reset;
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}

// "Show messages" lists what the script printed, oldest first, and "Copy" puts it all on the
// clipboard.
TEST(ProgramWindow, ShowMessagesListsAPrintedSeriesInOrder) {
    LiveWindow live;
    ASSERT_TRUE(live.startOnPatchScript("ticks.csd", csoundtest::document(R"csd(instr 1
  kcount init 0
  ktick metro 20
  if ktick == 1 then
    kcount += 1
    printks "tick %d\n", 0, kcount
  endif
endin)csd")))
        << live.why();
    EXPECT_TRUE(live.waitForLog(": tick 5\n")) << live.why();
    // The message row's menu: "Copy", then "Show messages", below the click.
    live.click("click", 1, 60.f, 100.f);
    live.click("click", 1, 70.f, 130.f);
    // The view fills the window but for a margin; "Copy" stands left of "Close" in its title.
    std::string copied;
    bool listed = waitFor([&] {
        live.click("click", 1, 141.f, 16.f);
        copied = live.x.tool("xclip", {"-o", "-selection", "clipboard"}).out;
        return copied.find("tick 5\n") != std::string::npos;
    });
    EXPECT_TRUE(listed) << copied << live.why();
    size_t at = 0;
    for (int n = 1; n <= 5; ++n) {
        std::string line = "tick " + std::to_string(n) + "\n";
        size_t found = copied.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << copied;
        at = found + line.size();
    }
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}

namespace {

// Ctrl+S, then the saved patch once it holds `modules` modules; null when it never did. Owned
// by the caller.
json_t* saveAndReadPatch(LiveWindow& live, size_t modules) {
    std::remove(live.patch.c_str());
    live.xdotool({"key", "ctrl+s"});
    json_t* saved = nullptr;
    waitFor(
        [&] {
            json_decref(saved);
            saved = json_load_file(live.patch.c_str(), 0, nullptr);
            return json_array_size(json_object_get(saved, "row")) == modules;
        },
        std::chrono::seconds(10));
    if (json_array_size(json_object_get(saved, "row")) == modules) return saved;
    json_decref(saved);
    return nullptr;
}

// Each module's "rowX" and each wire as "A.outN:B.inM".
std::vector<long long> rowPlaces(json_t* patch) {
    std::vector<long long> places;
    size_t i;
    json_t* module;
    json_array_foreach(json_object_get(patch, "row"), i, module) {
        json_t* x = json_object_get(module, "rowX");
        places.push_back(json_is_integer(x) ? json_integer_value(x) : -1);
    }
    return places;
}

// The window made 800 by 380 pixels, room for a row of three modules; whether it became so.
bool widenForARow(LiveWindow& live) {
    live.xdotool({"windowsize", "--sync", live.window, "800", "380"});
    return waitFor(
        [&] { return imageSize(live.x, live.screenshot("wide.png")) == std::make_pair(800, 380); });
}

std::vector<std::string> wireTexts(json_t* patch) {
    std::vector<std::string> wires;
    size_t i;
    json_t* wire;
    json_array_foreach(json_object_get(patch, "cords"), i, wire) {
        auto n = [&](const char* key) {
            return std::to_string(json_integer_value(json_object_get(wire, key)));
        };
        wires.push_back(n("fromModule") + ".out" + n("output") + ":" + n("toModule") + ".in" +
                        n("input"));
    }
    return wires;
}

} // namespace

// The whole patch in the window: two modules added from empty space, a cable dragged from one's
// output to the other's input, a module moved by its edge and the first one removed with
// Delete; Ctrl+S saves modules, places and wires (numbered anew), and the patch reopens so.
TEST(ProgramWindow, ModulesAddedPatchedMovedAndRemovedSaveAndReopenAsTheyWere) {
    LiveWindow live;
    ASSERT_TRUE(live.start()) << live.why();
    ASSERT_TRUE(widenForARow(live)) << live.why();

    // Right-click on empty space, then the menu's entry under its title: one module at the
    // click, then another.
    for (float x : {240.f, 560.f}) {
        live.click("click", 3, x, 200.f);
        live.click("click", 1, x + 10.f, 230.f);
    }
    json_t* added = saveAndReadPatch(live, 3);
    ASSERT_NE(added, nullptr) << live.why();
    EXPECT_EQ(rowPlaces(added), (std::vector<long long>{0, 240, 560}));
    json_decref(added);

    // Output 1 of the third module to input 1 of the second, in steps as a hand moves.
    const float column = 23.9144f, inputY = 283.54f, outputY = 331.44f;
    live.click("mousedown", 1, 560.f + column, outputY);
    for (int step = 1; step <= 8; ++step)
        live.xdotool({"mousemove", "--window", live.window,
                      std::to_string(int(560.f + column - 40.f * float(step))),
                      std::to_string(int(outputY - 6.f * float(step)))});
    live.xdotool({"mousemove", "--window", live.window, std::to_string(int(240.f + column)),
                  std::to_string(int(inputY))});
    live.xdotool({"mouseup", "1"});
    // The second module moved 30 pixels right by its left edge.
    live.click("mousedown", 1, 242.f, 200.f);
    for (int step = 1; step <= 3; ++step)
        live.xdotool(
            {"mousemove", "--window", live.window, std::to_string(242 + 10 * step), "200"});
    live.xdotool({"mouseup", "1"});
    // Delete over the first module takes it out; the others are numbered one less.
    live.xdotool({"mousemove", "--window", live.window, "100", "150"});
    live.xdotool({"key", "Delete"});

    json_t* saved = saveAndReadPatch(live, 2);
    ASSERT_NE(saved, nullptr) << live.why();
    EXPECT_EQ(rowPlaces(saved), (std::vector<long long>{270, 560}));
    EXPECT_EQ(wireTexts(saved), (std::vector<std::string>{"2.out1:1.in1"}));
    EXPECT_EQ(json_string_value(
                  json_object_get(json_array_get(json_object_get(saved, "row"), 0), "kind")),
              std::string("Scriblet"));
    // The member that this host does not know stays.
    EXPECT_EQ(json_object_get(saved, "marker"), json_true());
    std::string first = readFile(live.patch);
    json_decref(saved);
    live.xdotool({"key", "ctrl+q"});
    ASSERT_EQ(live.norvo.wait(std::chrono::seconds(20)), 0) << live.norvo.err();

    // Reopened, the window is as wide as the patch, and saving writes the same patch again.
    ASSERT_TRUE(live.reopen()) << live.why();
    EXPECT_EQ(imageSize(live.x, live.screenshot("reopened.png")), std::make_pair(785, 380));
    json_t* again = saveAndReadPatch(live, 2);
    ASSERT_NE(again, nullptr) << live.why();
    json_decref(again);
    EXPECT_EQ(readFile(live.patch), first);
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}

namespace {

// Each module's "plugin: model".
std::vector<std::string> modelNames(json_t* patch) {
    std::vector<std::string> names;
    size_t i;
    json_t* module;
    json_array_foreach(json_object_get(patch, "row"), i, module) {
        const char* plugin = json_string_value(json_object_get(module, "maker"));
        const char* model = json_string_value(json_object_get(module, "kind"));
        names.push_back(std::string(plugin ? plugin : "?") + ": " + (model ? model : "?"));
    }
    return names;
}

} // namespace

// The host's own modules from the menu of empty space, cables from the MIDI module's column of
// jacks, a cable's end dragged off its input onto nothing, and a module removed from its
// panel's menu, each step seen in the patch that Ctrl+S saves.
TEST(ProgramWindow, HostModulesAddedACableDraggedOffAndAModuleRemovedFromItsMenu) {
    LiveWindow live;
    ASSERT_TRUE(live.start()) << live.why();
    ASSERT_TRUE(widenForARow(live)) << live.why();
    // Under the menu's title, 20 pixels an entry: the plug-in's module, Audio, then MIDI.
    live.click("click", 3, 300.f, 200.f);
    live.click("click", 1, 310.f, 270.f);
    live.click("click", 3, 450.f, 200.f);
    live.click("click", 1, 460.f, 250.f);
    json_t* added = saveAndReadPatch(live, 3);
    ASSERT_NE(added, nullptr) << live.why();
    EXPECT_EQ(modelNames(added),
              (std::vector<std::string>{"Scriblet: Scriblet", "Norvo: MIDI", "Norvo: Audio"}));
    EXPECT_EQ(rowPlaces(added), (std::vector<long long>{0, 300, 450}));
    json_decref(added);

    // The MIDI module's outputs are one column 30 pixels in, from 62 pixels down, 38 apart;
    // the Audio module's inputs a column 17 pixels in.
    const float scribletIn1X = 23.9144f, scribletIn1Y = 283.54f;
    live.drag(330.f, 62.f, scribletIn1X, scribletIn1Y); // V/oct into the script's input 1
    live.drag(330.f, 100.f, 467.f, 62.f);               // the gate to the device's output 1
    json_t* patched = saveAndReadPatch(live, 3);
    ASSERT_NE(patched, nullptr) << live.why();
    EXPECT_EQ(wireTexts(patched), (std::vector<std::string>{"2.out1:1.in1", "2.out2:3.in1"}));
    json_decref(patched);

    // The script's input 1 pulled off onto empty space: its cable is gone.
    live.drag(scribletIn1X, scribletIn1Y, 262.f, 150.f);
    json_t* unpatched = saveAndReadPatch(live, 3);
    ASSERT_NE(unpatched, nullptr) << live.why();
    EXPECT_EQ(wireTexts(unpatched), (std::vector<std::string>{"2.out2:3.in1"}));
    json_decref(unpatched);

    // The Audio module's menu, opened above its jacks: its title, "Initialize", then "Remove
    // module", which takes it out with its cable.
    live.click("click", 3, 480.f, 40.f);
    live.click("click", 1, 490.f, 90.f);
    json_t* removed = saveAndReadPatch(live, 2);
    ASSERT_NE(removed, nullptr) << live.why();
    EXPECT_EQ(modelNames(removed), (std::vector<std::string>{"Scriblet: Scriblet", "Norvo: MIDI"}));
    EXPECT_EQ(wireTexts(removed), std::vector<std::string>{});
    json_decref(removed);
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}
