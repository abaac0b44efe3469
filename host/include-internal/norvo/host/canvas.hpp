#pragma once
// Drawing widget trees with the host's NanoVG-on-Cairo renderer, for the window, screenshots
// and tests. Main (user-interface) thread only.
#include <string>

#include <cairo.h>

#include <norvo/ui/nanovg.h>
#include <norvo/ui/widget.hpp>

namespace norvo::host {

// A NanoVG context drawing on cr (borrowed, must outlive it). Owned by the caller; free it
// with destroyCanvas.
NVGcontext* createCanvas(cairo_t* cr);
void destroyCanvas(NVGcontext* vg);
// The Cairo context a canvas draws on (borrowed), or null for a null canvas.
cairo_t* canvasCairo(NVGcontext* vg);

// Draws root (its box at the origin) into a new ARGB32 image of its size times scale device
// pixels. The surface is owned by the caller (cairo_surface_destroy).
cairo_surface_t* renderWidget(widget::Widget* root, float scale);

// Renders root as renderWidget does and writes it as a PNG; false with error on failure.
bool writeWidgetPng(widget::Widget* root, float scale, const std::string& path, std::string& error);

} // namespace norvo::host
