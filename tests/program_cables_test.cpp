// The norvo program playing several modules joined by cables: built on the command line or
// read from a patch, rendered, saved and played again, and the cables it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <sys/stat.h>

#include <jansson.h>

#include "csound_support.hpp"
#include "program_process.hpp"

using namespace program_test;

namespace {

// Out 1 holds knob 1; ksmps 1, so that every frame is a period.
const std::string KNOB_CSD = csoundtest::document(R"(instr 1
  chnset a(chnget:k("k1")), "out1"
endin)",
                                                  1);

// Out 1 copies in 1 and out 2 copies in 2, one frame later (2 * ksmps - 1).
const std::string COPY_CSD = csoundtest::document(R"(instr 1
  chnset chnget:a("in1"), "out1"
  chnset chnget:a("in2"), "out2"
endin)",
                                                  1);

// Out 1 is in 1 plus 1 V.
const std::string ADD_ONE_CSD = csoundtest::document(R"(instr 1
  chnset chnget:a("in1") + 1, "out1"
endin)",
                                                     1);

// The frames at which the CSV's column (1 for out1) changes, with its new value: "483:1".
std::vector<std::string> changes(const std::string& csv, int column) {
    std::vector<std::string> out;
    std::vector<std::string> rows = lines(readFile(csv));
    std::string last = "0";
    for (size_t i = 1; i < rows.size(); ++i) {
        std::istringstream row(rows[i]);
        std::string frame, cell;
        std::getline(row, frame, ',');
        for (int c = 0; c < column; ++c)
            std::getline(row, cell, ',');
        if (cell != last) out.push_back(frame + ":" + cell);
        last = cell;
    }
    return out;
}

// The last row's value in column (1 for out1).
double lastValue(const std::string& csv, int column) {
    std::vector<std::string> rows = lines(readFile(csv));
    std::istringstream row(rows.back());
    std::string cell;
    for (int c = 0; c <= column; ++c)
        std::getline(row, cell, ',');
    return std::stod(cell);
}

} // namespace

// A knob step at frame 480 of module 1 shows on its out 1 at frame 481; the cable brings it to
// module 2's input a frame later, 482, and module 2's copy plays it at 483. The same frames
// in a process of its own (offline, the placements play alike) and in the host's process.
TEST(ProgramCables, OfflinePatchesCarryEachCableOneFrameLater) {
    struct Case {
        const char* what;
        std::vector<std::string> scripts;
        std::vector<std::string> args;
        int column;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a knob step through a cable",
         {"knob.csd", "copy.csd"},
         {"--cable", "1.out1:2.in1", "--out", "2", "--knob", "1=0,1@0.01"},
         1,
         {"483:1"}},
        {"one output into two inputs",
         {"knob.csd", "copy.csd"},
         {"--cable", "1.out1:2.in1", "--cable", "1.out1:2.in2", "--out", "2", "--knob",
          "1=0,1@0.01"},
         2,
         {"483:1"}},
        {"a module numbered after the one it feeds",
         {"copy.csd", "knob.csd"},
         {"--cable", "2.out1:1.in2", "--knob", "2.1=0,0.5@0.01"},
         2,
         {"483:0.5"}},
        {"M.N controls reach module 2 only",
         {"knob.csd", "knob.csd"},
         {"--knob", "2.1=0.25", "--out", "2"},
         1,
         {"0:0.25"}},
    };
    for (bool apart : {true, false}) {
        Norvo norvo;
        if (!apart) norvo.runScriptsInTheHostsProcess();
        std::string knob = norvo.write("knob.csd", KNOB_CSD);
        norvo.write("copy.csd", COPY_CSD);
        for (const Case& c : cases) {
            std::vector<std::string> args = {"render"};
            for (const std::string& s : c.scripts)
                args.push_back(norvo.dir.file(s));
            std::string csv = norvo.dir.file("out.csv");
            args.insert(args.end(), {"--frames", "1000", "--csv", csv});
            args.insert(args.end(), c.args.begin(), c.args.end());
            ProgramResult r = norvo.run(args);
            std::string where = std::string(c.what) + (apart ? " (apart)" : " (in process)");
            ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
            EXPECT_EQ(changes(csv, c.column), c.expected) << where;
            EXPECT_NE(r.out.find("module 2: Csound: "), std::string::npos) << r.out;
        }
    }
}

