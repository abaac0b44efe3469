// Patch files that are cut short, garbled or shaped wrongly: each is refused with a reason or
// loaded by the loader's rules, never a crash; and a saved patch holds what its modules were
// given and survives load and save byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <jansson.h>
#include <norvo/host/runtime.hpp>
#include <norvo/string.hpp>

#include "Scriblet.hpp"
#include "csound_support.hpp"
#include "patch.hpp"
#include "spine_test_engine.hpp"
#include "temp_files.hpp"

namespace {

using norvo::host::Session;
using testfiles::TempDir;

// A patch script whose file is gone, so that loading keeps the text without starting Csound.
const char* const MISSING_SCRIPT = "/nonexistent/scriblet/gone.csd";
// The scripts of the sample patch's two modules.
const char* const SAMPLE_SCRIPTS[] = {"instr 1\n  chnset a(0.5), \"out1\"\nendin\n",
                                      "\"quoted\" \\ tab\t unicode \xc3\xa9"};

struct PatchFixture : ::testing::Test {
    TempDir user;
    TempDir files;
    Session session;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(norvo::host::initUserFolder(user.path, error)) << error;
        ASSERT_TRUE(session.loadPlugin(SCRIBLET_PLUGIN_DIR, error)) << error;
    }

    Scriblet* addScriblet(const std::string& path, const std::string& script) {
        std::string error;
        norvo::host::ModuleSlot* slot = session.addModule(error);
        EXPECT_NE(slot, nullptr) << error;
        if (!slot) return nullptr;
        json_t* dataJ = json_object();
        json_object_set_new(dataJ, "path", json_string(path.c_str()));
        json_object_set_new(dataJ, "script", json_stringn(script.data(), script.size()));
        slot->module->dataFromJson(dataJ);
        json_decref(dataJ);
        return static_cast<Scriblet*>(slot->module);
    }

    struct LoadResult {
        bool loaded = false;
        std::string error;
        size_t modulesAdded = 0;
    };

    // Loads text as a patch file into the fixture's session.
    LoadResult load(const std::string& text, Session* into = nullptr) {
        Session& target = into ? *into : session;
        std::string path = files.write("patch.json", text);
        LoadResult result;
        std::vector<std::string> skipped;
        size_t before = target.modules().size();
        result.loaded = norvo::host::loadPatch(target, path, skipped, result.error);
        result.modulesAdded = target.modules().size() - before;
        return result;
    }

    // The text saved from a fresh session that loaded text.
    std::string resaved(const std::string& text) {
        Session fresh;
        std::string error;
        EXPECT_TRUE(fresh.loadPlugin(SCRIBLET_PLUGIN_DIR, error)) << error;
        LoadResult result = load(text, &fresh);
        EXPECT_TRUE(result.loaded) << result.error;
        return norvo::host::patchText(fresh);
    }

    // A patch of two modules, one with odd parameter values, both waiting on consent.
    std::string samplePatch() {
        Scriblet* first = addScriblet(MISSING_SCRIPT, SAMPLE_SCRIPTS[0]);
        Scriblet* second = addScriblet(MISSING_SCRIPT, SAMPLE_SCRIPTS[1]);
        if (!first || !second) return "";
        const float values[] = {0.3f, -7.25f, 1e-8f, 3.4e38f, 0.1f, 1.f};
        for (size_t i = 0; i < std::size(values); ++i)
            first->params[i].setValue(values[i]);
        return norvo::host::patchText(session);
    }
};

TEST_F(PatchFixture, EveryTruncationIsRefusedOrAWholePatch) {
    std::string patch = samplePatch();
    ASSERT_FALSE(patch.empty());
    for (size_t length = 0; length < patch.size(); ++length) {
        std::string prefix = patch.substr(0, length);
        LoadResult result = load(prefix);
        // Only the text without its final newline is still a whole patch.
        bool whole = length == patch.size() - 1;
        EXPECT_EQ(result.loaded, whole) << "length " << length;
        if (!result.loaded) {
            EXPECT_FALSE(result.error.empty()) << "length " << length;
        }
    }
}

