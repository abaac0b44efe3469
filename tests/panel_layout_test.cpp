// Where the panel puts its controls and what each is bound to.
#include <norvo/ui/componentlibrary.hpp>
#include <norvo/ui/helpers.hpp>

#include "ScribletDisplay.hpp"
#include "panel_fixture.hpp"
#include "session.hpp"

using namespace norvo;
using panel_test::PanelTest;

namespace {

// The x of each row's centre, in panel pixels, with neighbours about 35.433 apart. A row runs down
// the panel, so its knob, switch, jacks and lights share one x and differ only in y.
const float ROW_X[ROW_COUNT] = {23.9144f, 59.3474f, 94.7805f, 130.2136f, 165.6467f, 201.0797f};
// In pixels. The expected positions are written to four decimals, so they can't be compared
// exactly.
const float TOLERANCE = 1e-3f;

// Looks at direct children only, not deeper, and keeps their order, which the callers rely on when
// they index the result. Types derived from T match too. The pointers still belong to the widget
// tree.
template <class T> std::vector<T*> childrenOfType(widget::Widget* w) {
    std::vector<T*> found;
    for (widget::Widget* child : w->children)
        if (T* t = dynamic_cast<T*>(child)) found.push_back(t);
    return found;
}

// Compares centres rather than corners, so a control's expected place doesn't depend on the size
// of its artwork.
void expectCentre(widget::Widget* w, float x, float y, const std::string& what) {
    math::Vec c = w->box.getCenter();
    EXPECT_NEAR(c.x, x, TOLERANCE) << what;
    EXPECT_NEAR(c.y, y, TOLERANCE) << what;
}

// Every control of one kind, in row order, with its centre's height in panel pixels.
struct ControlRow {
    // Used only in failure messages.
    const char* name;
    float y;
    std::vector<widget::Widget*> widgets;
};

// The order of the rows is fixed, as the tests pick them by index: 0 knobs, 1 switches, 2 inputs,
// 3 outputs, 4 row lights, 5 switch lights. Switch lights have the switches' height because they
// share their centres.
std::vector<ControlRow> controlRows(app::ModuleWidget* panel) {
    std::vector<ControlRow> rows = {{"knob", 190.1604f, {}},      {"switch", 236.6663f, {}},
                                    {"input", 283.5384f, {}},     {"output", 331.4468f, {}},
                                    {"row light", 151.7717f, {}}, {"switch light", 236.6663f, {}}};
    std::vector<app::ParamWidget*> params = panel->getParams();
    // Parameters are told apart by position, not by type: with six rows, 0 to 5 count as knobs and
    // everything from 6 on as switches. A surplus parameter therefore shows up as a switch row of
    // the wrong size.
    for (size_t i = 0; i < params.size(); ++i)
        rows[i < ROW_COUNT ? 0 : 1].widgets.push_back(params[i]);
    for (app::PortWidget* p : panel->getInputs())
        rows[2].widgets.push_back(p);
    for (app::PortWidget* p : panel->getOutputs())
        rows[3].widgets.push_back(p);
    auto rowLights =
        childrenOfType<componentlibrary::MediumLight<componentlibrary::RedGreenBlueLight>>(panel);
    auto switchLights =
        childrenOfType<componentlibrary::PB61303Light<componentlibrary::RedGreenBlueLight>>(panel);
    rows[4].widgets.assign(rowLights.begin(), rowLights.end());
    rows[5].widgets.assign(switchLights.begin(), switchLights.end());
    return rows;
}

} // namespace

TEST_F(PanelTest, EveryControlStandsAtItsRowAndHeight) {
    ScribletWidget* panel = addPanel(addModule());
    EXPECT_FLOAT_EQ(panel->box.size.x, 225.f);
    EXPECT_NEAR(panel->box.size.y, 380.f, TOLERANCE);
    for (const ControlRow& row : controlRows(panel)) {
        // Must stop the test on a mismatch, since the loop below indexes the widgets up to
        // ROW_COUNT.
        ASSERT_EQ(row.widgets.size(), size_t(ROW_COUNT)) << row.name;
        for (int i = 0; i < ROW_COUNT; ++i)
            expectCentre(row.widgets[size_t(i)], ROW_X[i], row.y,
                         std::string(row.name) + " " + std::to_string(i));
    }
    // The lights have their fixed sizes; the others take their artwork's.
    auto rows = controlRows(panel);
    EXPECT_NEAR(rows[4].widgets[0]->box.size.x, 9.3780f, TOLERANCE);
    EXPECT_NEAR(rows[5].widgets[0]->box.size.x, 26.5748f, TOLERANCE);
    EXPECT_NEAR(rows[0].widgets[0]->box.size.x, mm2px(8.f), 0.01f);
    EXPECT_NEAR(rows[1].widgets[0]->box.size.x, mm2px(9.f), 0.01f);
    EXPECT_NEAR(rows[2].widgets[0]->box.size.x, mm2px(8.4f), 0.01f);
}

