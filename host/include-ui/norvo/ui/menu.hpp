#pragma once
// Menus: a column of entries that the host opens at the mouse.
#include <string>

#include <norvo/ui/widget.hpp>

namespace norvo::ui {

struct MenuEntry : widget::OpaqueWidget {
    MenuEntry();
};

// Holds its entries as children and lays them out top to bottom.
struct Menu : widget::OpaqueWidget {
    void step() override;
    void draw(const DrawArgs& args) override;
};

struct MenuLabel : MenuEntry {
    std::string text;
    void draw(const DrawArgs& args) override;
};

struct MenuSeparator : MenuEntry {
    MenuSeparator();
    void draw(const DrawArgs& args) override;
};

// A clickable entry: a click calls onAction (unless disabled) and closes the menu.
struct MenuItem : MenuEntry {
    std::string text;
    std::string rightText;
    bool disabled = false;
    void draw(const DrawArgs& args) override;
    void onButton(const event::Button& e) override;
    void onAction(const event::Action& e) override { (void)e; }
};

} // namespace norvo::ui

namespace norvo {
// User-interface thread. A new empty menu at the mouse, owned by the host's menu layer.
ui::Menu* createMenu();
} // namespace norvo
