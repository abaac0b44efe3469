/*
 * Turns mouse gestures into parameter changes and draws each control at its current value. Knobs
 * and switches keep no copy of that value: handlers and draw methods fetch the ParamQuantity anew
 * through getParamQuantity and cope with null, so an unbound control still draws. Ports only show
 * their artwork here.
 */
#include <norvo/ui/app.hpp>

#include <algorithm>
#include <cmath>

#include "svg_artwork.hpp"

// Knobs, switches and jacks: the controls that a panel binds to its module.
namespace norvo::app {

engine::ParamQuantity* ParamWidget::getParamQuantity() const {
    // Null without a module or for an id out of range; an entry in the list may be null too, so
    // callers check the result.
    if (!module || paramId < 0 || size_t(paramId) >= module->paramQuantities.size()) return nullptr;
    return module->paramQuantities[size_t(paramId)];
}

// A left press is taken, so that the drag that follows comes to this control.
void ParamWidget::onButton(const event::Button& e) {
    // Other buttons stay unconsumed, which lets a right press on a control open the panel's menu.
    if (e.button == event::BUTTON_LEFT) e.consume(this);
}

std::string ParamWidget::getTooltipText(bool dragged) const {
    (void)dragged;
    engine::ParamQuantity* quantity = getParamQuantity();
    return quantity ? quantity->name : "";
}

void Knob::onDoubleClick(const event::DoubleClick& e) {
    engine::ParamQuantity* quantity = getParamQuantity();
    if (!quantity) return;
    quantity->reset();
    e.consume(this);
}

std::string Knob::getTooltipText(bool dragged) const {
    engine::ParamQuantity* quantity = getParamQuantity();
    if (!quantity) return "";
    if (!dragged) return quantity->name;
    std::string value = quantity->getDisplayValueString();
    return quantity->name.empty() ? value : quantity->name + ": " + value;
}

void Knob::onDragMove(const event::DragMove& e) {
    engine::ParamQuantity* quantity = getParamQuantity();
    if (!quantity || e.button != event::BUTTON_LEFT) return;
    // Upward turns the knob up.
    float range = quantity->maxValue - quantity->minValue;
    // Screen y grows downward, hence the minus. With speed 0.005 and a range of 10, a move of 20
    // upward adds 1.
    quantity->setValue(quantity->getValue() - e.mouseDelta.y * speed * range);
}

void SvgKnob::setSvg(std::shared_ptr<window::Svg> s) {
    svg = s;
    if (svg) box.size = svg->size;
}

void SvgKnob::draw(const DrawArgs& args) {
    engine::ParamQuantity* quantity = getParamQuantity();
    // An unbound knob stands at the middle of its travel.
    float scaled = quantity ? quantity->getScaledValue() : 0.5f;
    // std::clamp would let NaN through to the rotation.
    if (!std::isfinite(scaled)) scaled = 0.f;
    float angle = minAngle + std::clamp(scaled, 0.f, 1.f) * (maxAngle - minAngle);
    math::Vec centre = box.size.div(2.f);
    nvgSave(args.vg);
    // Moves the centre to the origin, turns there and moves back, so the artwork spins in place.
    nvgTranslate(args.vg, centre.x, centre.y);
    nvgRotate(args.vg, angle);
    nvgTranslate(args.vg, -centre.x, -centre.y);
    window::svgDraw(args.vg, svg.get());
    nvgRestore(args.vg);
    Widget::draw(args);
}

void Switch::onDragStart(const event::DragStart& e) {
    engine::ParamQuantity* quantity = getParamQuantity();
    if (!quantity || e.button != event::BUTTON_LEFT) return;
    // Holds the maximum while pressed; onDragEnd returns it to the minimum.
    if (momentary) {
        quantity->setValue(quantity->maxValue);
        return;
    }
    // A latching switch steps to its next position, wrapping after the last.
    float next = std::round(quantity->getValue()) + 1.f;
    // With a range of 0 to 2, a value of 1 goes to 2, and 2 goes back to 0.
    quantity->setValue(next > quantity->maxValue ? quantity->minValue : next);
}

void Switch::onDragEnd(const event::DragEnd& e) {
    engine::ParamQuantity* quantity = getParamQuantity();
    if (!quantity || e.button != event::BUTTON_LEFT) return;
    if (momentary) quantity->setValue(quantity->minValue);
}

void SvgSwitch::addFrame(std::shared_ptr<window::Svg> svg) {
    frames.push_back(svg);
    // The first frame alone sets the size.
    if (frames.size() == 1 && svg) box.size = svg->size;
}

void SvgSwitch::draw(const DrawArgs& args) {
    if (!frames.empty()) {
        engine::ParamQuantity* quantity = getParamQuantity();
        // Frames count from the minimum: in a range of 1 to 3, the value 3 shows the third frame.
        float position = quantity ? quantity->getValue() - quantity->minValue : 0.f;
        if (!std::isfinite(position)) position = 0.f;
        // Values beyond the frames show the nearest one.
        int index = std::clamp(int(std::lround(position)), 0, int(frames.size()) - 1);
        window::svgDraw(args.vg, frames[size_t(index)].get());
    }
    Widget::draw(args);
}

void SvgPort::setSvg(std::shared_ptr<window::Svg> s) {
    adoptArtwork(*this, svg, std::move(s));
}

void SvgPort::draw(const DrawArgs& args) {
    drawArtwork(*this, args, svg.get());
}

} // namespace norvo::app
