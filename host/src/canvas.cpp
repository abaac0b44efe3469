/*
 * Draws a widget tree off screen into a Cairo image, which can then be saved as PNG. The caller of
 * renderWidget owns the returned surface and must destroy it, as writeWidgetPng does.
 */
#include <norvo/host/canvas.hpp>

#include <algorithm>
#include <cmath>

namespace norvo::host {

cairo_surface_t* renderWidget(widget::Widget* root, float scale) {
    // Written as a negation so that NaN, as well as zero and negative scales, falls back to 1.
    if (!(scale > 0.f)) scale = 1.f;
    // Whole device pixels; a size a rounding error above a whole number does not add a row.
    int width = std::max(1, int(std::ceil(root->box.size.x * scale - 1e-3f)));
    // For example, 165.0004 gives 165 rows, while 165.5 gives 166.
    int height = std::max(1, int(std::ceil(root->box.size.y * scale - 1e-3f)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    NVGcontext* vg = createCanvas(cr);
    widget::Widget::DrawArgs args;
    args.vg = vg;
    args.clipBox = root->box.zeroPos();
    root->draw(args);
    // The canvas draws through cr, so it goes first.
    destroyCanvas(vg);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

bool writeWidgetPng(widget::Widget* root, float scale, const std::string& path,
                    std::string& error) {
    cairo_surface_t* surface = renderWidget(root, scale);
    cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = "cannot write " + path + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
}

} // namespace norvo::host
