#include <norvo/app.hpp>

// The basic panel: its module, artwork and controls. Drawing and menus are added by the panel
// code.
namespace norvo::app {

ModuleWidget::~ModuleWidget() {}

void ModuleWidget::setModule(engine::Module* m) {
    module = m;
}

void ModuleWidget::setPanel(std::shared_ptr<window::Svg> svg) {
    auto* p = new SvgPanel;
    p->setBackground(svg);
    if (panel) {
        removeChild(panel);
        delete panel;
    }
    addChildBottom(p);
    panel = p;
    box.size = p->box.size;
}

void ModuleWidget::addParam(ParamWidget* param) {
    addChild(param);
    params.push_back(param);
}

void ModuleWidget::addInput(PortWidget* input) {
    addChild(input);
    inputs.push_back(input);
}

void ModuleWidget::addOutput(PortWidget* output) {
    addChild(output);
    outputs.push_back(output);
}

std::vector<ParamWidget*> ModuleWidget::getParams() const {
    return params;
}
std::vector<PortWidget*> ModuleWidget::getInputs() const {
    return inputs;
}
std::vector<PortWidget*> ModuleWidget::getOutputs() const {
    return outputs;
}

void ModuleWidget::onButton(const event::Button& e) {
    OpaqueWidget::onButton(e);
}

ui::Menu* ModuleWidget::createContextMenu() {
    ui::Menu* menu = createMenu();
    appendContextMenu(menu);
    return menu;
}

void SvgPanel::setBackground(std::shared_ptr<window::Svg> s) {
    svg = s;
    if (svg) box.size = svg->size;
}

void SvgPanel::draw(const DrawArgs& args) {
    Widget::draw(args);
}

} // namespace norvo::app
