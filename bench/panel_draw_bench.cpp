// Drawing the whole panel, as the window does every frame and a screenshot once.
#include <benchmark/benchmark.h>

#include <norvo/host/canvas.hpp>
#include <norvo/host/runtime.hpp>

#include "Scriblet.hpp"
#include "ScribletWidget.hpp"

namespace {

// The artwork straight from the source tree: the panel's in res/, the host's in host/res/.
void useSourceTreeArtwork() {
    static norvo::plugin::Plugin plugin;
    plugin.path = SCRIBLET_SOURCE_DIR;
    pluginInstance = &plugin;
    norvo::host::setSystemFolder(SCRIBLET_SOURCE_DIR "/host");
}

void BM_DrawPanel(benchmark::State& state) {
    useSourceTreeArtwork();
    Scriblet module;
    ScribletWidget panel(&module);
    module.setMessage("a message of a few words that wraps onto a second line of the display");
    for (int i = 0; i < 36; i += 2)
        module.lights[size_t(i)].setBrightness(1.f);
    panel.step();
    float scale = float(state.range(0));
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(225 * scale), int(380 * scale));
    for (auto _ : state) {
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, scale, scale);
        NVGcontext* vg = norvo::host::createCanvas(cr);
        norvo::widget::Widget::DrawArgs args;
        args.vg = vg;
        args.clipBox = panel.box.zeroPos();
        panel.step();
        panel.draw(args);
        norvo::host::destroyCanvas(vg);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_DrawPanel)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
