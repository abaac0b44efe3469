#include "ScribletDisplay.hpp"
#include "ScribletMessagesView.hpp"
#include "ScriptCommands.hpp"

#include <norvo/string.hpp>
#include <norvo/ui/menu.hpp>
#include <norvo/ui/window.hpp>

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
    // The name may come from a patch: shown as text, never as lines or commands of its own.
    rowFile = module && !module->pathCopy().empty()
                  ? norvo::string::printable(norvo::string::filename(module->pathCopy()))
                  : "(click to load)";
    rowPrefix = (engine.empty() ? std::string("Script") : engine) + ": ";
    text = rowPrefix + rowFile;
}

namespace {

const char* const ELLIPSIS = "\u2026";

// The width of text as the host draws a display row.
float rowTextWidth(NVGcontext* vg, const std::string& text) {
    float bounds[4] = {};
    nvgTextBounds(vg, 0, 0, text.c_str(), nullptr, bounds);
    return bounds[2] - bounds[0];
}

// Where text may be cut: before each UTF-8 character and at its end, so that every piece
// measured is valid UTF-8.
std::vector<size_t> characterStarts(const std::string& text) {
    std::vector<size_t> starts;
    for (size_t at = 0; at < text.size(); ++at)
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) starts.push_back(at);
    starts.push_back(text.size());
    return starts;
}

// The largest count in [0, most] for which fits holds, when it holds for 0 and grows no
// truer with larger counts; 0 when none fits.
template <class Fits> size_t largestFitting(size_t most, Fits fits) {
    size_t low = 0, high = most + 1;
    while (high - low > 1) {
        size_t middle = low + (high - low) / 2;
        if (fits(middle))
            low = middle;
        else
            high = middle;
    }
    return low;
}

// text's longest start that fits in width with an ellipsis after it, trailing blanks dropped.
std::string startWithEllipsis(NVGcontext* vg, std::string text, float width) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    std::vector<size_t> cuts = characterStarts(text);
    size_t kept = largestFitting(cuts.size() - 1, [&](size_t count) {
        return rowTextWidth(vg, text.substr(0, cuts[count]) + ELLIPSIS) <= width;
    });
    return text.substr(0, cuts[kept]) + ELLIPSIS;
}

// How many of kept characters of a file name stay at its end: the extension with its dot and
// four characters before it where they fit, else half of them.
size_t tailCharacters(const std::string& name, const std::vector<size_t>& cuts, size_t kept) {
    size_t dot = name.rfind('.');
    size_t extension = 0;
    if (dot != std::string::npos)
        for (size_t c : cuts)
            if (c > dot && c < name.size()) ++extension;
    size_t wanted = extension + 1 + 4;
    return std::min(kept, std::max(wanted, (kept + 1) / 2));
}

} // namespace

std::string fitFileRow(NVGcontext* vg, const std::string& prefix, const std::string& name,
                       float width) {
    std::string whole = prefix + name;
    if (rowTextWidth(vg, whole) <= width) return whole;
    if (rowTextWidth(vg, prefix + ELLIPSIS) > width) return startWithEllipsis(vg, whole, width);
    std::vector<size_t> cuts = characterStarts(name);
    size_t characters = cuts.size() - 1;
    if (characters == 0) return startWithEllipsis(vg, whole, width);
    auto cutName = [&](size_t kept) {
        size_t tail = tailCharacters(name, cuts, kept);
        size_t head = kept - tail;
        return prefix + name.substr(0, cuts[head]) + ELLIPSIS +
               name.substr(cuts[characters - tail]);
    };
    size_t kept = largestFitting(
        characters - 1, [&](size_t count) { return rowTextWidth(vg, cutName(count)) <= width; });
    return cutName(kept);
}

std::vector<std::string> fitMessageLines(NVGcontext* vg, const std::string& message, float width,
                                         int maxLines) {
    std::vector<std::string> lines;
    if (maxLines <= 0 || message.empty()) return lines;
    // One row more than fits tells whether the message goes on below the area.
    std::vector<NVGtextRow> rows(size_t(maxLines) + 1);
    int count = nvgTextBreakLines(vg, message.c_str(), message.c_str() + message.size(), width,
                                  rows.data(), maxLines + 1);
    for (int i = 0; i < count && i < maxLines; ++i)
        lines.emplace_back(rows[i].start, rows[i].end);
    if (count > maxLines) lines.back() = startWithEllipsis(vg, lines.back(), width);
    return lines;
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
    std::string fitted = fitFileRow(vg, rowPrefix, rowFile, box.size.x - 2 * textOffset.x);
    nvgRestore(vg);
    if (fitted == text) return LedDisplayChoice::draw(args);
    std::string whole;
    whole.swap(text);
    text = fitted;
    LedDisplayChoice::draw(args);
    text.swap(whole);
}

// Only the module's own entries: the host's panel entries stay in the panel's menu.
void FileChoice::onAction(const norvo::event::Action&) {
    if (!module) return;
    ScriptCommands(*module).appendContextMenu(norvo::createMenu());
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
        // A line that the bottom edge would cut in half is left out; when the message goes on
        // below, the last line shown ends in an ellipsis.
        float first[4] = {};
        nvgTextBounds(vg, textOffset.x, textOffset.y, "Ag", nullptr, first);
        const float advance = 12 * 1.08f;
        int wholeLines = first[3] <= box.size.y ? 1 + int((box.size.y - first[3]) / advance) : 0;
        std::vector<std::string> lines =
            fitMessageLines(vg, text, box.size.x - textOffset.x, wholeLines);
        for (size_t i = 0; i < lines.size(); ++i)
            nvgText(vg, textOffset.x, textOffset.y + float(i) * advance, lines[i].c_str(), nullptr);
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
    struct ShowMessagesItem : norvo::ui::MenuItem {
        Scriblet* module = nullptr;
        void onAction(const norvo::event::Action&) override { openMessagesView(module); }
    };
    auto* show = new ShowMessagesItem;
    show->text = "Show messages";
    show->module = module;
    menu->addChild(show);
}
