#include <norvo/app.hpp>

// Placeholder display widgets: text rows without drawing.
namespace norvo::app {

void LedDisplay::draw(const DrawArgs& args) {
    Widget::draw(args);
}

LedDisplaySeparator::LedDisplaySeparator() {
    box.size = math::Vec(0.f, 1.f);
}
void LedDisplaySeparator::draw(const DrawArgs& args) {
    (void)args;
}

LedDisplayChoice::LedDisplayChoice() {
    box.size = math::Vec(0.f, 18.f);
    textOffset = math::Vec(10.f, 12.5f);
    color = NVGcolor{1.f, 0.8f, 0.3f, 1.f};
    bgColor = NVGcolor{0.f, 0.f, 0.f, 0.f};
}

void LedDisplayChoice::draw(const DrawArgs& args) {
    (void)args;
}

void LedDisplayChoice::onButton(const event::Button& e) {
    e.consume(this);
    if (e.action == event::PRESS &&
        (e.button == event::BUTTON_LEFT || e.button == event::BUTTON_RIGHT))
        onAction(event::Action());
}

} // namespace norvo::app
