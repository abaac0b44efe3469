/*
 * Places widgets on a panel by their centre and ties controls to a module. The input and output
 * shorthands go through the port one; the param, port and light ones start from
 * createWidgetCentered, which itself starts from createWidget.
 */
#pragma once
// Shorthands for building panels. All on the user-interface thread; each returns a new widget
// owned by the caller until it is added to a parent.
#include <norvo/ui/app.hpp>

namespace norvo {

// Millimetres to panel pixels (75 px per inch).
inline math::Vec mm2px(math::Vec mm) {
    // For example, 3.176 mm comes to about 9.378 px.
    return mm.mult(75.f / 25.4f);
}
inline float mm2px(float mm) {
    return mm * (75.f / 25.4f);
}

template <class TWidget> TWidget* createWidget(math::Vec pos) {
    TWidget* w = new TWidget;
    w->box.pos = pos;
    return w;
}

// TWidget's constructor must already have set box.size, since the offset is taken once, here: a
// widget 26.5748 px wide centred at x = 100 gets its left edge at 86.7126.
template <class TWidget> TWidget* createWidgetCentered(math::Vec pos) {
    TWidget* w = createWidget<TWidget>(pos);
    w->box.pos = w->box.pos.minus(w->box.size.div(2.f));
    return w;
}

template <class TParamWidget>
TParamWidget* createParamCentered(math::Vec pos, engine::Module* module, int paramId) {
    TParamWidget* w = createWidgetCentered<TParamWidget>(pos);
    // With a null module, module and paramId stay as the constructor left them.
    if (module) {
        w->module = module;
        w->paramId = paramId;
    }
    return w;
}

template <class TPortWidget>
TPortWidget* createPortCentered(math::Vec pos, app::PortWidget::Type type, engine::Module* module,
                                int portId) {
    TPortWidget* w = createWidgetCentered<TPortWidget>(pos);
    // Set outside the null check, so that a port without a module still has its direction.
    w->type = type;
    if (module) {
        w->module = module;
        w->portId = portId;
    }
    return w;
}

template <class TPortWidget>
TPortWidget* createInputCentered(math::Vec pos, engine::Module* module, int inputId) {
    return createPortCentered<TPortWidget>(pos, app::PortWidget::INPUT, module, inputId);
}

template <class TPortWidget>
TPortWidget* createOutputCentered(math::Vec pos, engine::Module* module, int outputId) {
    return createPortCentered<TPortWidget>(pos, app::PortWidget::OUTPUT, module, outputId);
}

template <class TLightWidget>
TLightWidget* createLightCentered(math::Vec pos, engine::Module* module, int firstLightId) {
    TLightWidget* w = createWidgetCentered<TLightWidget>(pos);
    // The id is stored only together with the module it indexes.
    if (module) {
        w->module = module;
        w->firstLightId = firstLightId;
    }
    return w;
}

} // namespace norvo
