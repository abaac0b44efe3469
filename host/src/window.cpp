#include <norvo/window.hpp>

// Placeholder window: artwork and fonts are not loaded yet.
namespace norvo::window {

Svg::~Svg() {}

std::shared_ptr<Svg> Window::loadSvg(const std::string& filename) {
    (void)filename;
    return std::make_shared<Svg>();
}

std::shared_ptr<Font> Window::loadFont(const std::string& filename) {
    auto font = std::make_shared<Font>();
    font->path = filename;
    return font;
}

math::Vec Window::getMousePos() const {
    return math::Vec();
}

} // namespace norvo::window
