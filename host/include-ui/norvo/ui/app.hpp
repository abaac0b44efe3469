#pragma once
// Panels and their controls.
#include <functional>
#include <memory>
#include <string>

#include <norvo/engine.hpp>
#include <norvo/math.hpp>
#include <norvo/plugin.hpp>
#include <norvo/ui/menu.hpp>
#include <norvo/ui/widget.hpp>
#include <norvo/ui/window.hpp>

namespace norvo {

namespace app {
struct ModuleWidget;
}

struct App {
    // Never null while the host runs.
    window::Window* window = nullptr;
    // Holds the open menus as children.
    widget::Widget* menuLayer = nullptr;
    // User-interface thread. Set by a host that can take a module out while it plays: every
    // panel's context menu then offers "Remove module", which calls it with the panel (the
    // call is a request; the host removes the module after the event). Empty: no entry.
    std::function<void(app::ModuleWidget*)> removeModule;
};

// Any thread after start-up. The host's application record; owned by the host.
App* appGet();

} // namespace norvo

#define APP (::norvo::appGet())

namespace norvo::app {

// One grid column wide and the module height, in pixels.
extern const math::Vec NORVO_GRID_SIZE;

// Artwork drawn as the background of a panel.
struct SvgPanel : widget::Widget {
    std::shared_ptr<window::Svg> svg;
    void setBackground(std::shared_ptr<window::Svg> svg);
    void draw(const DrawArgs& args) override;
};

// Artwork drawn at its own size.
struct SvgWidget : widget::Widget {
    std::shared_ptr<window::Svg> svg;
    void setSvg(std::shared_ptr<window::Svg> svg);
    void draw(const DrawArgs& args) override;
};

struct ParamWidget : widget::OpaqueWidget {
    engine::Module* module = nullptr;
    int paramId = -1;
    // The bound parameter's quantity, or null when unbound.
    engine::ParamQuantity* getParamQuantity() const;
    void onButton(const event::Button& e) override;
    // The quantity's name.
    std::string getTooltipText(bool dragged) const override;
};

// Turns by vertical drag.
struct Knob : ParamWidget {
    // Fraction of the range per pixel dragged.
    float speed = 1.f / 200.f;
    void onDragMove(const event::DragMove& e) override;
    // Back to the quantity's default.
    void onDoubleClick(const event::DoubleClick& e) override;
    // The name, and while dragged its value as well ("Cutoff: 1.25 kHz").
    std::string getTooltipText(bool dragged) const override;
};

struct SvgKnob : Knob {
    std::shared_ptr<window::Svg> svg;
    // The artwork's angle at minimum and maximum, in radians.
    float minAngle = -0.83f * 3.14159265f;
    float maxAngle = 0.83f * 3.14159265f;
    void setSvg(std::shared_ptr<window::Svg> svg);
    void draw(const DrawArgs& args) override;
};

// A switch; a momentary one is at its maximum only while held.
struct Switch : ParamWidget {
    bool momentary = false;
    void onDragStart(const event::DragStart& e) override;
    void onDragEnd(const event::DragEnd& e) override;
};

struct SvgSwitch : Switch {
    std::vector<std::shared_ptr<window::Svg>> frames;
    void addFrame(std::shared_ptr<window::Svg> svg);
    void draw(const DrawArgs& args) override;
};

struct PortWidget : widget::OpaqueWidget {
    enum Type { INPUT, OUTPUT };
    engine::Module* module = nullptr;
    int portId = -1;
    Type type = INPUT;
    // What the jack carries, shown in its tooltip; the module's panel sets it.
    std::string name;
    // User-interface thread. The name and the jack's voltage now ("Pitch: 1.250 V").
    std::string getTooltipText(bool dragged) const override;
};

struct SvgPort : PortWidget {
    std::shared_ptr<window::Svg> svg;
    void setSvg(std::shared_ptr<window::Svg> svg);
    void draw(const DrawArgs& args) override;
};

// A round light: its background, the lit colour over it and a halo around it when lit.
struct LightWidget : widget::TransparentWidget {
    NVGcolor bgColor = {0, 0, 0, 0};
    NVGcolor color = {0, 0, 0, 0};
    NVGcolor borderColor = {0, 0, 0, 0};
    // The lit disc's diameter as a share of the box's smaller side.
    float lightShare = 1.f;
    void draw(const DrawArgs& args) override;
};

// A light mixing several base colours by their brightnesses.
struct MultiLightWidget : LightWidget {
    std::vector<NVGcolor> baseColors;
    void addBaseColor(NVGcolor color) { baseColors.push_back(color); }
    void setBrightnesses(const std::vector<float>& brightnesses);
};

// Shows the module's lights firstLightId .. firstLightId + baseColors.size() - 1.
struct ModuleLightWidget : MultiLightWidget {
    engine::Module* module = nullptr;
    int firstLightId = -1;
    void step() override;
};

struct ModuleWidget : widget::OpaqueWidget {
    plugin::Model* model = nullptr;
    // Not owned.
    engine::Module* module = nullptr;
    widget::Widget* panel = nullptr;

    ~ModuleWidget() override;
    // User-interface thread. module may be null.
    void setModule(engine::Module* module);
    engine::Module* getModule() const { return module; }
    // User-interface thread. Sets the artwork and takes its size.
    void setPanel(std::shared_ptr<window::Svg> svg);
    // User-interface thread. Each takes ownership of its widget.
    void addParam(ParamWidget* param);
    void addInput(PortWidget* input);
    void addOutput(PortWidget* output);
    // The controls added so far, in their order; owned by the widget.
    std::vector<ParamWidget*> getParams() const;
    std::vector<PortWidget*> getInputs() const;
    std::vector<PortWidget*> getOutputs() const;

    // User-interface thread. The panel's context menu: the host's entries, then
    // appendContextMenu. The menu belongs to the host's menu layer.
    ui::Menu* createContextMenu();
    // User-interface thread. Adds the module's own entries.
    virtual void appendContextMenu(ui::Menu* menu) { (void)menu; }

    void onButton(const event::Button& e) override;

private:
    std::vector<ParamWidget*> params;
    std::vector<PortWidget*> inputs;
    std::vector<PortWidget*> outputs;
};

// The dark LED-style text window of a panel.
struct LedDisplay : widget::Widget {
    void draw(const DrawArgs& args) override;
};

struct LedDisplaySeparator : widget::Widget {
    LedDisplaySeparator();
    void draw(const DrawArgs& args) override;
};

// One line of text in a display; a click calls onAction.
struct LedDisplayChoice : widget::OpaqueWidget {
    std::string text;
    std::shared_ptr<window::Font> font;
    math::Vec textOffset;
    NVGcolor color;
    NVGcolor bgColor;
    LedDisplayChoice();
    void draw(const DrawArgs& args) override;
    void onButton(const event::Button& e) override;
};

} // namespace norvo::app
