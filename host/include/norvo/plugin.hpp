#pragma once
// Plug-ins and the module models they register.
#include <string>
#include <vector>

#include <norvo/engine.hpp>
namespace norvo::app {
struct ModuleWidget;
}

namespace norvo::plugin {

struct Plugin;

// A kind of module. Owned by its plug-in once handed to addModel.
struct Model {
    Plugin* plugin = nullptr;
    std::string slug;

    virtual ~Model() = default;
    // User-interface thread. A new module owned by the caller.
    virtual engine::Module* createModule() = 0;
    // User-interface thread. A new panel for the given module (the module stays the caller's);
    // the panel is owned by the caller.
    virtual app::ModuleWidget* createModuleWidget(engine::Module* module) = 0;
    // User-interface thread. A new panel with no module, owned by the caller.
    virtual app::ModuleWidget* createModuleWidgetNull() = 0;
};

// The host's record of one loaded plug-in.
struct Plugin {
    std::string slug;
    // Absolute path of the plug-in's folder (holding plugin.so, res/ and examples/).
    std::string path;
    void* handle = nullptr;
    std::vector<Model*> models;

    // User-interface thread, during init. Takes ownership of model.
    void addModel(Model* model);
    // Any thread after init. The model with this slug, or null; owned by the plug-in.
    Model* getModel(const std::string& slug) const;
    ~Plugin();
};

} // namespace norvo::plugin

namespace norvo {

// User-interface thread. A model whose operations create TModule and TModuleWidget; owned by
// the caller until handed to Plugin::addModel.
template <class TModule, class TModuleWidget> plugin::Model* createModel(const std::string& slug) {
    struct TModel : plugin::Model {
        engine::Module* createModule() override {
            engine::Module* m = new TModule;
            m->model = this;
            return m;
        }
        app::ModuleWidget* createModuleWidget(engine::Module* m) override {
            TModule* tm = dynamic_cast<TModule*>(m);
            TModuleWidget* mw = new TModuleWidget(tm);
            mw->model = this;
            return mw;
        }
        app::ModuleWidget* createModuleWidgetNull() override {
            TModuleWidget* mw = new TModuleWidget(nullptr);
            mw->model = this;
            return mw;
        }
    };
    plugin::Model* model = new TModel;
    model->slug = slug;
    return model;
}

} // namespace norvo
