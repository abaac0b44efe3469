// What a script says about its panel: knob ranges and how their values are shown, and the
// names, units and ranges as they reach the panel from a script in either placement.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "PanelLabels.hpp"
#include "ScriptLabels.hpp"
#include "module_drivers.hpp"

using namespace csoundtest;

namespace {

const KnobRange PLAIN{};
const KnobRange CUTOFF{KNOB_EXPONENTIAL, 20.f, 20000.f, 1000.f};
const KnobRange DEPTH{KNOB_LINEAR, -5.f, 5.f, 0.f};
const KnobRange STEPS{KNOB_INTEGER, 1.f, 8.f, 4.f};
const KnobRange NEGATIVE_EXP{KNOB_EXPONENTIAL, -1000.f, -1.f, -10.f};

} // namespace

TEST(KnobRange, PositionsMapToTheChannelsValuesAndBack) {
    struct Case {
        KnobRange range;
        float position;
        float value;
    };
    const Case cases[] = {
        {PLAIN, 0.25f, 0.25f},   {CUTOFF, 0.f, 20.f},
        {CUTOFF, 1.f, 20000.f},  {CUTOFF, 0.5f, 632.4555f},
        {DEPTH, 0.f, -5.f},      {DEPTH, 0.75f, 2.5f},
        {STEPS, 0.f, 1.f},       {STEPS, 1.f, 8.f},
        {STEPS, 3.f / 7.f, 4.f}, {NEGATIVE_EXP, 0.5f, -31.6228f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.range.scale << " " << c.range.minimum << ".."
                                        << c.range.maximum << " at " << c.position);
        EXPECT_NEAR(knobChannelValue(c.range, c.position), c.value, std::fabs(c.value) * 1e-5f);
        EXPECT_NEAR(knobPosition(c.range, c.value), c.position, 1e-5f);
    }
    // Values beyond the ends, or of the wrong sign for an exponential range, stand at an end.
    EXPECT_EQ(knobPosition(CUTOFF, 1e6f), 1.f);
    EXPECT_EQ(knobPosition(CUTOFF, -3.f), 0.f);
    EXPECT_EQ(knobPosition(DEPTH, std::nanf("")), 0.f);
    EXPECT_EQ(knobPosition(PLAIN, 7.f), 1.f);
}

TEST(KnobRange, RangesThatCannotBeAKnobsAreNamedAndDropped) {
    const float nan = std::nanf("");
    const KnobRange bad[] = {
        {KNOB_LINEAR, 5.f, 1.f, 2.f},       {KNOB_LINEAR, 1.f, 1.f, 1.f},
        {KNOB_EXPONENTIAL, 0.f, 10.f, 1.f}, {KNOB_EXPONENTIAL, -1.f, 1.f, 0.5f},
        {KNOB_LINEAR, nan, 1.f, 0.f},       {KNOB_INTEGER, 0.f, INFINITY, 0.f},
        {KNOB_LINEAR, 0.f, 1.f, nan},       {7, 0.f, 1.f, 0.f},
    };
    for (const KnobRange& range : bad) {
        EXPECT_FALSE(knobRangeProblem(range).empty()) << range.minimum << ".." << range.maximum;
        EXPECT_FALSE(isKnobRange(range));
    }
    for (const KnobRange& range : {PLAIN, CUTOFF, DEPTH, STEPS, NEGATIVE_EXP})
        EXPECT_EQ(knobRangeProblem(range), "");

    // Labels from a helper are taken as they come: unterminated texts end in their slot, and
    // a bad range leaves its knob plain.
    ScriptLabels labels;
    std::memset(labels.knobNames[2], 'x', sizeof labels.knobNames[2]);
    std::memset(labels.outputNames[5], 'y', sizeof labels.outputNames[5]);
    labels.knobRanges[0] = CUTOFF;
    labels.knobRanges[4] = bad[0];
    EXPECT_EQ(checkLabels(labels), 1u << 4);
    EXPECT_EQ(std::strlen(labels.knobNames[2]), ScriptLabels::NAME_BYTES - 1);
    EXPECT_EQ(std::strlen(labels.outputNames[5]), ScriptLabels::NAME_BYTES - 1);
    EXPECT_EQ(labels.knobRanges[0].scale, KNOB_EXPONENTIAL);
    EXPECT_EQ(labels.knobRanges[4].scale, KNOB_PLAIN);
}

