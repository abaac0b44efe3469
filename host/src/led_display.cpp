/*
 * Draws a dark, rounded window, its rows of text and the thin lines between them with NanoVG.
 * LedDisplay paints the background and border before it calls Widget::draw, so that what is drawn
 * there lands on top. A row paints its own background and then its text, and turns a mouse press
 * into an action.
 */
#include <norvo/ui/app.hpp>

#include "font_registry.hpp"

// The LED-style display of a panel: a dark window with rows of amber text.
namespace norvo::app {

void LedDisplay::draw(const DrawArgs& args) {
    NVGcontext* vg = args.vg;
    nvgBeginPath(vg);
    nvgRoundedRect(vg, 0, 0, box.size.x, box.size.y, 5.f);
    nvgFillColor(vg, nvgRGB(0x0b, 0x0d, 0x0c));
    nvgFill(vg);
    nvgStrokeWidth(vg, 1.f);
    nvgStrokeColor(vg, nvgRGB(0x3c, 0x40, 0x44));
    nvgStroke(vg);
    // Rows never spill over the window's edge.
    nvgSave(vg);
    nvgScissor(vg, args.clipBox.pos.x, args.clipBox.pos.y, args.clipBox.size.x,
               args.clipBox.size.y);
    Widget::draw(args);
    nvgRestore(vg);
}

LedDisplaySeparator::LedDisplaySeparator() {
    box.size = math::Vec(0.f, 1.f);
}

void LedDisplaySeparator::draw(const DrawArgs& args) {
    NVGcontext* vg = args.vg;
    nvgBeginPath(vg);
    // A stroke 1 unit wide centred on 0.5 covers 0 to 1, exactly the height the constructor gives
    // the box.
    nvgMoveTo(vg, 0, 0.5f);
    nvgLineTo(vg, box.size.x, 0.5f);
    nvgStrokeWidth(vg, 1.f);
    nvgStrokeColor(vg, nvgRGB(0x33, 0x36, 0x33));
    nvgStroke(vg);
}

LedDisplayChoice::LedDisplayChoice() {
    box.size = math::Vec(0.f, 18.f);
    textOffset = math::Vec(10.f, 12.5f);
    color = nvgRGB(0xff, 0xc8, 0x4a);
    // Zero alpha makes draw skip the row's background, so the display's own shows through.
    bgColor = NVGcolor{0.f, 0.f, 0.f, 0.f};
    // Asked of fontconfig once: every display row shares the same font.
    static const std::string defaultFont = host::defaultMonospaceFontPath();
    font = appGet()->window->loadFont(defaultFont);
}

void LedDisplayChoice::draw(const DrawArgs& args) {
    NVGcontext* vg = args.vg;
    nvgScissor(vg, args.clipBox.pos.x, args.clipBox.pos.y, args.clipBox.size.x,
               args.clipBox.size.y);
    if (bgColor.a > 0.f) {
        nvgBeginPath(vg);
        nvgRect(vg, 0, 0, box.size.x, box.size.y);
        nvgFillColor(vg, bgColor);
        nvgFill(vg);
    }
    // Without a loaded font the row keeps its background but shows no text.
    if (font && font->handle >= 0) {
        nvgFillColor(vg, color);
        nvgFontFaceId(vg, font->handle);
        nvgTextLetterSpacing(vg, 0.f);
        nvgFontSize(vg, 12.f);
        nvgText(vg, textOffset.x, textOffset.y, text.c_str(), nullptr);
    }
    nvgResetScissor(vg);
}

// Either button calls onAction, once per press.
void LedDisplayChoice::onButton(const event::Button& e) {
    // Consumed before the test below, so releases and other buttons are taken by the row too,
    // though they cause no action.
    e.consume(this);
    if (e.action == event::PRESS &&
        (e.button == event::BUTTON_LEFT || e.button == event::BUTTON_RIGHT))
        onAction(event::Action());
}

} // namespace norvo::app
