#include <norvo/ui/tooltip.hpp>

#include <algorithm>
#include <memory>

#include <norvo/logger.hpp>
#include <norvo/string.hpp>
#include <norvo/ui/app.hpp>

#include "font_registry.hpp"

namespace norvo::ui {
namespace {

const float FONT_SIZE = 12.f;
// The advance of the monospace font at FONT_SIZE (0.6 em): the layout happens in step, where
// no drawing context measures text.
const float CHARACTER_WIDTH = 7.2f;
const float MARGIN = 5.f;
const float HEIGHT = 18.f;
// Below and right of the pointer, clear of its arrow.
const math::Vec OFFSET(12.f, 18.f);

size_t codePoints(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

bool inTree(const widget::Widget* root, const widget::Widget* w) {
    if (root == w) return true;
    for (const widget::Widget* child : root->children)
        if (inTree(child, w)) return true;
    return false;
}

} // namespace

void Tooltip::setText(const std::string& t) {
    text = t;
    box.size = math::Vec(2.f * MARGIN + float(codePoints(text)) * CHARACTER_WIDTH, HEIGHT);
}

void Tooltip::draw(const DrawArgs& args) {
    if (!args.vg || text.empty()) return;
    nvgBeginPath(args.vg);
    nvgRoundedRect(args.vg, 0.f, 0.f, box.size.x, box.size.y, 3.f);
    nvgFillColor(args.vg, nvgRGBA(0x20, 0x20, 0x24, 0xee));
    nvgFill(args.vg);
    nvgStrokeColor(args.vg, nvgRGB(0x90, 0x90, 0x98));
    nvgStrokeWidth(args.vg, 1.f);
    nvgStroke(args.vg);
    static const std::shared_ptr<window::Font> font =
        appGet()->window->loadFont(host::defaultMonospaceFontPath());
    if (!font || font->handle < 0) return;
    nvgFontFaceId(args.vg, font->handle);
    nvgFontSize(args.vg, FONT_SIZE);
    nvgTextAlign(args.vg, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
    nvgFillColor(args.vg, nvgRGB(0xf0, 0xf0, 0xf0));
    nvgText(args.vg, MARGIN, box.size.y / 2.f, text.c_str(), nullptr);
}

TooltipTracker::TooltipTracker(widget::Widget* r, widget::Widget* l)
    : root(r), layer(l), tooltip(new Tooltip) {
    tooltip->visible = false;
    layer->addChild(tooltip);
}

TooltipTracker::~TooltipTracker() {
    layer->removeChild(tooltip);
    delete tooltip;
}

void TooltipTracker::hover(widget::Widget* over, math::Vec pos) {
    hovered = over;
    pointer = pos;
}

void TooltipTracker::dragStart(widget::Widget* widget) {
    dragged = widget;
}

void TooltipTracker::dragEnd() {
    // The value that the drag left, which the last step may not have shown yet.
    if (dragged && inTree(root, dragged)) {
        tooltip->setText(dragged->getTooltipText(true));
        if (!tooltip->text.empty()) logShown();
    }
    dragged = nullptr;
}

void TooltipTracker::logShown() const {
    NORVO_LOG(logger::DEBUG_LEVEL, "Tooltip: %s", string::printable(tooltip->text).c_str());
}

void TooltipTracker::step() {
    // A widget deleted meanwhile (a closed menu's entry) is no longer in the tree.
    if (hovered && !inTree(root, hovered)) hovered = nullptr;
    if (dragged && !inTree(root, dragged)) dragged = nullptr;
    widget::Widget* w = target();
    std::string text = w ? w->getTooltipText(w == dragged) : "";
    if (text != tooltip->text) tooltip->setText(text);
    // A tooltip is logged as it comes up and as a drag ends (with the value it left), for
    // whoever follows a session from its log, not at every step of a drag.
    bool draggedNow = w && w == dragged;
    if ((w != loggedTarget || draggedNow != loggedDragged) && !text.empty()) logShown();
    loggedTarget = w;
    loggedDragged = draggedNow;
    tooltip->visible = !text.empty();
    // Near the pointer, inside the tree's box.
    math::Vec pos = pointer.plus(OFFSET);
    pos.x = std::max(0.f, std::min(pos.x, root->box.size.x - tooltip->box.size.x));
    pos.y = std::max(0.f, std::min(pos.y, root->box.size.y - tooltip->box.size.y));
    // In the layer's coordinates: the layer lies at its own place in the tree.
    tooltip->box.pos = pos.minus(
        layer->getAbsoluteOffset(math::Vec()).minus(root->getAbsoluteOffset(math::Vec())));
}

std::string TooltipTracker::shownText() const {
    return tooltip->visible ? tooltip->text : "";
}

} // namespace norvo::ui