TEST_F(PatchFixture, RandomAndMutatedBytesNeverCrash) {
    std::string patch = samplePatch();
    ASSERT_FALSE(patch.empty());
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        if (round % 2 == 0) {
            text.resize(random() % 600);
            for (char& c : text)
                c = char(byte(random));
        } else {
            // A few bytes of a valid patch changed: most stay near-valid JSON.
            text = patch;
            for (int change = 0; change < 1 + int(random() % 4); ++change)
                text[random() % text.size()] = char(byte(random));
        }
        LoadResult result = load(text);
        if (!result.loaded) {
            EXPECT_FALSE(result.error.empty()) << "round " << round;
        }
    }
}

TEST_F(PatchFixture, WrongMemberTypesFollowTheLoadersRules) {
    struct Case {
        const char* text;
        bool loaded;
        size_t modulesAdded;
    };
    const Case cases[] = {
        {"[]", false, 0},
        {"\"row\"", false, 0},
        {"{\"row\": null}", false, 0},
        {"{\"row\": {}}", false, 0},
        {"{\"row\": 3}", false, 0},
        {"{\"row\": \"Scriblet\"}", false, 0},
        {"{\"norvoPatch\": \"one\", \"row\": []}", true, 0},
        // Entries that name no model of this plug-in are skipped.
        {"{\"row\": [1, \"Scriblet\", null, [], {}]}", true, 0},
        {"{\"row\": [{\"kind\": 7}]}", true, 0},
        {"{\"row\": [{\"maker\": \"Other\", \"kind\": \"Scriblet\"}]}", true, 0},
        // A plugin member that is not a string counts as absent.
        {"{\"row\": [{\"maker\": [], \"kind\": \"Scriblet\"}]}", true, 1},
        // Parameters that are not numbers, or not a list, are left as they were.
        {"{\"row\": [{\"kind\": \"Scriblet\", \"controls\": {\"0\": 1}}]}", true, 1},
        {"{\"row\": [{\"kind\": \"Scriblet\", \"controls\": [\"1\", null, {}, true]}]}", true, 1},
        {"{\"row\": [{\"kind\": \"Scriblet\", \"controls\": [1e300, -1e300, 1e-300]}]}", true, 1},
        // Data that is not an object, or a path or script that is not a string, is ignored.
        {"{\"row\": [{\"kind\": \"Scriblet\", \"state\": [\"/a.csd\"]}]}", true, 1},
        {"{\"row\": [{\"kind\": \"Scriblet\", \"state\": \"/a.csd\"}]}", true, 1},
        {"{\"row\": [{\"kind\": \"Scriblet\", \"state\": {\"path\": 5, \"script\": 5}}]}", true, 1},
        {"{\"row\": [{\"kind\": \"Scriblet\", \"state\": {\"path\": \"/nonexistent/a.csd\", "
         "\"script\": {}}}]}",
         true, 1},
    };
    for (const Case& c : cases) {
        LoadResult result = load(c.text);
        EXPECT_EQ(result.loaded, c.loaded) << c.text << ": " << result.error;
        EXPECT_EQ(result.modulesAdded, c.modulesAdded) << c.text;
        if (!result.loaded) {
            EXPECT_FALSE(result.error.empty()) << c.text;
        }
    }
}

// The path and script that each module of a saved patch holds, in the patch's order.
struct ModuleState {
    std::string path;
    std::string script;
    bool operator==(const ModuleState& other) const {
        return path == other.path && script == other.script;
    }
};

std::ostream& operator<<(std::ostream& out, const ModuleState& state) {
    return out << state.path << " holding " << state.script.size() << " bytes";
}

