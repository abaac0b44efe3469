// The host's menus: layout of the entries, clicks on enabled and disabled items, and menus
// opened in the menu layer at the mouse.
#include <string>

#include <gtest/gtest.h>
#include <norvo/ui/app.hpp>
#include <norvo/ui/menu.hpp>

namespace {

// Builds menus without drawing them and checks their layout, their clicks and their place in the
// menu layer. Entries come from addItem, and each CountingItem raises a counter owned by the test
// when its action runs. A call to step lays the entries out, so it has to come before a test reads
// boxes or sends presses by position through pressAt.
struct CountingItem : norvo::ui::MenuItem {
    int* actions = nullptr;
    void onAction(const norvo::event::Action&) override { ++*actions; }
};

CountingItem* addItem(norvo::ui::Menu* menu, const std::string& text, int* actions,
                      bool disabled = false, const std::string& rightText = "") {
    // The counter is held by pointer and must outlive any click on the item.
    auto* item = new CountingItem;
    item->text = text;
    item->rightText = rightText;
    item->disabled = disabled;
    item->actions = actions;
    menu->addChild(item);
    return item;
}

// A left press at a point of the menu, dispatched as the host does.
void pressAt(norvo::ui::Menu* menu, norvo::math::Vec pos) {
    norvo::event::Button press;
    press.pos = pos;
    press.action = norvo::event::PRESS;
    press.button = norvo::event::BUTTON_LEFT;
    menu->onButton(press);
    // Holds for a disabled entry as well: the press is used up even though no action runs.
    EXPECT_TRUE(press.isConsumed());
}

TEST(Menu, EntriesStackTopToBottomAtTheWidestWidth) {
    norvo::ui::Menu menu;
    int actions = 0;
    auto* narrow = addItem(&menu, "Go", &actions);
    auto* wide = addItem(&menu, "A much longer entry", &actions, false, "Ctrl+L");
    auto* separator = new norvo::ui::MenuSeparator;
    menu.addChild(separator);
    auto* label = new norvo::ui::MenuLabel;
    label->text = "Label";
    menu.addChild(label);
    menu.step();

    // Running sum of the heights so far, which is where the next entry must start if there are no
    // gaps or overlaps. At the end it must equal the menu's own height.
    float y = 0.f;
    for (norvo::widget::Widget* entry :
         {(norvo::widget::Widget*)narrow, (norvo::widget::Widget*)wide,
          (norvo::widget::Widget*)separator, (norvo::widget::Widget*)label}) {
        EXPECT_EQ(entry->box.pos.x, 0.f);
        EXPECT_EQ(entry->box.pos.y, y);
        EXPECT_EQ(entry->box.size.x, menu.box.size.x);
        EXPECT_GT(entry->box.size.y, 0.f);
        y += entry->box.size.y;
    }
    EXPECT_LT(separator->box.size.y, narrow->box.size.y);
    EXPECT_EQ(menu.box.size.y, y);

    // The width is the widest entry's, right text included.
    norvo::ui::Menu withoutRightText;
    // The same text without "Ctrl+L" must give a narrower menu, which shows that the right text
    // adds to the width.
    addItem(&withoutRightText, "A much longer entry", &actions);
    withoutRightText.step();
    EXPECT_GT(menu.box.size.x, withoutRightText.box.size.x);
    norvo::ui::Menu narrowOnly;
    addItem(&narrowOnly, "Go", &actions);
    narrowOnly.step();
    EXPECT_GT(withoutRightText.box.size.x, narrowOnly.box.size.x);
}

TEST(Menu, ClickRunsAnEnabledItemAndClosesTheMenu) {
    norvo::widget::Widget layer;
    // Allocated with new because the layer takes it over and disposes of it in step.
    auto* menu = new norvo::ui::Menu;
    layer.addChild(menu);
    int first = 0, disabledActions = 0;
    addItem(menu, "First", &first);
    auto* disabled = addItem(menu, "Disabled", &disabledActions, true);
    menu->step();

    pressAt(menu, disabled->box.getCenter());
    EXPECT_EQ(disabledActions, 0);
    EXPECT_FALSE(menu->requestedDelete);

    // Only a press of the left button acts.
    norvo::event::Button release;
    release.action = norvo::event::RELEASE;
    release.pos = norvo::math::Vec(1.f, 1.f);
    menu->onButton(release);
    EXPECT_EQ(first, 0);

    // The first entry starts at the menu's top left corner, so the point (1, 1) lies inside it.
    pressAt(menu, norvo::math::Vec(1.f, 1.f));
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(menu->requestedDelete);
    // The click only marks the menu for deletion; the parent's next step takes it out.
    layer.step();
    EXPECT_TRUE(layer.children.empty());
}

TEST(Menu, CreateMenuOpensAnEmptyMenuAtTheMouseInTheMenuLayer) {
    norvo::ui::Menu* menu = norvo::createMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->parent, APP->menuLayer);
    EXPECT_TRUE(menu->children.empty());
    norvo::math::Vec mouse = APP->window->getMousePos();
    EXPECT_EQ(menu->box.pos.x, mouse.x);
    EXPECT_EQ(menu->box.pos.y, mouse.y);
    // Taken out of the shared layer before the delete, so that the layer keeps no pointer to a
    // dead menu.
    APP->menuLayer->removeChild(menu);
    delete menu;
}

} // namespace