TEST(KnobRange, ValuesAreShownInTheirUnit) {
    struct Case {
        KnobRange range;
        const char* unit;
        float value;
        const char* shown;
    };
    const Case cases[] = {
        {CUTOFF, "Hz", 1250.f, "1.25 kHz"},
        {CUTOFF, "Hz", 20000.f, "20 kHz"},
        {CUTOFF, "Hz", 632.4555f, "632 Hz"},
        {CUTOFF, "Hz", 20.f, "20 Hz"},
        {CUTOFF, "Hz", 2.5e6f, "2.5 MHz"},
        {DEPTH, "V", -2.5f, "-2.5 V"},
        {DEPTH, "V", -0.0001f, "0 V"},
        {DEPTH, "", 0.125f, "0.125"},
        {DEPTH, "ms", 1500.f, "1500 ms"},
        {STEPS, "steps", 4.4f, "4 steps"},
        {PLAIN, "", 0.5f, "0.5"},
        {PLAIN, "", 0.f, "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatKnobValue(c.range, c.unit, c.value), c.shown) << c.value << " " << c.unit;
}

TEST(KnobRange, LabelTextsAreCutAtACharacterAndShownPrintable) {
    char slot[8];
    // "abcdef" and a two-byte character that would end past the seventh byte.
    const char* text = "abcdef\xc3\xa9";
    setLabelText(slot, sizeof slot, text, std::strlen(text));
    EXPECT_STREQ(slot, "abcdef");
    setLabelText(slot, sizeof slot, "ab\xc3\xa9", 4);
    EXPECT_STREQ(slot, "ab\xc3\xa9");
    EXPECT_EQ(printableLabel("Gate\n\x1b[2J"), "Gate\\n\\x1b[2J");
    EXPECT_EQ(printableLabel(std::string(40, 'n').c_str()).size(), ScriptLabels::NAME_BYTES - 1);
}

// A script that names its controls and jacks, with a range for knob 1 whose value it plays
// on out1.
const std::string LABELLED = document(R"csd(
chn_k "k1", 1, 3, 1000, 20, 20000
chnset "Cutoff", "k1.name"
chnset "Hz", "k1.unit"
chn_k "k3", 1, 1, 2, 1, 8
chnset "Gate", "s2.name"
chnset "Pitch (V/oct)", "in1.name"
chnset "Left", "out1.name"
chnset "A name much longer than any panel shows", "k2.name"
chnset "Two\nlines", "out2.name"
instr 1
  chnset chnget:k("k1"), "out1"
  chnset chnget:k("k3"), "out3"
  chnset chnget:k("k2"), "out2"
endin
)csd");

class ScriptPanelLabels : public testing::TestWithParam<bool> {};

TEST_P(ScriptPanelLabels, AScriptsNamesRangesAndUnitsReachThePanelAndAReloadReplacesThem) {
    RunApart placement(GetParam());
    ModuleDriver m;
    m.setKnob(0, 0.5f);
    m.setKnob(1, 0.25f);
    m.setKnob(2, 1.f);
    m.load(LABELLED);
    ASSERT_EQ(m.engineName(), "Csound") << m.message();
    m.run(48000 / 10);
    m.module->step();
    // The channels carry the values in the script's ranges; a knob without one its position.
    EXPECT_NEAR(m.output(0), 632.4555f, 0.01f);
    EXPECT_FLOAT_EQ(m.output(2), 8.f);
    EXPECT_FLOAT_EQ(m.output(1), 0.25f);

    std::vector<norvo::engine::ParamQuantity*>& q = m.module->paramQuantities;
    norvo::engine::ParamQuantity* cutoff = q[Scriblet::KNOB_PARAM];
    EXPECT_EQ(cutoff->name, "Cutoff");
    EXPECT_EQ(cutoff->unit, "Hz");
    EXPECT_EQ(cutoff->getDisplayValueString(), "632 Hz");
    // The script's default, as the knob's position.
    EXPECT_NEAR(cutoff->defaultValue, std::log(50.f) / std::log(1000.f), 1e-5f);
    EXPECT_EQ(q[Scriblet::KNOB_PARAM + 1]->name, "A name much longer than any pan");
    EXPECT_EQ(q[Scriblet::KNOB_PARAM + 1]->getDisplayValueString(), "0.25");
    EXPECT_EQ(q[Scriblet::KNOB_PARAM + 2]->name, "Knob 3");
    EXPECT_EQ(q[Scriblet::KNOB_PARAM + 2]->getDisplayValueString(), "8");
    EXPECT_EQ(q[Scriblet::SWITCH_PARAM + 1]->name, "Gate");
    EXPECT_EQ(q[Scriblet::SWITCH_PARAM]->name, "Switch 1");
    EXPECT_EQ(m.module->panelLabelsShown().inputNames[0], "Pitch (V/oct)");
    EXPECT_EQ(m.module->panelLabelsShown().inputNames[1], "Input 2");
    EXPECT_EQ(m.module->panelLabelsShown().outputNames[0], "Left");
    EXPECT_EQ(m.module->panelLabelsShown().outputNames[1], "Two\\nlines");

    // Turning the knob reaches the channel in its range.
    m.setKnob(0, 1.f);
    m.run(48000 / 10);
    EXPECT_FLOAT_EQ(m.output(0), 20000.f);

    // A script that says nothing leaves the plain knobs and names.
    m.load(document("instr 1\n  chnset chnget:k(\"k1\"), \"out1\"\nendin\n"));
    m.run(48000 / 10);
    m.module->step();
    EXPECT_FLOAT_EQ(m.output(0), 1.f);
    EXPECT_EQ(cutoff->name, "Knob 1");
    EXPECT_EQ(cutoff->unit, "");
    EXPECT_EQ(cutoff->defaultValue, 0.5f);
    EXPECT_EQ(cutoff->getDisplayValueString(), "1");
    EXPECT_EQ(m.module->panelLabelsShown().outputNames[0], "Output 1");
}

INSTANTIATE_TEST_SUITE_P(Placements, ScriptPanelLabels, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Apart" : "InProcess";
                         });

// The examples' knobs show the values that their scripts use: a knob with a unit carries its
// value in a range of the script's (a position of 0 to 1 shown in volts or seconds would say
// what the script does not do), and the figures shown are those of the scripts' comments.
TEST(ExampleKnobs, ShowTheValuesThatTheirScriptsUse) {
    RunApart placement(false);
    const std::string examples = SCRIBLET_SOURCE_DIR "/examples/";
    struct Case {
        const char* example;
        int knob;
        float position;
        const char* shown;
    };
    const Case cases[] = {
        {"template", 1, 0.f, "110 Hz"},        {"template", 1, 1.f, "1.76 kHz"},
        {"lowpass_filter", 1, 0.5f, "640 Hz"}, {"lowpass_filter", 1, 1.f, "20.5 kHz"},
        {"adsr_envelope", 1, 0.5f, "0.045 s"}, {"adsr_envelope", 3, 1.f, "10 V"},
        {"clock_source", 1, 0.5f, "160 BPM"},  {"wave_oscillator", 3, 0.5f, "2.5 V"},
        {"tuned_oscillator", 1, 0.f, "55 Hz"}, {"tuned_oscillator", 3, 1.f, "5 V"},
        {"bit_crusher", 1, 1.f, "16 bits"},    {"bit_crusher", 2, 0.5f, "8 frames"},
        {"delay_effect", 1, 0.f, "0.01 s"},    {"delay_effect", 1, 1.f, "1 s"},
        {"slew_limiter", 1, 0.5f, "0.1 s"},    {"stereo_chorus", 2, 1.f, "8 ms"},
        {"switch_envelope", 3, 1.f, "880 Hz"}, {"wavefolder", 2, 0.f, "-5 V"},
        {"step_sequencer", 6, 1.f, "2 V"},     {"euclidean_rhythm", 1, 1.f, "16 steps"},
    };
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(examples.c_str())) {
        while (dirent* entry = ::readdir(folder)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csd") == 0)
                names.push_back(name.substr(0, name.size() - 4));
        }
        ::closedir(folder);
    }
    ASSERT_FALSE(names.empty()) << examples;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ModuleDriver m;
        m.load(readFile(examples + name + ".csd"), name + ".csd");
        ASSERT_EQ(m.engineName(), "Csound") << m.message();
        m.run(48000 / 20);
        m.module->step();
        for (int j = 0; j < ROW_COUNT; ++j) {
            auto* knob = dynamic_cast<KnobQuantity*>(
                m.module->paramQuantities[size_t(Scriblet::KNOB_PARAM + j)]);
            ASSERT_NE(knob, nullptr);
            if (!knob->unit.empty()) {
                EXPECT_NE(knob->range.scale, KNOB_PLAIN)
                    << "knob " << j + 1 << " in " << knob->unit;
            }
        }
        for (const Case& c : cases) {
            if (name != c.example) continue;
            norvo::engine::ParamQuantity* knob =
                m.module->paramQuantities[size_t(Scriblet::KNOB_PARAM + c.knob - 1)];
            knob->setValue(c.position);
            EXPECT_EQ(knob->getDisplayValueString(), c.shown) << "knob " << c.knob;
        }
    }
}
