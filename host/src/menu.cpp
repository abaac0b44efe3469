// Menus: a column of entries, sized to the widest, opened at the mouse in the menu layer.
#include <norvo/ui/app.hpp>
#include <norvo/ui/menu.hpp>

#include <algorithm>
#include <memory>

#include "font_registry.hpp"

namespace norvo {
namespace {

const float ENTRY_HEIGHT = 20.f;
const float SEPARATOR_HEIGHT = 6.f;
const float TEXT_MARGIN = 10.f;
const float RIGHT_TEXT_GAP = 20.f;
const float FONT_SIZE = 13.f;
// The advance of the monospace menu font at FONT_SIZE (0.6 em); the drawing context that
// could measure text exactly exists only while drawing, and the layout happens in step.
const float CHARACTER_WIDTH = 7.8f;

// Code points, not bytes, so that UTF-8 text is not sized too wide.
float estimateTextWidth(const std::string& text) {
    size_t codePoints = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++codePoints;
    return codePoints * CHARACTER_WIDTH;
}

// The width an entry asks for; entries that are not items or labels take none.
float naturalWidth(widget::Widget* entry) {
    if (auto* item = dynamic_cast<ui::MenuItem*>(entry)) {
        float width = TEXT_MARGIN + estimateTextWidth(item->text) + TEXT_MARGIN;
        if (!item->rightText.empty()) width += RIGHT_TEXT_GAP + estimateTextWidth(item->rightText);
        return width;
    }
    if (auto* label = dynamic_cast<ui::MenuLabel*>(entry))
        return TEXT_MARGIN + estimateTextWidth(label->text) + TEXT_MARGIN;
    return entry->box.size.x;
}

void drawText(NVGcontext* vg, float x, float y, int align, NVGcolor color,
              const std::string& text) {
    // Menus share the display's font: fontconfig's default monospace face, asked for once.
    static const std::shared_ptr<window::Font> font =
        appGet()->window->loadFont(host::defaultMonospaceFontPath());
    if (!font || font->handle < 0) return;
    nvgFontFaceId(vg, font->handle);
    nvgFontSize(vg, FONT_SIZE);
    nvgTextAlign(vg, align);
    nvgFillColor(vg, color);
    nvgText(vg, x, y, text.c_str(), nullptr);
}

} // namespace

namespace ui {

MenuEntry::MenuEntry() {
    box.size = math::Vec(0.f, ENTRY_HEIGHT);
}

MenuSeparator::MenuSeparator() {
    box.size.y = SEPARATOR_HEIGHT;
}

void Menu::step() {
    // Deleted entries go first, so that the layout is of what stays.
    Widget::step();
    float width = 0.f;
    for (Widget* child : children)
        if (child->visible) width = std::max(width, naturalWidth(child));
    float y = 0.f;
    for (Widget* child : children) {
        if (!child->visible) continue;
        child->box.pos = math::Vec(0.f, y);
        child->box.size.x = width;
        y += child->box.size.y;
    }
    box.size = math::Vec(width, y);
}

void Menu::draw(const DrawArgs& args) {
    if (args.vg) {
        nvgBeginPath(args.vg);
        nvgRect(args.vg, 0.f, 0.f, box.size.x, box.size.y);
        nvgFillColor(args.vg, nvgRGB(0xf0, 0xf0, 0xf0));
        nvgFill(args.vg);
        nvgStrokeColor(args.vg, nvgRGB(0x80, 0x80, 0x80));
        nvgStrokeWidth(args.vg, 1.f);
        nvgStroke(args.vg);
    }
    Widget::draw(args);
}

void MenuLabel::draw(const DrawArgs& args) {
    if (!args.vg) return;
    drawText(args.vg, TEXT_MARGIN, box.size.y / 2.f, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE,
             nvgRGB(0x70, 0x70, 0x70), text);
}

void MenuSeparator::draw(const DrawArgs& args) {
    if (!args.vg) return;
    nvgBeginPath(args.vg);
    nvgMoveTo(args.vg, TEXT_MARGIN / 2.f, box.size.y / 2.f);
    nvgLineTo(args.vg, box.size.x - TEXT_MARGIN / 2.f, box.size.y / 2.f);
    nvgStrokeColor(args.vg, nvgRGB(0xb0, 0xb0, 0xb0));
    nvgStrokeWidth(args.vg, 1.f);
    nvgStroke(args.vg);
}

void MenuItem::draw(const DrawArgs& args) {
    if (!args.vg) return;
    NVGcolor color = disabled ? nvgRGB(0xa0, 0xa0, 0xa0) : nvgRGB(0x10, 0x10, 0x10);
    float middle = box.size.y / 2.f;
    drawText(args.vg, TEXT_MARGIN, middle, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE, color, text);
    if (!rightText.empty())
        drawText(args.vg, box.size.x - TEXT_MARGIN, middle, NVG_ALIGN_RIGHT | NVG_ALIGN_MIDDLE,
                 color, rightText);
}

void MenuItem::onButton(const event::Button& e) {
    // Taken either way, so that a click on a disabled item does not fall through the menu.
    e.consume(this);
    if (e.action != event::PRESS || e.button != event::BUTTON_LEFT || disabled) return;
    // Looked up before the action, which may add to or rebuild the widget tree.
    Menu* menu = getAncestorOfType<Menu>();
    onAction(event::Action());
    if (menu) menu->requestedDelete = true;
}

} // namespace ui

ui::Menu* createMenu() {
    auto* menu = new ui::Menu;
    menu->box.pos = APP->window->getMousePos();
    appGet()->menuLayer->addChild(menu);
    return menu;
}

} // namespace norvo