// A module fed by its own output through a cable adds 1 V each turn, and a turn takes two
// frames (the cable's and the script's): the loop renders to its end and counts up.
TEST(ProgramCables, AFeedbackLoopRendersToItsEnd) {
    Norvo norvo;
    norvo.runScriptsInTheHostsProcess();
    std::string adder = norvo.write("add.csd", ADD_ONE_CSD);
    std::string csv = norvo.dir.file("loop.csv");
    ProgramResult r = norvo.run({"render", adder, adder, "--cable", "1.out1:2.in1", "--cable",
                                 "2.out1:1.in1", "--frames", "2000", "--csv", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(readFile(csv)).size(), 2001u);
    // Four frames a turn through both modules, two adds a turn: about one volt a frame in two.
    EXPECT_NEAR(lastValue(csv, 1), 1000.0, 2.0);
}

// A patch saved with its cables, knobs and the module heard plays frame for frame the same.
TEST(ProgramCables, ASavedPatchPlaysTheSameAgain) {
    Norvo norvo;
    norvo.runScriptsInTheHostsProcess();
    std::string knob = norvo.write("knob.csd", KNOB_CSD);
    std::string copy = norvo.write("copy.csd", COPY_CSD);
    std::string patch = norvo.dir.file("patch.json");
    std::string first = norvo.dir.file("first.csv"), again = norvo.dir.file("again.csv");
    ProgramResult r = norvo.run(
        {"render",       knob,     copy,     knob,     "--cable",      "1.out1:2.in1", "--cable",
         "3.out1:2.in2", "--knob", "1=0.75", "--knob", "3.1=0.5",      "--out",        "2",
         "--frames",     "600",    "--csv",  first,    "--save-patch", patch});
    ASSERT_EQ(r.status, 0) << r.err;
    ProgramResult replay = norvo.run({"render", patch, "--frames", "600", "--csv", again});
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(readFile(again), readFile(first));
    EXPECT_EQ(changes(again, 2), (std::vector<std::string>{"2:0.5"}));
    EXPECT_NE(replay.out.find("outputs of module 2:\n"), std::string::npos) << replay.out;
    // The wires as the patch holds them.
    json_t* root = json_load_file(patch.c_str(), 0, nullptr);
    ASSERT_TRUE(root);
    json_t* wire = json_array_get(json_object_get(root, "cords"), 1);
    EXPECT_EQ(json_integer_value(json_object_get(wire, "fromModule")), 3);
    EXPECT_EQ(json_integer_value(json_object_get(wire, "output")), 1);
    EXPECT_EQ(json_integer_value(json_object_get(wire, "toModule")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(wire, "input")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(root, "heard")), 2);
    json_decref(root);
}

// Offline a patch's Audio module stands for the device: heard without --out, its inputs go to
// the CSV file, and --input feeds its outputs. The device's 1 V reaches the copy's input at
// once, as --input would there, and the copy's output reaches the module's input 2 a cable's
// frame later.
TEST(ProgramCables, AnAudioModuleIsHeardOfflineAndItsOutputsCarryTheInputs) {
    Norvo norvo;
    norvo.runScriptsInTheHostsProcess();
    std::string copy = norvo.write("copy.csd", COPY_CSD);
    std::string patch = norvo.write(
        "audio.json", "{\"row\": [{\"kind\": \"Scriblet\", \"state\": {\"path\": \"" + copy +
                          "\"}}, {\"maker\": \"Norvo\", \"kind\": \"Audio\"}], \"cords\": "
                          "[{\"fromModule\": 2, \"output\": 1, \"toModule\": 1, \"input\": 1}, "
                          "{\"fromModule\": 1, \"output\": 1, \"toModule\": 2, \"input\": 2}]}");
    std::string csv = norvo.dir.file("audio.csv");
    ProgramResult r =
        norvo.run({"render", patch, "--input", "2.1=1", "--frames", "100", "--csv", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("module 2: Audio\noutputs of module 2:\n"), std::string::npos) << r.out;
    EXPECT_EQ(changes(csv, 1), std::vector<std::string>{});
    EXPECT_EQ(changes(csv, 2), (std::vector<std::string>{"2:1"}));
}

// A cord's members that this host does not know are written back in place.
TEST(ProgramCables, AWiresOwnUnknownMembersAreSavedBack) {
    Norvo norvo;
    std::string script = norvo.write("s.scr", "text");
    std::string patch = norvo.write(
        "colour.json",
        "{\"row\": [{\"kind\": \"Scriblet\", \"state\": {\"path\": \"" + script +
            "\"}}, {\"kind\": \"Scriblet\"}], \"cords\": [{\"tint\": \"red\", \"fromModule\": 1, "
            "\"output\": 1, \"toModule\": 2, \"input\": 3}]}");
    std::string saved = norvo.dir.file("saved.json");
    ProgramResult r = norvo.run({"render", patch, "--frames", "8", "--save-patch", saved});
    ASSERT_EQ(r.status, 1) << r.err; // a script of no engine, as expected
    std::string text = readFile(saved);
    EXPECT_NE(text.find("\"tint\": \"red\",\n      \"fromModule\": 1"), std::string::npos) << text;
}

// Cables that cannot be, on the command line or in a patch, are refused before anything plays,
// with the argument or the patch's cord named and status 2.
TEST(ProgramCables, BadCablesExitTwoNamingTheArgumentOrTheWire) {
    Norvo norvo;
    std::string a = norvo.write("a.scr", "text"), b = norvo.write("b.scr", "text");
    auto patchWith = [&](const std::string& name, const std::string& wires) {
        return norvo.write(name, "{\"row\": [{\"kind\": \"Scriblet\"}, {\"kind\": "
                                 "\"Scriblet\"}], \"cords\": " +
                                     wires + "}");
    };
    auto wire = [](int from, int out, int to, int in) {
        return "{\"fromModule\": " + std::to_string(from) + ", \"output\": " + std::to_string(out) +
               ", \"toModule\": " + std::to_string(to) + ", \"input\": " + std::to_string(in) + "}";
    };
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"render", a, b, "--cable", "3.out1:2.in1"},
         "--cable 3.out1:2.in1: there is no module 3 (2 modules)"},
        {{"render", a, b, "--cable", "1.out7:2.in1"},
         "--cable 1.out7:2.in1: module 1 has no output 7 (it has 6 outputs)"},
        {{"render", a, b, "--cable", "1.out1:2.in0"}, "--cable 1.out1:2.in0: a cable is"},
        {{"render", a, b, "--cable", "1.out1:2.in1", "--cable", "1.out2:2.in1"},
         "--cable 1.out2:2.in1: input 1 of module 2 already takes the cable 1.out1:2.in1"},
        {{"render", a, b, "--cable", "1.out1>2.in1"}, "MODULE.outN:MODULE.inM"},
        {{"render", a, b, "--cable", "1.out1:2.in1", "--input", "2.1=1"},
         "--input 2.1: input 1 of module 2 takes the cable 1.out1:2.in1"},
        {{"render", a, b, "--out", "3"}, "--out 3: there is no module 3"},
        {{"render", a, b, "--out", "first"}, "--out: \"first\" is not a module number"},
        {{"render", a, "--knob", "2.1=0.5"}, "--knob 2.1=0.5: there is no module 2 (1 module)"},
        {{"screenshot", a, b, "-o", norvo.dir.file("s.png"), "--cable", "2.out1:3.in1"},
         "there is no module 3"},
        {{"run", a, b, "--no-window", "--audio", "none", "--cable", "1.out9:2.in1"},
         "module 1 has no output 9"},
        {{"render", a, patchWith("p1.json", "[]")}, "a patch is given alone"},
        {{"render", patchWith("p2.json", "[" + wire(1, 1, 3, 1) + "]")},
         "p2.json: cord 1 of \"cords\" (1.out1:3.in1): there is no module 3"},
        {{"render", patchWith("p3.json", "[" + wire(1, 1, 2, 1) + ", " + wire(2, 2, 2, 1) + "]")},
         "cord 2 of \"cords\" (2.out2:2.in1): input 1 of module 2 already takes cord 1"},
        {{"render", patchWith("p4.json", "[" + wire(1, 9, 2, 1) + "]")},
         "cord 1 of \"cords\" (1.out9:2.in1): module 1 has no output 9"},
        {{"render", patchWith("p5.json", "[{\"fromModule\": 1, \"output\": -1}]")},
         "cord 1 of \"cords\" needs \"fromModule\", \"output\", \"toModule\" and \"input\""},
        {{"render", patchWith("p6.json", "{}")}, "p6.json: \"cords\" is not a list"},
        {{"render", patchWith("p7.json", "[" + wire(1, 1, 2, 1) + "]"), "--cable", "2.out1:2.in1"},
         "--cable 2.out1:2.in1: input 1 of module 2 already takes the cable 1.out1:2.in1"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args)
            shown += " " + arg;
        ProgramResult r = norvo.run(c.args);
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    }
}

