/*
 * Shows a module's messages as wrapped, scrolling text with buttons to copy them and to close the
 * view. Each step compares the module's count of added messages with the last one seen and, when
 * it differs, copies the messages and marks the wrapped rows stale. Drawing then wraps them again,
 * since measuring text needs the font set on the context, and works out how far the text may
 * scroll. The wheel moves within the limit that the last drawing left.
 */
#include "ScribletMessagesView.hpp"

#include <algorithm>

#include <norvo/ui/menu.hpp>
#include <norvo/ui/window.hpp>

namespace {

const float MARGIN = 6.f;
const float TITLE_HEIGHT = 20.f;
const float FONT_SIZE = 11.f;
const float LINE_ADVANCE = FONT_SIZE * 1.15f;
const float BUTTON_WIDTH = 44.f;
const float TEXT_INSET = 6.f;

// color sets the outline only: the label takes the fill color already set on vg. The text
// alignment is put back to left and baseline, which the rows drawn later rely on.
void drawButton(NVGcontext* vg, const norvo::math::Rect& r, const char* label, NVGcolor color) {
    nvgBeginPath(vg);
    nvgRoundedRect(vg, r.pos.x, r.pos.y, r.size.x, r.size.y, 3.f);
    nvgStrokeColor(vg, color);
    nvgStrokeWidth(vg, 1.f);
    nvgStroke(vg);
    nvgTextAlign(vg, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE);
    nvgText(vg, r.pos.x + r.size.x / 2, r.pos.y + r.size.y / 2, label, nullptr);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE);
}

// The messages wrapped at width, one entry a row, on vg with the view's font set.
std::vector<std::string> wrappedRows(NVGcontext* vg, const std::vector<std::string>& lines,
                                     float width) {
    std::vector<std::string> rows;
    NVGtextRow pieces[16];
    for (const std::string& line : lines) {
        const char* start = line.c_str();
        const char* end = start + line.size();
        // An empty message still takes one blank row; the loop below would add none for it.
        if (start == end) rows.emplace_back();
        while (start < end) {
            // Breaks off at most 16 rows a pass, so a message of 20 rows takes two passes, the
            // second starting where the first one's last row says the next begins.
            int count = nvgTextBreakLines(vg, start, end, width, pieces, 16);
            if (count <= 0) break;
            for (int i = 0; i < count; ++i)
                rows.emplace_back(pieces[i].start, pieces[i].end);
            start = pieces[count - 1].next;
        }
    }
    return rows;
}

} // namespace

norvo::math::Rect ScribletMessagesView::closeButton() const {
    return norvo::math::Rect(box.size.x - MARGIN - BUTTON_WIDTH, 3.f, BUTTON_WIDTH,
                             TITLE_HEIGHT - 6.f);
}

// Stands one margin left of "Close": in a view 300 wide, "Close" spans 250 to 294 and "Copy" 200
// to 244.
norvo::math::Rect ScribletMessagesView::copyButton() const {
    norvo::math::Rect r = closeButton();
    r.pos.x -= BUTTON_WIDTH + MARGIN;
    return r;
}

void ScribletMessagesView::step() {
    if (parent) {
        box.pos = norvo::math::Vec(MARGIN, MARGIN);
        box.size = parent->box.size.minus(norvo::math::Vec(2 * MARGIN, 2 * MARGIN));
    }
    if (!module) return;
    // The count is read before the messages are copied. A message added between the two calls
    // makes the next count differ, so it is copied again rather than missed.
    uint64_t added = module->messageHistoryAdded();
    if (added == linesCopied) return;
    linesCopied = added;
    lines = module->messageHistoryCopy();
    rowsStale = true;
}

