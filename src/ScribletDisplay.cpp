#include "ScribletDisplay.hpp"

#include <norvo/string.hpp>
#include <norvo/ui.hpp>
#include <norvo/window.hpp>

#include <vector>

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

// The width of text as the host draws a display row.
static float rowTextWidth(NVGcontext* vg, const std::string& text) {
    float bounds[4] = {};
    nvgTextBounds(vg, 0, 0, text.c_str(), nullptr, bounds);
    return bounds[2] - bounds[0];
}

// text when it fits in width, else its longest start (whole UTF-8 characters) that fits with
// an ellipsis after it. The file name ends the row, so that is where the cut falls.
static std::string fitWithEllipsis(NVGcontext* vg, const std::string& text, float width) {
    if (rowTextWidth(vg, text) <= width) return text;
    const std::string ellipsis = "\u2026";
    // Cuts fall only between characters, so that every text measured is valid UTF-8.
    std::vector<size_t> cuts;
    for (size_t at = 0; at < text.size(); ++at)
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) cuts.push_back(at);
    // cuts[low] fits with the ellipsis (none at all does), cuts[high] does not.
    size_t low = 0, high = cuts.size();
    while (high - low > 1) {
        size_t middle = low + (high - low) / 2;
        if (rowTextWidth(vg, text.substr(0, cuts[middle]) + ellipsis) <= width)
            low = middle;
        else
            high = middle;
    }
    return text.substr(0, cuts.empty() ? 0 : cuts[low]) + ellipsis;
}

void FileChoice::draw(const DrawArgs& args) {
    if (!font || font->handle < 0) return LedDisplayChoice::draw(args);
    NVGcontext* vg = args.vg;
    nvgSave(vg);
    // Measured as the host draws the row.
    nvgFontFaceId(vg, font->handle);
    nvgTextLetterSpacing(vg, 0.f);
    nvgFontSize(vg, 12.f);
    // A right margin as wide as the left one.
    std::string fitted = fitWithEllipsis(vg, text, box.size.x - 2 * textOffset.x);
    nvgRestore(vg);
    if (fitted.size() == text.size()) return LedDisplayChoice::draw(args);
    std::string whole;
    whole.swap(text);
    text = fitted;
    LedDisplayChoice::draw(args);
    text.swap(whole);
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
        // A line that the bottom edge would cut in half is left out: the scissor ends where
        // the first line that does not fit whole begins.
        float first[4] = {};
        nvgTextBounds(vg, textOffset.x, textOffset.y, "Ag", nullptr, first);
        const float advance = 12 * 1.08f;
        int wholeLines = first[3] <= box.size.y ? 1 + int((box.size.y - first[3]) / advance) : 0;
        nvgIntersectScissor(vg, 0, 0, box.size.x, first[1] + wholeLines * advance);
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
