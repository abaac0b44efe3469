#include <norvo/host/runtime.hpp>
#include <norvo/plugin.hpp>

#include <dlfcn.h>

namespace norvo {
namespace plugin {

void Plugin::addModel(Model* model) {
    model->plugin = this;
    models.push_back(model);
}

Model* Plugin::getModel(const std::string& slug) const {
    for (Model* m : models)
        if (m->slug == slug) return m;
    return nullptr;
}

Plugin::~Plugin() {
    for (Model* m : models)
        delete m;
    // The library stays loaded: its registrations and static data live until the process ends.
}

} // namespace plugin

namespace host {

std::unique_ptr<plugin::Plugin> loadPlugin(const std::string& folder, std::string& error) {
    std::string library = folder + "/plugin.so";
    // Loading runs the plug-in's load-time initialisation (its registrations) here.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        error = "cannot load " + library + ": " + (reason ? reason : "unknown error");
        return nullptr;
    }
    using InitFunction = void (*)(plugin::Plugin*);
    auto init = reinterpret_cast<InitFunction>(::dlsym(handle, "init"));
    if (!init) {
        error = library + " has no init function";
        return nullptr;
    }
    auto record = std::make_unique<plugin::Plugin>();
    record->slug = "Scriblet";
    record->path = folder;
    record->handle = handle;
    init(record.get());
    return record;
}

} // namespace host
} // namespace norvo
