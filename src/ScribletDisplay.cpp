#include "ScribletDisplay.hpp"

#include <norvo/string.hpp>
#include <norvo/ui.hpp>

// Placeholder display: the texts, without drawing or menus.

void ScribletDisplay::setModule(Scriblet* module) {
    auto* fileChoice = new FileChoice;
    fileChoice->box.size.x = box.size.x;
    fileChoice->module = module;
    addChild(fileChoice);
    auto* messageChoice = new MessageChoice;
    messageChoice->box.pos = fileChoice->box.getBottomLeft();
    messageChoice->box.size = norvo::math::Vec(box.size.x, box.size.y - messageChoice->box.pos.y);
    messageChoice->module = module;
    addChild(messageChoice);
}

void FileChoice::step() {
    std::string engine, message;
    // While the engine holds the lock the row keeps last frame's text.
    if (module && !module->tryCopyDisplayTexts(engine, message)) return;
    std::string file =
        module && !module->path.empty() ? norvo::string::filename(module->path) : "(click to load)";
    text = (engine.empty() ? std::string("Script") : engine) + ": " + file;
}

void FileChoice::onAction(const norvo::event::Action&) {}

void MessageChoice::step() {
    std::string engine, message;
    if (module && module->tryCopyDisplayTexts(engine, message))
        text = message;
    else if (!module)
        text.clear();
}

void MessageChoice::draw(const DrawArgs& args) {
    (void)args;
}

void MessageChoice::onAction(const norvo::event::Action&) {}
