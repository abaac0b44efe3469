// The panel's knobs and push switches move the module's parameters.
#include "panel_fixture.hpp"

using namespace norvo;
using panel_test::PanelTest;

TEST_F(PanelTest, DraggingAKnobMovesItsParameterWithinTheRange) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    auto* knob = dynamic_cast<app::Knob*>(panel->getParams()[2]);
    ASSERT_NE(knob, nullptr);
    struct Case {
        float dy, expected;
    };
    // From the default 0.5; up is negative y. The range is 0..1 over 200 px.
    const Case cases[] = {{-20.f, 0.6f}, {40.f, 0.3f}, {-1000.f, 1.f}, {1000.f, 0.f}};
    for (const Case& c : cases) {
        module->params[Scriblet::KNOB_PARAM + 2].setValue(0.5f);
        event::DragMove e;
        e.mouseDelta = math::Vec(0.f, c.dy);
        knob->onDragMove(e);
        EXPECT_NEAR(module->params[Scriblet::KNOB_PARAM + 2].getValue(), c.expected, 1e-5f) << c.dy;
    }
    // Other knobs stay where they were.
    EXPECT_FLOAT_EQ(module->params[Scriblet::KNOB_PARAM + 1].getValue(), 0.5f);
}

TEST_F(PanelTest, APushSwitchIsOnOnlyWhileHeld) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    auto* button = dynamic_cast<app::Switch*>(panel->getParams()[Scriblet::SWITCH_PARAM + 4]);
    ASSERT_NE(button, nullptr);
    norvo::engine::Param& param = module->params[Scriblet::SWITCH_PARAM + 4];
    button->onDragStart(event::DragStart());
    EXPECT_FLOAT_EQ(param.getValue(), 1.f);
    button->onDragEnd(event::DragEnd());
    EXPECT_FLOAT_EQ(param.getValue(), 0.f);
    // A press that no control binds does nothing.
    auto* unbound = dynamic_cast<app::Switch*>(addPanel(nullptr)->getParams()[6]);
    unbound->onDragStart(event::DragStart());
    unbound->onDragEnd(event::DragEnd());
}
