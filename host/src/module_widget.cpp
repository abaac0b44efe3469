/*
 * Binds a module to its panel on screen. Each control is added twice, as a child widget and in a
 * list of its kind, which the getters return by copy. The artwork is one more child, kept below
 * the controls, and gives the panel its size. A right press that reaches the panel builds a menu
 * whose items act on the module or ask the host to remove it.
 */
#include <cstdio>

#include <norvo/ui/app.hpp>
#include <norvo/ui/menu.hpp>

#include "svg_artwork.hpp"

// The panel of a module: its artwork, its controls and its context menu.
namespace norvo::app {
namespace {

// The host's own entry of every panel's context menu: back to the defaults and the module's
// reset.
struct InitializeItem : ui::MenuItem {
    engine::Module* module = nullptr;
    void onAction(const event::Action&) override {
        if (!module) return;
        // The list may hold null entries. Parameters go back first, so that onReset already sees
        // the defaults.
        for (engine::ParamQuantity* quantity : module->paramQuantities)
            if (quantity) quantity->reset();
        module->onReset();
    }
};

// Asks the host to take the module out; the host does so after the click.
struct RemoveItem : ui::MenuItem {
    ModuleWidget* panel = nullptr;
    void onAction(const event::Action&) override {
        if (APP->removeModule) APP->removeModule(panel);
    }
};

} // namespace

ModuleWidget::~ModuleWidget() {}

void ModuleWidget::setModule(engine::Module* m) {
    module = m;
}

// Can be called again: the earlier artwork is detached before it is deleted, so that the child
// list never holds a dangling pointer.
void ModuleWidget::setPanel(std::shared_ptr<window::Svg> svg) {
    auto* p = new SvgPanel;
    p->setBackground(svg);
    if (panel) {
        removeChild(panel);
        delete panel;
    }
    // At the bottom, so that controls added earlier still draw over the new artwork.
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

// A right click that no control took opens the panel's context menu.
void ModuleWidget::onButton(const event::Button& e) {
    Widget::onButton(e);
    if (e.isConsumed()) return;
    // Other buttons and releases are taken as well, though only a right press opens the menu.
    e.consume(this);
    if (e.action == event::PRESS && e.button == event::BUTTON_RIGHT) createContextMenu();
}

ui::Menu* ModuleWidget::createContextMenu() {
    ui::Menu* menu = createMenu();
    auto* title = new ui::MenuLabel;
    title->text = model ? model->slug : std::string("Module");
    menu->addChild(title);
    auto* initialize = new InitializeItem;
    initialize->text = "Initialize";
    initialize->module = module;
    // Without a module the entry stays visible but greyed, and MenuItem::onButton ignores clicks
    // on it.
    initialize->disabled = module == nullptr;
    menu->addChild(initialize);
    // The entry appears only when the host has set a removal callback.
    if (APP->removeModule) {
        auto* remove = new RemoveItem;
        remove->text = "Remove module";
        remove->panel = this;
        menu->addChild(remove);
    }
    // Comes last, when the host's own entries are already in the menu.
    appendContextMenu(menu);
    return menu;
}

// Gives the name, or a label counted from one, and the voltage when the port exists: an unnamed
// input with portId 0 at 5 V reads "Input 1: 5.000 V".
std::string PortWidget::getTooltipText(bool) const {
    std::string label = name;
    if (label.empty()) label = (type == INPUT ? "Input " : "Output ") + std::to_string(portId + 1);
    if (!module || portId < 0) return label;
    size_t id = size_t(portId);
    const engine::Port* port = nullptr;
    if (type == INPUT && id < module->inputs.size()) port = &module->inputs[id];
    if (type == OUTPUT && id < module->outputs.size()) port = &module->outputs[id];
    if (!port) return label;
    char volts[32];
    std::snprintf(volts, sizeof volts, ": %.3f V", double(port->getVoltage()));
    return label + volts;
}

void SvgPanel::setBackground(std::shared_ptr<window::Svg> s) {
    adoptArtwork(*this, svg, std::move(s));
}

void SvgPanel::draw(const DrawArgs& args) {
    drawArtwork(*this, args, svg.get());
}

void SvgWidget::setSvg(std::shared_ptr<window::Svg> s) {
    adoptArtwork(*this, svg, std::move(s));
}

void SvgWidget::draw(const DrawArgs& args) {
    drawArtwork(*this, args, svg.get());
}

} // namespace norvo::app
