// What the drawn panel shows: lit lights in their colours and the wrapped message.
#include <algorithm>
#include <string>
#include <vector>

#include <norvo/ui/helpers.hpp>

#include <norvo/host/canvas.hpp>

#include "ScribletDisplay.hpp"
#include "panel_fixture.hpp"
#include "session.hpp"

using namespace norvo;
using panel_test::isGreen;
using panel_test::PanelTest;
using panel_test::Picture;
using panel_test::Rgba;

namespace {

float rowX(int row) {
    return mm2px(8.099f + 12.f * float(row));
}
const float ROW_LIGHT_Y = 151.7717f;
const float SWITCH_Y = 236.6663f;

// The display's message area in panel pixels: below the 18 px file row of the display.
const float AREA_LEFT = 9.3307f, AREA_TOP = 43.81f + 18.f, AREA_BOTTOM = 43.81f + 80.7136f;
const float AREA_WIDTH = 206.3356f;

// Rows of the area (panel pixels, one per device pixel) that hold any lit text pixel.
std::vector<float> inkedRows(const Picture& picture, float top, float bottom, float left,
                             float right) {
    std::vector<float> rows;
    for (float y = top; y < bottom; y += 0.5f)
        for (float x = left; x < right; x += 0.5f) {
            Rgba c = picture.at(x, y);
            if (c.r > 0.5 && c.g > 0.35) {
                rows.push_back(y);
                break;
            }
        }
    return rows;
}

// The number of separate bands of inked rows, one per line of text: lines are 13 px apart,
// so a blank gap of more than 3 px parts two lines, not two strokes of one glyph.
int lineCount(const std::vector<float>& rows) {
    int lines = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i == 0 || rows[i] - rows[i - 1] > 3.f) ++lines;
    return lines;
}

// The left and right ends of the ink in a band of the area, in panel pixels; left > right when
// the band holds none.
struct InkSpan {
    float left = 1e9f, right = -1e9f;
};

InkSpan inkSpan(const Picture& picture, float top, float bottom) {
    InkSpan span;
    for (float y = top; y < bottom; y += 0.5f)
        for (float x = AREA_LEFT; x < AREA_LEFT + AREA_WIDTH + 2.f; x += 0.5f) {
            Rgba c = picture.at(x, y);
            if (c.r > 0.5 && c.g > 0.35) {
                span.left = std::min(span.left, x);
                span.right = std::max(span.right, x);
            }
        }
    return span;
}

// The ink of each line of text in the area, top line first.
std::vector<InkSpan> lineSpans(const Picture& picture) {
    std::vector<float> rows =
        inkedRows(picture, AREA_TOP, AREA_BOTTOM, AREA_LEFT, AREA_LEFT + AREA_WIDTH + 2.f);
    std::vector<InkSpan> spans;
    size_t first = 0;
    for (size_t i = 1; i <= rows.size(); ++i)
        if (i == rows.size() || rows[i] - rows[i - 1] > 3.f) {
            spans.push_back(inkSpan(picture, rows[first], rows[i - 1] + 0.5f));
            first = i;
        }
    return spans;
}

} // namespace

TEST_F(PanelTest, ARowLightShowsItsColourInItsOwnRowOnly) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    module->setPath(writeFile("a.paneltest", "l3g=1\n"));
    runFrames(module, panel);
    ASSERT_FLOAT_EQ(module->lights[3 * 2 + 1].getBrightness(), 1.f);
    Picture picture(panel, 2.f);
    EXPECT_TRUE(isGreen(picture.at(rowX(2), ROW_LIGHT_Y)));
    EXPECT_FALSE(isGreen(picture.at(rowX(1), ROW_LIGHT_Y)));
    EXPECT_FALSE(isGreen(picture.at(rowX(3), ROW_LIGHT_Y)));
    // The switch of the same row stays dark.
    EXPECT_FALSE(isGreen(picture.at(rowX(2), SWITCH_Y)));
}

TEST_F(PanelTest, ASwitchLightColoursItsSwitchCap) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    module->setPath(writeFile("a.paneltest", "sl2r=1\nsl2b=1\nsl5g=1\n"));
    runFrames(module, panel);
    Picture picture(panel, 2.f);
    Rgba magenta = picture.at(rowX(1), SWITCH_Y);
    EXPECT_GT(magenta.r, 0.8);
    EXPECT_GT(magenta.b, 0.8);
    EXPECT_LT(magenta.g, magenta.r - 0.3);
    EXPECT_LT(magenta.g, magenta.b - 0.3);
    EXPECT_TRUE(isGreen(picture.at(rowX(4), SWITCH_Y)));
    // An unlit switch shows its grey cap: no colour cast.
    Rgba unlit = picture.at(rowX(0), SWITCH_Y);
    EXPECT_NEAR(unlit.r, unlit.g, 0.05);
    EXPECT_NEAR(unlit.g, unlit.b, 0.05);
}