std::vector<ModuleState> moduleStates(const std::string& patchText) {
    std::vector<ModuleState> states;
    json_t* root = json_loadb(patchText.data(), patchText.size(), JSON_ALLOW_NUL, nullptr);
    size_t index;
    json_t* moduleJ;
    json_array_foreach(json_object_get(root, "row"), index, moduleJ) {
        json_t* dataJ = json_object_get(moduleJ, "state");
        json_t* pathJ = json_object_get(dataJ, "path");
        json_t* scriptJ = json_object_get(dataJ, "script");
        states.push_back({json_is_string(pathJ) ? json_string_value(pathJ) : "(no path)",
                          std::string(json_string_value(scriptJ) ? json_string_value(scriptJ) : "",
                                      json_string_length(scriptJ))});
    }
    json_decref(root);
    return states;
}

TEST_F(PatchFixture, SavedPatchesHoldWhatWasLoadedAndComeBackByteForByte) {
    const std::string runningScript =
        "<CsoundSynthesizer>\n<CsInstruments>\nsr = 48000\nksmps = 32\nnchnls = 0\n0dbfs = 1\n"
        "instr 1\nendin\n</CsInstruments>\n<CsScore>\ni1 0 3600\n</CsScore>\n"
        "</CsoundSynthesizer>\n";
    std::string scriptFile = files.write("running.csd", runningScript);
    // The sample's two modules with odd parameters, a running script (its file's text is
    // saved), then scripts kept for files that are gone: 10 MB of text, and one with NUL bytes
    // inside and at its end.
    ASSERT_FALSE(samplePatch().empty());
    const std::vector<ModuleState> added = {
        {scriptFile, ""},
        {MISSING_SCRIPT, std::string(10 << 20, 'x')},
        {MISSING_SCRIPT, std::string("before\0after\0", 13)},
    };
    for (const ModuleState& state : added)
        addScriblet(state.path, state.script);
    std::vector<ModuleState> expected = {{MISSING_SCRIPT, SAMPLE_SCRIPTS[0]},
                                         {MISSING_SCRIPT, SAMPLE_SCRIPTS[1]}};
    expected.insert(expected.end(), added.begin(), added.end());
    expected[2].script = runningScript;
    std::string saved = norvo::host::patchText(session);
    ASSERT_GT(saved.size(), size_t(10 << 20));
    EXPECT_EQ(moduleStates(saved), expected);
    // Loaded from the file, the same patch holds the same and saves the same bytes.
    std::string again = resaved(saved);
    EXPECT_EQ(moduleStates(again), expected);
    EXPECT_EQ(again.size(), saved.size());
    EXPECT_TRUE(again == saved) << "the patch changed on load and save";
}

std::vector<std::string> memberNames(json_t* object) {
    std::vector<std::string> names;
    const char* key;
    json_t* value;
    json_object_foreach(object, key, value) names.push_back(key);
    return names;
}

TEST_F(PatchFixture, SavingKeepsWhatThisHostDidNotLoadInItsPlace) {
    const std::string foreign = R"({"maker": "Quillworks", "kind": "Drifter", "controls": [1, 2]})";
    const std::string leads = R"([{"fromModule": 7, "toModule": 8}])";
    std::string text = R"({"note": "kept", "norvoPatch": 1, "row": [)" + foreign +
                       R"(, {"tag": 7, "maker": "Scriblet", "kind": "Scriblet", "controls": [],
        "state": {"path": ")" +
                       std::string(MISSING_SCRIPT) + R"(", "script": "text"}}, 5], "leads": )" +
                       leads + "}";
    std::string saved = resaved(text);
    json_error_t problem;
    json_t* root = json_loads(saved.c_str(), 0, &problem);
    ASSERT_TRUE(root) << problem.text;
    EXPECT_EQ(memberNames(root), (std::vector<std::string>{"note", "norvoPatch", "row", "leads"}));
    json_t* modules = json_object_get(root, "row");
    ASSERT_EQ(json_array_size(modules), 3u) << saved;
    json_t* expectedForeign = json_loads(foreign.c_str(), 0, nullptr);
    json_t* expectedLeads = json_loads(leads.c_str(), 0, nullptr);
    EXPECT_TRUE(json_equal(json_array_get(modules, 0), expectedForeign)) << saved;
    EXPECT_EQ(memberNames(json_array_get(modules, 1)),
              (std::vector<std::string>{"tag", "maker", "kind", "controls", "state"}));
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(modules, 1), "tag")), 7);
    EXPECT_EQ(json_integer_value(json_array_get(modules, 2)), 5);
    EXPECT_TRUE(json_equal(json_object_get(root, "leads"), expectedLeads)) << saved;
    json_decref(expectedForeign);
    json_decref(expectedLeads);
    json_decref(root);
    EXPECT_EQ(resaved(saved), saved);
}