TEST_F(PanelTest, DisplayAndScrewsArePlacedByTheirCorners) {
    ScribletWidget* panel = addPanel(addModule());
    auto displays = childrenOfType<ScribletDisplay>(panel);
    ASSERT_EQ(displays.size(), 1u);
    // The display is centred across the panel: 9.3307 + 206.3356 = 215.6663, which leaves about
    // 9.33 of the 225 pixels on the right as well. Its lower edge, at 124.5236, is above the row
    // lights' centres at 151.7717.
    math::Rect box = displays[0]->box;
    EXPECT_NEAR(box.pos.x, 9.3307f, TOLERANCE);
    EXPECT_NEAR(box.pos.y, 43.8100f, TOLERANCE);
    EXPECT_NEAR(box.size.x, 206.3356f, TOLERANCE);
    EXPECT_NEAR(box.size.y, 80.7136f, TOLERANCE);

    auto screws = childrenOfType<componentlibrary::ScrewSilver>(panel);
    ASSERT_EQ(screws.size(), 4u);
    // Top left corners, in the order the screws were added: upper pair, then lower pair. On the
    // 225 by 380 panel, 195 is 225 - 30 and 365 is 380 - 15.
    const math::Vec corners[] = {{15, 0}, {195, 0}, {15, 365}, {195, 365}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(screws[i]->box.pos.x, corners[i].x) << "screw " << i;
        EXPECT_FLOAT_EQ(screws[i]->box.pos.y, corners[i].y) << "screw " << i;
    }
    // The display is drawn last, over the panel.
    EXPECT_EQ(panel->children.back(), displays[0]);
}

TEST_F(PanelTest, EachControlIsBoundToItsOwnIndex) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    std::vector<app::ParamWidget*> params = panel->getParams();
    ASSERT_EQ(params.size(), size_t(2 * ROW_COUNT));
    // Knobs take the first ROW_COUNT parameter ids and switches the next, so a widget's place in
    // the list must equal its id.
    for (int i = 0; i < 2 * ROW_COUNT; ++i) {
        EXPECT_EQ(params[size_t(i)]->module, module);
        EXPECT_EQ(params[size_t(i)]->paramId, i);
        // Compares pointers: the widget has to reach the module's own quantity object, not an
        // equal one.
        EXPECT_EQ(params[size_t(i)]->getParamQuantity(), module->paramQuantities[size_t(i)]);
    }
    for (int i = 0; i < ROW_COUNT; ++i) {
        EXPECT_EQ(panel->getInputs()[size_t(i)]->portId, i);
        EXPECT_EQ(panel->getInputs()[size_t(i)]->type, app::PortWidget::INPUT);
        EXPECT_EQ(panel->getOutputs()[size_t(i)]->portId, i);
        EXPECT_EQ(panel->getOutputs()[size_t(i)]->type, app::PortWidget::OUTPUT);
        EXPECT_EQ(panel->getOutputs()[size_t(i)]->module, module);
    }
    auto rows = controlRows(panel);
    for (int i = 0; i < ROW_COUNT; ++i) {
        auto* rowLight = dynamic_cast<app::ModuleLightWidget*>(rows[4].widgets[size_t(i)]);
        auto* switchLight = dynamic_cast<app::ModuleLightWidget*>(rows[5].widgets[size_t(i)]);
        EXPECT_EQ(rowLight->module, module);
        // Each light uses three consecutive ids, one per colour. Row lights fill 0 to 17 and
        // switch lights follow from 18, so the last switch light, at i = 5, starts at 33.
        EXPECT_EQ(rowLight->firstLightId, 3 * i);
        EXPECT_EQ(switchLight->firstLightId, 18 + 3 * i);
        EXPECT_EQ(switchLight->baseColors.size(), 3u);
    }
}

// With a null module the panel must still build every control, and dropping a file on it or
// stepping it must work without a module to act on.
TEST_F(PanelTest, APanelWithoutModuleIsWholeButInert) {
    ScribletWidget* panel = addPanel(nullptr);
    auto rows = controlRows(panel);
    for (const ControlRow& row : rows)
        EXPECT_EQ(row.widgets.size(), size_t(ROW_COUNT)) << row.name;
    for (app::ParamWidget* p : panel->getParams()) {
        EXPECT_EQ(p->module, nullptr);
        EXPECT_EQ(p->getParamQuantity(), nullptr);
    }
    for (widget::Widget* w : rows[4].widgets)
        EXPECT_EQ(dynamic_cast<app::ModuleLightWidget*>(w)->module, nullptr);
    EXPECT_EQ(childrenOfType<componentlibrary::ScrewSilver>(panel).size(), 4u);

    event::PathDrop drop;
    drop.paths = {writeFile("a.paneltest", "l1r=1\n")};
    panel->onPathDrop(drop);
    // An unconsumed event shows that the panel didn't claim the file.
    EXPECT_FALSE(drop.isConsumed());
    panel->step();
    // The display falls back to its invitation to load a script, with the second text empty.
    EXPECT_EQ(host::displayTexts(panel), (std::vector<std::string>{"Script: (click to load)", ""}));
}