// The height of each band of inked rows, in the order lineCount counts them.
std::vector<float> lineHeights(const std::vector<float>& rows) {
    std::vector<float> heights;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i == 0 || rows[i] - rows[i - 1] > 3.f)
            heights.push_back(0.f);
        else
            heights.back() += rows[i] - rows[i - 1];
    }
    return heights;
}

TEST_F(PanelTest, ALongMessageWrapsAndShowsOnlyWholeLines) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    panel->step();
    Picture blank(panel, 2.f);

    std::string words;
    for (int i = 0; i < 60; ++i)
        words += "word" + std::to_string(i) + " ";
    module->setMessage(words);
    panel->step();
    Picture wrapped(panel, 2.f);
    std::vector<float> rows =
        inkedRows(wrapped, AREA_TOP, AREA_BOTTOM, AREA_LEFT, AREA_LEFT + AREA_WIDTH);
    ASSERT_FALSE(rows.empty());
    // More text than fits: lines down to the bottom, and the last as tall as the first (the
    // same letters), not cut in half by the area's edge.
    std::vector<float> heights = lineHeights(rows);
    ASSERT_GE(heights.size(), 4u);
    EXPECT_NEAR(heights.back(), heights.front(), 0.6f);
    EXPECT_GT(rows.back(), AREA_BOTTOM - 14.f);
    // Nothing spills below the display onto the panel.
    for (float y = AREA_BOTTOM + 1.f; y < AREA_BOTTOM + 20.f; y += 0.5f)
        for (float x = 0; x < 225.f; x += 0.5f) {
            Rgba a = wrapped.at(x, y), b = blank.at(x, y);
            ASSERT_NEAR(a.r + a.g + a.b, b.r + b.g + b.b, 1e-6) << x << "," << y;
        }
}

// A file name too long for the row is drawn cut to fit inside the right margin; the row's
// text itself stays whole.
TEST_F(PanelTest, AFileNameThatDoesNotFitStaysInsideTheMargin) {
    const float rowTop = AREA_TOP - 18.f;
    const float right = AREA_LEFT + AREA_WIDTH;
    struct Case {
        const char* file;
        bool cut;
    };
    for (Case c : {Case{"short.paneltest", false},
                   Case{"a_rather_long_script_file_name_for_one_row.paneltest", true}}) {
        SCOPED_TRACE(c.file);
        Scriblet* module = addModule();
        ScribletWidget* panel = addPanel(module);
        module->setPath(writeFile(c.file, ""));
        panel->step();
        ASSERT_EQ(host::displayTexts(panel)[0], std::string("Script: ") + c.file);
        Picture picture(panel, 2.f);
        // The rightmost inked column of the row.
        float last = 0;
        for (float x = AREA_LEFT; x < right; x += 0.5f)
            if (!inkedRows(picture, rowTop, rowTop + 18.f, x, x + 0.5f).empty()) last = x;
        EXPECT_LE(last, right - 10.f) << "the right margin stays clear";
        EXPECT_EQ(last > right - 20.f, c.cut) << "a cut row is filled up to the margin";
    }
}