TEST_F(PatchFixture, SavingOverAModulesScriptIsRefused) {
    const std::string script = "instr 1\nendin\n";
    std::string scriptFile = files.write("running.csd", script);
    std::string link = files.file("link.json");
    ASSERT_EQ(::symlink(scriptFile.c_str(), link.c_str()), 0);
    addScriblet(MISSING_SCRIPT, "text");
    addScriblet(scriptFile, "");
    for (const std::string& target : {scriptFile, link}) {
        std::string error;
        EXPECT_FALSE(norvo::host::savePatch(session, target, error)) << target;
        EXPECT_NE(error.find("it is the script of module 2"), std::string::npos) << error;
    }
    EXPECT_EQ(testfiles::readFile(scriptFile), script);
}

TEST_F(PatchFixture, NonFiniteParametersKeepTheOthersInPlace) {
    Scriblet* module = addScriblet(MISSING_SCRIPT, "text");
    ASSERT_NE(module, nullptr);
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 0.25f};
    for (size_t i = 0; i < std::size(values); ++i)
        module->params[i].setValue(values[i]);
    std::string saved = norvo::host::patchText(session);
    Session fresh;
    std::string error;
    ASSERT_TRUE(fresh.loadPlugin(SCRIBLET_PLUGIN_DIR, error)) << error;
    ASSERT_TRUE(load(saved, &fresh).loaded);
    ASSERT_EQ(fresh.modules().size(), 1u);
    norvo::engine::Module* loaded = fresh.modules()[0].module;
    ASSERT_EQ(loaded->params.size(), module->params.size());
    EXPECT_EQ(loaded->params[3].getValue(), 0.25f) << saved;
    for (size_t i = 4; i < module->params.size(); ++i)
        EXPECT_EQ(loaded->params[i].getValue(), module->params[i].getValue()) << "param " << i;
    EXPECT_EQ(resaved(saved), saved);
}

// A save writes a whole new file in the place of the old one: a save in place would change
// what another name of the old file shows, and a failed one would leave half a patch.
TEST_F(PatchFixture, APatchIsSavedAsANewFileRatherThanRewrittenInPlace) {
    addScriblet(MISSING_SCRIPT, "first");
    std::string path = files.file("saved.json");
    std::string error;
    ASSERT_TRUE(norvo::host::savePatch(session, path, error)) << error;
    std::string firstText = testfiles::readFile(path);
    std::string earlier = files.file("earlier.json");
    ASSERT_EQ(::link(path.c_str(), earlier.c_str()), 0);
    addScriblet(MISSING_SCRIPT, "second");
    ASSERT_TRUE(norvo::host::savePatch(session, path, error)) << error;
    EXPECT_NE(testfiles::readFile(path), firstText);
    EXPECT_EQ(testfiles::readFile(earlier), firstText);
}

