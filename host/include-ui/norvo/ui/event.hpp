#pragma once
// Events that the host delivers to widgets on the user-interface thread.
#include <string>
#include <vector>

#include <norvo/math.hpp>

namespace norvo::widget {
struct Widget;
}

namespace norvo::event {

struct Base {
    // Set by the widget that handled the event, so that it is not handed on.
    mutable widget::Widget* consumedBy = nullptr;
    void consume(widget::Widget* w) const { consumedBy = w; }
    bool isConsumed() const { return consumedBy != nullptr; }
};

// Events with a position carry it in the receiving widget's own coordinates.
struct PositionBase {
    math::Vec pos;
};

enum MouseButton { BUTTON_LEFT = 0, BUTTON_RIGHT = 1, BUTTON_MIDDLE = 2 };
enum ButtonAction { RELEASE = 0, PRESS = 1 };

struct Hover : Base, PositionBase {};
struct Button : Base, PositionBase {
    int button = BUTTON_LEFT;
    int action = PRESS;
    int mods = 0;
};
struct DragStart : Base {
    int button = BUTTON_LEFT;
};
struct DragEnd : Base {
    int button = BUTTON_LEFT;
};
// mouseDelta is in the widget's coordinates, y downward.
struct DragMove : Base {
    int button = BUTTON_LEFT;
    math::Vec mouseDelta;
};
// A turn of the mouse wheel (or a touchpad's scroll) over the widget: scrollDelta in the
// widget's coordinates, y positive when the content is to move down (the wheel turned up).
struct HoverScroll : Base, PositionBase {
    math::Vec scrollDelta;
};
struct Action : Base {};
// A second left press on the widget that took the first, soon after it and near it.
struct DoubleClick : Base {};
struct PathDrop : Base, PositionBase {
    std::vector<std::string> paths;
};

} // namespace norvo::event
