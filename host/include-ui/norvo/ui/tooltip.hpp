#pragma once
// Tooltips: a line of text near the pointer that says what the widget under it (or the one
// being dragged) is, as the widget's getTooltipText tells.
#include <string>

#include <norvo/ui/widget.hpp>

namespace norvo::ui {

// The line in a small box; it takes no events.
struct Tooltip : widget::TransparentWidget {
    std::string text;
    // User-interface thread. Sets the text and sizes the box to it.
    void setText(const std::string& text);
    void draw(const DrawArgs& args) override;
};

// Follows the pointer over a tree of widgets and keeps one Tooltip in a layer of it.
class TooltipTracker {
public:
    // User-interface thread. root is the tree that hover positions are in (for the tooltip's
    // place) and layer the widget, drawn over the rest, that holds the tooltip; neither owned.
    TooltipTracker(widget::Widget* root, widget::Widget* layer);
    // User-interface thread. Takes the tooltip out of the layer.
    ~TooltipTracker();
    TooltipTracker(const TooltipTracker&) = delete;
    TooltipTracker& operator=(const TooltipTracker&) = delete;

    // User-interface thread. The pointer is at pos (in root's coordinates) over the widget that
    // took the hover there, or over nothing (null, or the pointer left).
    void hover(widget::Widget* over, math::Vec pos);
    // User-interface thread. A drag of widget starts, or the one going on ends.
    void dragStart(widget::Widget* widget);
    void dragEnd();
    // User-interface thread, once a frame before drawing: the text as the widget now says it
    // (a knob's value while it turns); a widget no longer in root's tree shows nothing.
    void step();
    // User-interface thread. The text shown now; empty while none is.
    std::string shownText() const;

private:
    widget::Widget* target() const { return dragged ? dragged : hovered; }
    // Writes the text shown to the host's log.
    void logShown() const;
    widget::Widget* root;
    widget::Widget* layer;
    // In root's tree while the tracker holds them; never dereferenced before step has checked.
    widget::Widget* hovered = nullptr;
    widget::Widget* dragged = nullptr;
    math::Vec pointer;
    // What step last showed a tooltip for; compared, never dereferenced.
    const widget::Widget* loggedTarget = nullptr;
    bool loggedDragged = false;
    // Owned by layer while shown, by the tracker otherwise.
    Tooltip* tooltip;
};

} // namespace norvo::ui
