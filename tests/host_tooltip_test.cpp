// The host's tooltips: what the widget under the pointer or the dragged one says, and nothing
// for a widget that has gone from the tree.
#include <gtest/gtest.h>

#include <norvo/ui/tooltip.hpp>

using namespace norvo;

namespace {

struct Labelled : widget::OpaqueWidget {
    std::string name;
    explicit Labelled(std::string n) : name(std::move(n)) {}
    std::string getTooltipText(bool dragged) const override {
        return dragged ? name + ": dragged" : name;
    }
};

} // namespace

TEST(HostTooltip, FollowsTheHoverAndTheDragAndForgetsAWidgetThatIsGone) {
    widget::Widget root;
    root.box.size = math::Vec(200.f, 100.f);
    auto* layer = new widget::TransparentWidget;
    layer->box.size = root.box.size;
    auto* a = new Labelled("Cutoff");
    auto* b = new Labelled("Gate");
    root.addChild(a);
    root.addChild(b);
    root.addChild(layer);
    ui::TooltipTracker tracker(&root, layer);

    tracker.step();
    EXPECT_EQ(tracker.shownText(), "");
    tracker.hover(a, math::Vec(190.f, 95.f));
    tracker.step();
    EXPECT_EQ(tracker.shownText(), "Cutoff");
    // The drag's widget speaks while the pointer passes over another.
    tracker.dragStart(a);
    tracker.hover(b, math::Vec(10.f, 10.f));
    tracker.step();
    EXPECT_EQ(tracker.shownText(), "Cutoff: dragged");
    tracker.dragEnd();
    tracker.step();
    EXPECT_EQ(tracker.shownText(), "Gate");

    root.removeChild(b);
    delete b;
    tracker.step();
    EXPECT_EQ(tracker.shownText(), "");
    // Kept inside the tree's box near its right and bottom edges.
    tracker.hover(a, math::Vec(195.f, 98.f));
    tracker.step();
    ASSERT_EQ(layer->children.size(), 1u);
    math::Rect shown = layer->children.front()->box;
    EXPECT_LE(shown.pos.x + shown.size.x, 200.f);
    EXPECT_LE(shown.pos.y + shown.size.y, 100.f);
}