// A patch's knob values are in place before its script starts, so that code that reads a knob
// when the script starts (here a note's i-time) reads the patch's value.
TEST_F(PatchFixture, AScriptStartsWithItsPatchsKnobValues) {
    std::string scriptFile = files.write(
        "knob.csd", csoundtest::document("instr 1\n  ival chnget \"k1\"\n  chnset a(ival), "
                                         "\"out1\"\nendin\n"));
    Scriblet* module = addScriblet(scriptFile, "");
    ASSERT_NE(module, nullptr);
    module->params[Scriblet::KNOB_PARAM].setValue(0.8f);
    std::string saved = norvo::host::patchText(session);
    Session fresh;
    std::string error;
    ASSERT_TRUE(fresh.loadPlugin(SCRIBLET_PLUGIN_DIR, error)) << error;
    ASSERT_TRUE(load(saved, &fresh).loaded);
    ASSERT_EQ(fresh.modules().size(), 1u);
    Scriblet* loaded = static_cast<Scriblet*>(fresh.modules()[0].module);
    ASSERT_EQ(loaded->engineNameCopy(), "Csound") << loaded->messageCopy();
    runFrames(*loaded, 4 * 32);
    EXPECT_EQ(loaded->outputs[0].getVoltage(), 0.8f);
}

} // namespace

// A module taken out of a loaded patch: its entry and its wires go, the modules after it (a
// kept one of an unknown model among them) are numbered one less, wires and "heard" with them,
// a place in the row comes back as saved, and the module itself waits for its ticket.
TEST_F(PatchFixture, RemovingAModuleNumbersTheRestAnewAndKeepsWhatWasNotLoaded) {
    const std::string module = R"({"maker": "Scriblet", "kind": "Scriblet", "state": {"path": ")" +
                               std::string(MISSING_SCRIPT) + R"("}, "rowX": %d})";
    auto placed = [&](int x) { return norvo::string::f(module.c_str(), x); };
    LoadResult result =
        load(R"({"norvoPatch": 1, "row": [)" + placed(0) + "," + placed(225) +
             R"(, {"maker": "Scriblet", "kind": "Gone", "shade": 3},)" + placed(700) +
             R"(], "cords": [{"fromModule": 1, "output": 1, "toModule": 2, "input": 1},
                             {"fromModule": 2, "output": 2, "toModule": 4, "input": 3},
                             {"fromModule": 4, "output": 1, "toModule": 3, "input": 2, "tag": "x"},
                             {"fromModule": 4, "output": 6, "toModule": 1, "input": 6}],
                             "heard": 4})");
    ASSERT_TRUE(result.loaded) << result.error;
    ASSERT_EQ(session.modules().size(), 3u);
    session.removeModule(1, 7);
    ASSERT_EQ(session.modules().size(), 2u);
    json_t* saved = norvo::host::patchToJson(session);
    json_t* modules = json_object_get(saved, "row");
    ASSERT_EQ(json_array_size(modules), 3u);
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(modules, 0), "rowX")), 0);
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(modules, 1), "shade")), 3);
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(modules, 2), "rowX")), 700);
    std::vector<std::string> wires;
    size_t i;
    json_t* wire;
    json_array_foreach(json_object_get(saved, "cords"), i, wire) {
        norvo::host::Cable c;
        c.fromModule = size_t(json_integer_value(json_object_get(wire, "fromModule")));
        c.output = int(json_integer_value(json_object_get(wire, "output")));
        c.toModule = size_t(json_integer_value(json_object_get(wire, "toModule")));
        c.input = int(json_integer_value(json_object_get(wire, "input")));
        wires.push_back(norvo::host::cableText(c) +
                        (json_object_get(wire, "tag") ? " tagged" : ""));
    }
    EXPECT_EQ(wires, (std::vector<std::string>{"3.out1:2.in2 tagged", "3.out6:1.in6"}));
    EXPECT_EQ(json_integer_value(json_object_get(saved, "heard")), 3);
    json_decref(saved);
    // The playable cables skip the one to the module that was not made.
    EXPECT_EQ(session.playableCables().size(), 1u);
    // Before its ticket the module is kept; freeing at it deletes it (a leak checker sees).
    session.freeRemovedModules(6);
    session.freeRemovedModules(7);
}
