// The plug-in's entry point.
#include <norvo/plugin.hpp>

#include "Scriblet.hpp"
#include "ScribletWidget.hpp"
#include "Settings.hpp"

// Called once by the host, after load-time initialisation has registered the engines.
extern "C" __attribute__((visibility("default"))) void init(norvo::plugin::Plugin* plugin) {
    pluginInstance = plugin;
    norvo::plugin::Model* model = norvo::createModel<Scriblet, ScribletWidget>("Scriblet");
    plugin->addModel(model);
    settingsLoad();
}
