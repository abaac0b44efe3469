#include <norvo/ui/app.hpp>

#include <algorithm>
#include <cmath>

// Lights: a round lamp that mixes its base colours by their brightnesses.
namespace norvo::app {

void LightWidget::draw(const DrawArgs& args) {
    NVGcontext* vg = args.vg;
    math::Vec c = box.size.div(2.f);
    float radius = std::min(box.size.x, box.size.y) / 2.f;
    float lit = radius * lightShare;
    if (bgColor.a > 0.f || borderColor.a > 0.f) {
        nvgBeginPath(vg);
        nvgCircle(vg, c.x, c.y, radius);
        nvgFillColor(vg, bgColor);
        nvgFill(vg);
        if (borderColor.a > 0.f) {
            nvgStrokeWidth(vg, 0.5f);
            nvgStrokeColor(vg, borderColor);
            nvgStroke(vg);
        }
    }
    if (color.a > 0.f) {
        nvgBeginPath(vg);
        nvgCircle(vg, c.x, c.y, lit);
        nvgFillColor(vg, color);
        nvgFill(vg);
        // The glow around a lit lamp fades out over twice its radius.
        NVGcolor inner = nvgTransRGBAf(color, color.a * 0.35f);
        NVGcolor outer = nvgTransRGBAf(color, 0.f);
        nvgBeginPath(vg);
        nvgCircle(vg, c.x, c.y, lit * 2.2f);
        nvgFillPaint(vg, nvgRadialGradient(vg, c.x, c.y, lit, lit * 2.2f, inner, outer));
        nvgFill(vg);
    }
    Widget::draw(args);
}

// The lit colour is the sum of the base colours weighted by brightness; its opacity is the
// brightest one, so that one dim colour reads as that colour, dimmed.
void MultiLightWidget::setBrightnesses(const std::vector<float>& brightnesses) {
    float r = 0, g = 0, b = 0, strongest = 0;
    for (size_t i = 0; i < baseColors.size() && i < brightnesses.size(); ++i) {
        float v = brightnesses[i];
        if (!std::isfinite(v)) v = 0.f;
        v = std::clamp(v, 0.f, 1.f);
        r += baseColors[i].r * v;
        g += baseColors[i].g * v;
        b += baseColors[i].b * v;
        strongest = std::max(strongest, v);
    }
    if (strongest <= 0.f) {
        color = NVGcolor{0, 0, 0, 0};
        return;
    }
    color = NVGcolor{std::min(r / strongest, 1.f), std::min(g / strongest, 1.f),
                     std::min(b / strongest, 1.f), strongest};
}

void ModuleLightWidget::step() {
    std::vector<float> brightnesses(baseColors.size(), 0.f);
    if (module && firstLightId >= 0) {
        for (size_t i = 0; i < baseColors.size(); ++i) {
            size_t id = size_t(firstLightId) + i;
            if (id < module->lights.size()) brightnesses[i] = module->lights[id].getBrightness();
        }
    }
    setBrightnesses(brightnesses);
    LightWidget::step();
}

} // namespace norvo::app
