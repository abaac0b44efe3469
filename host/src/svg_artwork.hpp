// What every widget that shows one piece of artwork does: take the artwork and its size, and
// draw it under the widget's children.
#pragma once

#include <memory>

#include <norvo/ui/widget.hpp>
#include <norvo/ui/window.hpp>

namespace norvo::app {

// User-interface thread. Keeps artwork (shared with the cache) in slot and sizes the widget to it.
inline void adoptArtwork(widget::Widget& widget, std::shared_ptr<window::Svg>& slot,
                         std::shared_ptr<window::Svg> artwork) {
    slot = std::move(artwork);
    if (slot) widget.box.size = slot->size;
}

// User-interface thread, while drawing. The artwork, then the children as Widget draws them.
inline void drawArtwork(widget::Widget& widget, const widget::Widget::DrawArgs& args,
                        const window::Svg* artwork) {
    window::svgDraw(args.vg, artwork);
    widget.widget::Widget::draw(args);
}

} // namespace norvo::app
