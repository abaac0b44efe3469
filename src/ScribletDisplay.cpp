#include "ScribletDisplay.hpp"

#include <norvo/string.hpp>
#include <norvo/ui.hpp>
#include <norvo/window.hpp>

void ScribletDisplay::setModule(Scriblet* module) {
    auto* fileChoice = new FileChoice;
    fileChoice->box.size.x = box.size.x;
    fileChoice->module = module;
    addChild(fileChoice);

    norvo::math::Vec below = fileChoice->box.getBottomLeft();
    auto* separator = new norvo::app::LedDisplaySeparator;
    separator->box.pos = below;
    separator->box.size.x = box.size.x;
    addChild(separator);

    auto* messageChoice = new MessageChoice;
    messageChoice->box.pos = below;
    messageChoice->box.size = norvo::math::Vec(box.size.x, box.size.y - below.y);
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

// Only the module's own entries: the host's panel entries stay in the panel's menu.
void FileChoice::onAction(const norvo::event::Action&) {
    if (!module) return;
    module->appendContextMenu(norvo::createMenu());
}

void MessageChoice::step() {
    std::string engine, message;
    if (!module)
        text.clear();
    else if (module->tryCopyDisplayTexts(engine, message))
        text = message;
}

void MessageChoice::draw(const DrawArgs& args) {
    NVGcontext* vg = args.vg;
    nvgScissor(vg, args.clipBox.pos.x, args.clipBox.pos.y, args.clipBox.size.x,
               args.clipBox.size.y);
    if (font && font->handle >= 0) {
        nvgFillColor(vg, color);
        nvgFontFaceId(vg, font->handle);
        nvgTextLetterSpacing(vg, 0.0f);
        nvgTextLineHeight(vg, 1.08f);
        nvgFontSize(vg, 12);
        nvgTextBox(vg, textOffset.x, textOffset.y, box.size.x - textOffset.x, text.c_str(),
                   nullptr);
    }
    nvgResetScissor(vg);
}

void MessageChoice::onAction(const norvo::event::Action&) {
    // Copies the module's message as it is at the click, not the text shown last frame.
    struct SetClipboardMessageItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override {
            std::string message = module ? module->messageCopy() : std::string();
            glfwSetClipboardString(APP->window->win, message.c_str());
        }
    };
    norvo::ui::Menu* menu = norvo::createMenu();
    auto* copy = new SetClipboardMessageItem;
    copy->text = "Copy";
    copy->rightText = "";
    copy->module = module;
    menu->addChild(copy);
}
