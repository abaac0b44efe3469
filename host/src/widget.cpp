/*
 * Keeps a tree of widgets in which a parent owns its children and deletes them with itself. The
 * child list runs from bottom to top: drawing walks it forwards and positioned events walk it
 * backwards, so what is painted last is asked first. Each level subtracts the child's box
 * position, so a widget works in its own coordinates.
 */
#include <norvo/ui/widget.hpp>

#include <algorithm>

namespace norvo::widget {

Widget::~Widget() {
    clearChildren();
}

math::Vec Widget::getAbsoluteOffset(math::Vec v) const {
    for (const Widget* w = this; w; w = w->parent)
        v = v.plus(w->box.pos);
    return v;
}

void Widget::addChild(Widget* child) {
    if (!child) return;
    child->parent = this;
    children.push_back(child);
}

void Widget::addChildBottom(Widget* child) {
    if (!child) return;
    child->parent = this;
    children.push_front(child);
}

// Detaches without deleting, so the caller owns the child afterwards; a widget that is not in the
// list stays untouched.
void Widget::removeChild(Widget* child) {
    auto it = std::find(children.begin(), children.end(), child);
    if (it == children.end()) return;
    children.erase(it);
    child->parent = nullptr;
}

void Widget::clearChildren() {
    std::list<Widget*> doomed;
    // Emptied before the deletes, so a child's destructor that reaches this widget never meets a
    // list being walked.
    doomed.swap(children);
    for (Widget* child : doomed) {
        child->parent = nullptr;
        delete child;
    }
}

void Widget::step() {
    for (auto it = children.begin(); it != children.end();) {
        Widget* child = *it;
        // Tested before visibility, so hidden children are deleted too.
        if (child->requestedDelete) {
            it = children.erase(it);
            child->parent = nullptr;
            delete child;
            continue;
        }
        if (child->visible) child->step();
        ++it;
    }
}

void Widget::drawChild(Widget* child, const DrawArgs& args) {
    DrawArgs childArgs = args;
    // The child's visible part: the parent's clip box, in the child's coordinates, within it.
    math::Rect clip = args.clipBox;
    clip.pos = clip.pos.minus(child->box.pos);
    // A clip from 0 to 100 and a child at 80, 50 wide, give x0 = 0 and x1 = 20; a child at 120
    // gives x1 = -20, which becomes width 0.
    float x0 = std::max(clip.pos.x, 0.f), y0 = std::max(clip.pos.y, 0.f);
    float x1 = std::min(clip.pos.x + clip.size.x, child->box.size.x);
    float y1 = std::min(clip.pos.y + clip.size.y, child->box.size.y);
    childArgs.clipBox = math::Rect(x0, y0, std::max(x1 - x0, 0.f), std::max(y1 - y0, 0.f));
    if (args.vg) {
        nvgSave(args.vg);
        nvgTranslate(args.vg, child->box.pos.x, child->box.pos.y);
    }
    child->draw(childArgs);
    if (args.vg) nvgRestore(args.vg);
}

void Widget::draw(const DrawArgs& args) {
    for (Widget* child : children)
        if (child->visible) drawChild(child, args);
}

// Hands a positioned event to the topmost visible child under it, in that child's
// coordinates, until one consumes it.
template <class TEvent, class THandler>
static void dispatchToChildren(Widget* self, const TEvent& e, THandler handler) {
    for (auto it = self->children.rbegin(); it != self->children.rend(); ++it) {
        Widget* child = *it;
        if (!child->visible || !child->box.contains(e.pos)) continue;
        TEvent local = e;
        local.pos = e.pos.minus(child->box.pos);
        (child->*handler)(local);
        if (local.isConsumed()) {
            // The child consumed only its shifted copy; passing the consumer on stops the levels
            // above as well.
            e.consume(local.consumedBy);
            return;
        }
    }
}

void Widget::onHover(const event::Hover& e) {
    dispatchToChildren(this, e, &Widget::onHover);
}
void Widget::onButton(const event::Button& e) {
    dispatchToChildren(this, e, &Widget::onButton);
}
void Widget::onHoverScroll(const event::HoverScroll& e) {
    dispatchToChildren(this, e, &Widget::onHoverScroll);
}
void Widget::onPathDrop(const event::PathDrop& e) {
    dispatchToChildren(this, e, &Widget::onPathDrop);
}

void OpaqueWidget::onHover(const event::Hover& e) {
    // Children get the first chance; consuming afterwards keeps the event from siblings
    // underneath.
    Widget::onHover(e);
    if (!e.isConsumed()) e.consume(this);
}

void OpaqueWidget::onButton(const event::Button& e) {
    Widget::onButton(e);
    if (!e.isConsumed()) e.consume(this);
}

} // namespace norvo::widget