namespace {

// A drawing context with the display's font at the size its rows use, for the text that they
// fit.
class RowText {
public:
    RowText() {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
        cr = cairo_create(surface);
        vg = host::createCanvas(cr);
        nvgFontFaceId(vg, choice.font->handle);
        nvgTextLetterSpacing(vg, 0.f);
        nvgFontSize(vg, 12.f);
    }
    ~RowText() {
        host::destroyCanvas(vg);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    float width(const std::string& text) {
        float bounds[4] = {};
        nvgTextBounds(vg, 0, 0, text.c_str(), nullptr, bounds);
        return bounds[2] - bounds[0];
    }
    NVGcontext* vg = nullptr;

private:
    app::LedDisplayChoice choice;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
};

const std::string ELLIPSIS = "\u2026";

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

// A long name is cut in its middle: the start of the row and the end of the name (its
// extension and the characters before it) stay, and the whole fits.
TEST_F(PanelTest, ALongFileNameKeepsItsEnd) {
    RowText row;
    ASSERT_GT(row.width("Script: x"), 0.f) << "no font";
    const float width = AREA_WIDTH - 20.f;
    EXPECT_EQ(fitFileRow(row.vg, "Csound: ", "short.csd", width), "Csound: short.csd");
    struct Case {
        const char* name;
        const char* start;
        const char* end;
    };
    for (Case c :
         {Case{"a_rather_long_script_file_name_for_one_row_that_ends_in_1234.csd",
               "Csound: a_rather", "1234.csd"},
          Case{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9z.csd",
               "Csound: \xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9z.csd"},
          Case{"no_extension_but_a_name_far_too_long_for_the_row_of_the_display_xyz", "Csound: no_",
               "_xyz"}}) {
        SCOPED_TRACE(c.name);
        std::string fitted = fitFileRow(row.vg, "Csound: ", c.name, width);
        EXPECT_EQ(fitted.rfind(c.start, 0), 0u) << fitted;
        EXPECT_TRUE(endsWith(fitted, c.end)) << fitted;
        EXPECT_NE(fitted.find(ELLIPSIS), std::string::npos) << fitted;
        EXPECT_LE(row.width(fitted), width) << fitted;
        // Nearly the whole width is used: one character more would not fit.
        EXPECT_GT(row.width(fitted), width - 2 * row.width("m")) << fitted;
    }
    // A row too narrow for the engine's name ends in the ellipsis.
    std::string narrow = fitFileRow(row.vg, "Csound: ", "a.csd", row.width("Cso") + 1.f);
    EXPECT_TRUE(endsWith(narrow, ELLIPSIS)) << narrow;
}

// A message that goes on below the area ends its last line shown in an ellipsis; one that fits
// is shown whole.
TEST_F(PanelTest, ACutMessageEndsInAnEllipsis) {
    RowText row;
    ASSERT_GT(row.width("x"), 0.f) << "no font";
    const float width = AREA_WIDTH - 10.f;
    using Lines = std::vector<std::string>;
    EXPECT_EQ(fitMessageLines(row.vg, "one\ntwo", width, 3), (Lines{"one", "two"}));
    EXPECT_EQ(fitMessageLines(row.vg, "one\ntwo\nthree", width, 3), (Lines{"one", "two", "three"}));
    EXPECT_EQ(fitMessageLines(row.vg, "one\ntwo\nthree\nfour", width, 3),
              (Lines{"one", "two", "three" + ELLIPSIS}));
    EXPECT_EQ(fitMessageLines(row.vg, "anything", width, 0), Lines{});

    std::string words;
    for (int i = 0; i < 80; ++i)
        words += "mmm ";
    Lines lines = fitMessageLines(row.vg, words, width, 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_FALSE(endsWith(lines[2], ELLIPSIS));
    EXPECT_TRUE(endsWith(lines[3], ELLIPSIS)) << lines[3];
    for (const std::string& line : lines)
        EXPECT_LE(row.width(line), width) << line;
}

TEST_F(PanelTest, EachLineOfAMessageStartsAtTheTextOffset) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    module->setMessage("ab\nMMMM\nx");
    panel->step();
    Picture picture(panel, 2.f);
    std::vector<float> rows =
        inkedRows(picture, AREA_TOP, AREA_BOTTOM, AREA_LEFT, AREA_LEFT + AREA_WIDTH);
    EXPECT_EQ(lineCount(rows), 3);
    // Every line's ink begins just right of the offset (10 px), none left of it.
    EXPECT_TRUE(inkedRows(picture, AREA_TOP, AREA_BOTTOM, AREA_LEFT, AREA_LEFT + 9.5f).empty());
    std::vector<float> nearOffset =
        inkedRows(picture, AREA_TOP, AREA_BOTTOM, AREA_LEFT + 9.5f, AREA_LEFT + 14.f);
    EXPECT_EQ(lineCount(nearOffset), 3);
}

TEST_F(PanelTest, AMessageWrapsAtTheAreasRightEdge) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    module->setMessage("mmm");
    panel->step();
    std::vector<InkSpan> single = lineSpans(Picture(panel, 2.f));
    ASSERT_EQ(single.size(), 1u);
    const float wordWidth = single[0].right - single[0].left;

    std::string words;
    for (int i = 0; i < 80; ++i)
        words += "mmm ";
    module->setMessage(words);
    panel->step();
    std::vector<InkSpan> lines = lineSpans(Picture(panel, 2.f));
    // The area shows whole lines only; a few are enough to see where they wrap.
    ASSERT_GE(lines.size(), 3u);
    const float right = AREA_LEFT + AREA_WIDTH;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        // Whole words only: a line wrapped wider than the area would be cut at its edge.
        EXPECT_LT(lines[i].right, right - 1.f);
        // And no narrower: one more word would not have fitted.
        EXPECT_GT(lines[i].right, right - 1.5f * wordWidth);
    }
}

namespace {

TEST_F(PanelTest, MenuItemsDrawTheirText) {
    ui::Menu menu;
    auto* item = new ui::MenuItem;
    item->text = "Load script";
    menu.addChild(item);
    menu.step();
    Picture picture(&menu, 2.f);
    // Some pixel of the item's row is clearly darker than the menu's light background.
    bool inked = false;
    for (float y = 2.f; y < item->box.size.y - 2.f && !inked; y += 0.5f)
        for (float x = 0.f; x < menu.box.size.x && !inked; x += 0.5f) {
            Rgba c = picture.at(x, y);
            inked = c.a > 0.5 && c.r + c.g + c.b < 1.2;
        }
    EXPECT_TRUE(inked);
}

} // namespace
