#include "ScribletWidget.hpp"

#include <norvo/helpers.hpp>

#include "ScribletDisplay.hpp"

// Placeholder panel: the display only, until the controls land.
ScribletWidget::ScribletWidget(Scriblet* module) {
    setModule(module);
    box.size = norvo::math::Vec(225.f, 380.f);
    auto* display = norvo::createWidget<ScribletDisplay>(norvo::math::Vec(9.3307f, 43.8100f));
    display->box.size = norvo::math::Vec(206.3356f, 80.7136f);
    display->setModule(module);
    addChild(display);
}
