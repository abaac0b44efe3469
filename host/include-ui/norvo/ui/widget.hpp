#pragma once
// The widget tree: boxes in their parent's coordinates, children owned by their parent.
#include <list>
#include <string>

#include <norvo/math.hpp>
#include <norvo/ui/event.hpp>
#include <norvo/ui/nanovg.h>

namespace norvo::widget {

struct Widget {
    math::Rect box;
    Widget* parent = nullptr;
    // Owned: deleted with the widget. Later children are drawn on top.
    std::list<Widget*> children;
    bool visible = true;
    // Set to have the host delete the widget after the current frame.
    bool requestedDelete = false;

    Widget() = default;
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;
    virtual ~Widget();

    math::Rect getBox() const { return box; }
    math::Vec getPosition() const { return box.pos; }
    void setPosition(math::Vec pos) { box.pos = pos; }
    math::Vec getSize() const { return box.size; }
    void setSize(math::Vec size) { box.size = size; }
    Widget* getParent() const { return parent; }
    // The position of a point of this widget in the coordinates of the tree's root.
    math::Vec getAbsoluteOffset(math::Vec v) const;

    template <class T> T* getAncestorOfType() {
        for (Widget* w = parent; w; w = w->parent)
            if (T* t = dynamic_cast<T*>(w)) return t;
        return nullptr;
    }

    // User-interface thread. Takes ownership of child.
    void addChild(Widget* child);
    // User-interface thread. Takes ownership of child; drawn below the other children.
    void addChildBottom(Widget* child);
    // User-interface thread. Gives ownership of child back to the caller.
    void removeChild(Widget* child);
    // User-interface thread. Deletes every child.
    void clearChildren();

    struct DrawArgs {
        NVGcontext* vg = nullptr;
        // The visible part of the widget, in its own coordinates.
        math::Rect clipBox;
    };

    // User-interface thread, once per frame: steps the visible children.
    virtual void step();
    // User-interface thread, once per frame after step: draws the visible children.
    virtual void draw(const DrawArgs& args);
    // Draws one child translated into its own coordinates and clipped to its box.
    void drawChild(Widget* child, const DrawArgs& args);

    // Events with a position go to the topmost child under it (in the child's coordinates)
    // until one consumes them.
    virtual void onHover(const event::Hover& e);
    virtual void onButton(const event::Button& e);
    virtual void onHoverScroll(const event::HoverScroll& e);
    virtual void onDragStart(const event::DragStart& e) { (void)e; }
    virtual void onDragMove(const event::DragMove& e) { (void)e; }
    virtual void onDragEnd(const event::DragEnd& e) { (void)e; }
    virtual void onAction(const event::Action& e) { (void)e; }
    virtual void onPathDrop(const event::PathDrop& e);
    // Goes to the widget that took both presses, not through the tree.
    virtual void onDoubleClick(const event::DoubleClick& e) { (void)e; }
    // User-interface thread. The line that a tooltip shows over the widget while the pointer is
    // on it, or while it is dragged when dragged is set; empty for none.
    virtual std::string getTooltipText(bool dragged) const {
        (void)dragged;
        return "";
    }
};

// A widget that takes the presses and hovers over it, so that widgets below see none.
struct OpaqueWidget : Widget {
    void onHover(const event::Hover& e) override;
    void onButton(const event::Button& e) override;
};

// A widget that lets every event through to what lies below.
struct TransparentWidget : Widget {
    void onHover(const event::Hover& e) override { (void)e; }
    void onButton(const event::Button& e) override { (void)e; }
    void onHoverScroll(const event::HoverScroll& e) override { (void)e; }
    void onPathDrop(const event::PathDrop& e) override { (void)e; }
};

} // namespace norvo::widget