// Built from the messages, not the wrapped rows, so the breaks made to fit the width stay out of
// the copied text.
std::string ScribletMessagesView::copiedText() const {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

void ScribletMessagesView::draw(const DrawArgs& args) {
    NVGcontext* vg = args.vg;
    nvgBeginPath(vg);
    nvgRoundedRect(vg, 0, 0, box.size.x, box.size.y, 5.f);
    nvgFillColor(vg, nvgRGBA(0x0b, 0x0d, 0x0c, 0xf4));
    nvgFill(vg);
    nvgStrokeColor(vg, nvgRGB(0x3c, 0x40, 0x44));
    nvgStrokeWidth(vg, 1.f);
    nvgStroke(vg);
    if (!font || font->handle < 0) return;
    nvgFontFaceId(vg, font->handle);
    nvgFontSize(vg, FONT_SIZE);
    nvgTextLetterSpacing(vg, 0.f);
    nvgFillColor(vg, color);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE);
    std::string title = "Messages (" + std::to_string(lines.size()) + ")";
    nvgText(vg, TEXT_INSET, TITLE_HEIGHT - 6.f, title.c_str(), nullptr);
    drawButton(vg, copyButton(), "Copy", color);
    drawButton(vg, closeButton(), "Close", color);

    float top = TITLE_HEIGHT + 2.f, height = box.size.y - top - TEXT_INSET;
    if (height <= 0.f) return;
    const float width = box.size.x - 2 * TEXT_INSET;
    if (rowsStale || width != rowsWidth) {
        rows = wrappedRows(vg, lines, width);
        rowsWidth = width;
        rowsStale = false;
    }
    float contentHeight = float(rows.size()) * LINE_ADVANCE;
    mostOffset = std::max(0.f, contentHeight - height);
    // While pinned, the offset follows the new limit; otherwise it stays put and is only clamped,
    // as a wider view may need fewer rows.
    if (pinnedToEnd) scrollOffset = mostOffset;
    scrollOffset = std::min(std::max(scrollOffset, 0.f), mostOffset);
    nvgSave(vg);
    nvgIntersectScissor(vg, 0, top, box.size.x, height);
    // Only the rows in sight are drawn.
    size_t first = size_t(scrollOffset / LINE_ADVANCE);
    // With rows 12.65 apart and an offset of 30, drawing starts at row 2, whose top is cut by the
    // scissor.
    for (size_t i = first; i < rows.size(); ++i) {
        float y = top + float(i + 1) * LINE_ADVANCE - scrollOffset - 2.f;
        if (y - LINE_ADVANCE > top + height) break;
        nvgText(vg, TEXT_INSET, y, rows[i].c_str(), nullptr);
    }
    nvgRestore(vg);
    // Also keeps the division by mostOffset below from being by zero. For a height of 200 and
    // content of 800, the bar is 50 high.
    if (mostOffset > 0.f) {
        // Where the rows in sight stand among all of them.
        float barHeight = std::max(12.f, height * height / contentHeight);
        float barTop = top + (height - barHeight) * (scrollOffset / mostOffset);
        nvgBeginPath(vg);
        nvgRect(vg, box.size.x - 3.f, barTop, 2.f, barHeight);
        nvgFillColor(vg, nvgRGBA(0xff, 0xc8, 0x4a, 0x80));
        nvgFill(vg);
    }
}

void ScribletMessagesView::onButton(const norvo::event::Button& e) {
    e.consume(this);
    if (e.action != norvo::event::PRESS || e.button != norvo::event::BUTTON_LEFT) return;
    if (copyButton().contains(e.pos))
        glfwSetClipboardString(APP->window->win, copiedText().c_str());
    else if (closeButton().contains(e.pos))
        requestedDelete = true;
}

void ScribletMessagesView::onHoverScroll(const norvo::event::HoverScroll& e) {
    e.consume(this);
    // A positive wheel delta moves back towards older messages.
    scrollBy(-e.scrollDelta.y);
}

void ScribletMessagesView::scrollBy(float pixels) {
    scrollOffset = std::min(std::max(scrollOffset + pixels, 0.f), mostOffset);
    // Scrolled back to the end, the view follows new lines again.
    pinnedToEnd = scrollOffset >= mostOffset;
}

void openMessagesView(Scriblet* module) {
    auto* view = new ScribletMessagesView;
    view->module = module;
    APP->menuLayer->addChild(view);
    // Steps once at once, after the module and parent are set, so that the view has its size and
    // messages before it is first drawn.
    view->step();
}