// Two modules live without a device: module 1's 3 V reaches module 2 through the cable, whose
// message says so; the autosave keeps the cable.
TEST(ProgramCables, RunPlaysEveryModuleThroughItsCables) {
    Norvo norvo;
    norvo.runScriptsInTheHostsProcess();
    std::string source = norvo.write("source.csd", csoundtest::document(R"(instr 1
  chnset k(3), "out2"
endin)"));
    std::string listener = norvo.write("listener.csd", csoundtest::document(R"(instr 1
  kin chnget "in4"
  if kin > 2 then
    printks "the cable brings %.1f V\n", 0, kin
    turnoff
  endif
endin)"));
    ProgramResult r = norvo.run({"run", source, listener, "--cable", "1.out2:2.in4", "--out", "2",
                                 "--no-window", "--audio", "none", "--seconds", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("norvo: the cable brings 3.0 V"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("late periods 0"), std::string::npos) << r.out;
    std::string autosave = readFile(norvo.dir.file("user/autosave.json"));
    EXPECT_NE(autosave.find("\"toModule\": 2"), std::string::npos) << autosave;
    EXPECT_NE(autosave.find("\"heard\": 2"), std::string::npos) << autosave;
}

TEST(ProgramCables, HelpShowsATwoModuleExample) {
    Norvo norvo;
    for (const char* command : {"render", "run", "screenshot"}) {
        ProgramResult r = norvo.run({command, "--help"});
        EXPECT_EQ(r.status, 0);
        for (const char* part : {"FILE...", "--cable A.outN:B.inM", "--out M", "--save-patch",
                                 "--cable 1.out1:2.in1 --out 2"})
            EXPECT_NE(r.out.find(part), std::string::npos) << command << ": " << part;
    }
    ProgramResult render = norvo.run({"render", "--help"});
    EXPECT_NE(render.out.find("--input M.N=SOURCE"), std::string::npos) << render.out;
}
