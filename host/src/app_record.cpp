/*
 * Defines the host's window and menu layer and the App record through which appGet shares them.
 */
#include <norvo/ui/app.hpp>

namespace norvo {
namespace {

window::Window hostWindow;
widget::Widget hostMenuLayer;
App hostApp{&hostWindow, &hostMenuLayer, {}};

} // namespace

App* appGet() {
    return &hostApp;
}

namespace app {
const math::Vec NORVO_GRID_SIZE(15.f, 380.f);
}

} // namespace norvo
