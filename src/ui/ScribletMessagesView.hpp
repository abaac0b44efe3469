#pragma once
// The script's recent messages in a scrollable view over the panel, with a button that copies
// them all. Everything here runs on the user-interface thread.
#include <cstdint>
#include <string>
#include <vector>

#include <norvo/ui/app.hpp>

#include "Scriblet.hpp"

struct ScribletMessagesView : norvo::app::LedDisplayChoice {
    // Not owned; may be null.
    Scriblet* module = nullptr;
    // The messages as of the last step, oldest first.
    std::vector<std::string> lines;
    // How far the text is scrolled down from its first line, in panel pixels; while pinned
    // the newest line stays in sight as lines arrive.
    float scrollOffset = 0.f;
    bool pinnedToEnd = true;

    // Every frame: fills its parent (the menu layer) but for a margin, and copies the
    // module's messages.
    void step() override;
    void draw(const DrawArgs& args) override;
    // "Copy" puts every message on the clipboard, "Close" closes the view; a press elsewhere
    // in it is taken, so that it does not close the view.
    void onButton(const norvo::event::Button& e) override;
    // The wheel scrolls the text.
    void onHoverScroll(const norvo::event::HoverScroll& e) override;
    // The messages as "Copy" puts them on the clipboard: one a line, oldest first; the caller
    // owns the text.
    std::string copiedText() const;

private:
    void scrollBy(float pixels);
    // Where the two buttons of the title row stand, in the view's coordinates.
    norvo::math::Rect copyButton() const;
    norvo::math::Rect closeButton() const;
    // Set while drawing: how far the text may scroll.
    float mostOffset = 0.f;
    // The history's count of lines as last copied (none yet: the largest count).
    uint64_t linesCopied = UINT64_MAX;
    // The lines wrapped at the width they were wrapped for, again only when either changed.
    std::vector<std::string> rows;
    float rowsWidth = -1.f;
    bool rowsStale = true;
};

// User-interface thread. Opens the view of module's messages in the host's menu layer, which
// owns it.
void openMessagesView(Scriblet* module);
