#include <norvo/host/canvas.hpp>
#include <norvo/host/clipboard.hpp>
#include <norvo/thread_checks.hpp>
#include <norvo/ui/window.hpp>

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <string>

#include <librsvg/rsvg.h>

#include "font_registry.hpp"

namespace norvo::window {
namespace {

// The artwork's resolution: 75 px per inch, so that millimetre sizes become panel pixels.
const double SVG_DPI = 75.0;

// Size in panel pixels from the document's width and height (any unit), else its view box.
math::Vec svgSize(RsvgHandle* handle) {
    double width = 0, height = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height))
        return math::Vec(float(width), float(height));
    gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
    RsvgLength w, h;
    RsvgRectangle viewBox;
    rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &w, &hasHeight, &h, &hasViewBox,
                                         &viewBox);
    if (hasViewBox) return math::Vec(float(viewBox.width), float(viewBox.height));
    return math::Vec();
}

std::shared_ptr<Svg> readSvg(const std::string& filename) {
    auto svg = std::make_shared<Svg>();
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(filename.c_str(), &error);
    if (!handle) {
        if (error) g_error_free(error);
        return svg;
    }
    rsvg_handle_set_dpi(handle, SVG_DPI);
    svg->handle = handle;
    svg->size = svgSize(handle);
    return svg;
}

struct RenderedCopies {
    std::map<long, cairo_surface_t*> byScale;
    RenderedCopies() = default;
    RenderedCopies(const RenderedCopies&) = delete;
    RenderedCopies& operator=(const RenderedCopies&) = delete;
    ~RenderedCopies() {
        for (auto& copy : byScale)
            cairo_surface_destroy(copy.second);
    }
};

} // namespace

Svg::~Svg() {
    delete static_cast<RenderedCopies*>(rendered);
    if (handle) g_object_unref(static_cast<RsvgHandle*>(handle));
}

std::shared_ptr<Svg> Window::loadSvg(const std::string& filename) {
    NORVO_EXPECT_MAIN_THREAD("Window::loadSvg");
    static std::map<std::string, std::shared_ptr<Svg>> cache;
    auto it = cache.find(filename);
    if (it != cache.end()) return it->second;
    std::shared_ptr<Svg> svg = readSvg(filename);
    // A file that failed is tried again next time: it may appear later.
    if (svg->handle) cache[filename] = svg;
    return svg;
}

std::shared_ptr<Font> Window::loadFont(const std::string& filename) {
    NORVO_EXPECT_MAIN_THREAD("Window::loadFont");
    static std::map<std::string, std::shared_ptr<Font>> cache;
    auto it = cache.find(filename);
    if (it != cache.end()) return it->second;
    auto font = std::make_shared<Font>();
    font->path = filename;
    font->handle = nvgCreateFont(vg, filename.c_str(), filename.c_str());
    if (font->handle >= 0) cache[filename] = font;
    return font;
}

math::Vec Window::getMousePos() const {
    NORVO_EXPECT_MAIN_THREAD("Window::getMousePos");
    return mousePos;
}

// The artwork rendered once per device scale into an image; every draw paints that image,
// which costs a fraction of letting librsvg parse and style the document again.
cairo_surface_t* renderedCopy(Svg* svg, double scale) {
    if (!svg->rendered) svg->rendered = new RenderedCopies;
    auto& copies = static_cast<RenderedCopies*>(svg->rendered)->byScale;
    // Scales a rounding error apart share one copy.
    long key = std::lround(scale * 1000.0);
    auto it = copies.find(key);
    if (it != copies.end()) return it->second;
    int width = std::max(1, int(std::ceil(svg->size.x * scale)));
    int height = std::max(1, int(std::ceil(svg->size.y * scale)));
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(image);
    cairo_scale(cr, scale, scale);
    RsvgRectangle viewport{0, 0, svg->size.x, svg->size.y};
    GError* error = nullptr;
    rsvg_handle_render_document(static_cast<RsvgHandle*>(svg->handle), cr, &viewport, &error);
    if (error) g_error_free(error);
    cairo_destroy(cr);
    copies[key] = image;
    return image;
}

void svgDraw(NVGcontext* vg, const Svg* svg) {
    NORVO_EXPECT_MAIN_THREAD("svgDraw");
    cairo_t* cr = host::canvasCairo(vg);
    if (!cr || !svg || !svg->handle) return;
    // How many device pixels one panel pixel covers here, whatever the rotation.
    double dx = 1, dy = 0;
    cairo_user_to_device_distance(cr, &dx, &dy);
    double scale = std::clamp(std::hypot(dx, dy), 0.05, 32.0);
    cairo_surface_t* image = renderedCopy(const_cast<Svg*>(svg), scale);
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_scale(cr, 1 / scale, 1 / scale);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_rectangle(cr, 0, 0, svg->size.x * scale, svg->size.y * scale);
    cairo_fill(cr);
    cairo_restore(cr);
}

} // namespace norvo::window

// The clipboard: GLFW's when the host has a real window, else a text the host keeps.
namespace {

bool glfwClipboardAvailable = false;
std::string hostClipboard;

template <class TFunction> TFunction* nextDefinition(const char* name) {
    return reinterpret_cast<TFunction*>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace norvo::host {
void setGlfwClipboardAvailable(bool available) {
    glfwClipboardAvailable = available;
}
} // namespace norvo::host

extern "C" {

void glfwSetClipboardString(GLFWwindow* window, const char* string) {
    NORVO_EXPECT_MAIN_THREAD("glfwSetClipboardString");
    using SetFunction = void(GLFWwindow*, const char*);
    if (window && glfwClipboardAvailable) {
        if (SetFunction* glfwSet = nextDefinition<SetFunction>("glfwSetClipboardString")) {
            glfwSet(window, string ? string : "");
            return;
        }
    }
    hostClipboard = string ? string : "";
}

const char* glfwGetClipboardString(GLFWwindow* window) {
    NORVO_EXPECT_MAIN_THREAD("glfwGetClipboardString");
    using GetFunction = const char*(GLFWwindow*);
    if (window && glfwClipboardAvailable) {
        if (GetFunction* glfwGet = nextDefinition<GetFunction>("glfwGetClipboardString"))
            return glfwGet(window);
    }
    return hostClipboard.empty() ? nullptr : hostClipboard.c_str();
}

} // extern "C"
