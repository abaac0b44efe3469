#include <norvo/app.hpp>
#include <norvo/ui.hpp>

// Placeholder menus: entries are kept, not yet laid out or drawn.
namespace norvo {

ui::MenuEntry::MenuEntry() {
    box.size = math::Vec(0.f, 20.f);
}
ui::MenuSeparator::MenuSeparator() {
    box.size.y = 6.f;
}
void ui::Menu::step() {
    Widget::step();
}
void ui::Menu::draw(const DrawArgs& args) {
    Widget::draw(args);
}
void ui::MenuLabel::draw(const DrawArgs& args) {
    (void)args;
}
void ui::MenuSeparator::draw(const DrawArgs& args) {
    (void)args;
}
void ui::MenuItem::draw(const DrawArgs& args) {
    (void)args;
}
void ui::MenuItem::onButton(const event::Button& e) {
    e.consume(this);
    if (e.action == event::PRESS && !disabled) onAction(event::Action());
}

ui::Menu* createMenu() {
    auto* menu = new ui::Menu;
    appGet()->menuLayer->addChild(menu);
    return menu;
}

} // namespace norvo
