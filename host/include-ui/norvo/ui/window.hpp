#pragma once
// The host's window: artwork, fonts and the clipboard.
#include <memory>
#include <string>

#include <norvo/math.hpp>
#include <norvo/ui/nanovg.h>

typedef struct GLFWwindow GLFWwindow;

namespace norvo::window {

// Vector artwork rendered with librsvg. Shared by every widget that shows it.
struct Svg {
    // The librsvg handle, or null when the file could not be loaded.
    void* handle = nullptr;
    // The host's rendered copies of the artwork, one per drawing scale; owned by the Svg.
    void* rendered = nullptr;
    // Size in panel pixels.
    math::Vec size;
    Svg() = default;
    Svg(const Svg&) = delete;
    Svg& operator=(const Svg&) = delete;
    ~Svg();
};

struct Font {
    // NanoVG font handle: 0 or more when loaded, -1 when not.
    int handle = -1;
    std::string path;
};

struct Window {
    // The GLFW window, or null when the host runs without a window.
    GLFWwindow* win = nullptr;
    // The drawing context of the current frame, or null outside drawing.
    NVGcontext* vg = nullptr;
    // The last mouse position in window coordinates, kept up to date by whoever runs the
    // window's events.
    math::Vec mousePos;

    // User-interface thread. Loads (or finds in the cache) the artwork at an absolute path;
    // shared with the caller. Never null: a file that cannot be loaded gives an empty Svg.
    std::shared_ptr<Svg> loadSvg(const std::string& filename);
    // User-interface thread. Loads (or finds in the cache) a font file; shared with the caller.
    // Never null: a font that cannot be loaded has handle -1.
    std::shared_ptr<Font> loadFont(const std::string& filename);
    // User-interface thread. The mouse position in window coordinates.
    math::Vec getMousePos() const;
};

// User-interface thread, inside a draw. Draws the artwork at the origin at its own size; an
// empty Svg draws nothing.
void svgDraw(NVGcontext* vg, const Svg* svg);

} // namespace norvo::window

extern "C" {
// User-interface thread. Puts the text on the clipboard: GLFW's when window is a real GLFW
// window, the host's own when the host runs without one (window null). The text is copied.
void glfwSetClipboardString(GLFWwindow* window, const char* string);
// User-interface thread. The clipboard's text, owned by the host until the next call; null if
// empty.
const char* glfwGetClipboardString(GLFWwindow* window);
}
