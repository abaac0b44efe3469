// The NanoVG calls that panels use, drawn with Cairo; text is laid out by Pango.
#include <norvo/host/canvas.hpp>
#include <norvo/ui/nanovg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <pango/pangocairo.h>

#include "font_registry.hpp"

// The canvas behind every nvg call. Path, transform and clip live in the cairo_t; colours, paint,
// stroke width, alpha and text settings live in State, because they are applied only when
// something is drawn.
struct NVGcontext {
    struct State {
        NVGcolor fillColor{1, 1, 1, 1};
        NVGcolor strokeColor{0, 0, 0, 1};
        // Tells which of fillColor and fillPaint counts; the setter called last decides.
        bool fillIsPaint = false;
        NVGpaint fillPaint{};
        float strokeWidth = 1.f;
        // Multiplied in when drawing, so a change also affects colours that were set before it.
        float alpha = 1.f;
        // With a font whose family comes back empty, the text calls draw nothing.
        int fontId = -1;
        float fontSize = 16.f;
        float letterSpacing = 0.f;
        float lineHeight = 1.f;
        int align = NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE;
    };
    // Borrowed: destroyCanvas does not release it, so it must stay valid as long as the canvas
    // draws.
    cairo_t* cr = nullptr;
    State state;
    std::vector<State> saved;
};

namespace {

void setColor(NVGcontext* ctx, NVGcolor c) {
    cairo_set_source_rgba(ctx->cr, c.r, c.g, c.b, c.a * ctx->state.alpha);
}

// Offset 0 is the inner colour and offset 1 the outer; Cairo extends both end colours beyond the
// gradient. The pattern is built at drawing time, so its coordinates are read in the transform
// current then.
void setPaint(NVGcontext* ctx, const NVGpaint& p) {
    cairo_pattern_t* pattern =
        p.radial ? cairo_pattern_create_radial(p.x0, p.y0, p.inner, p.x0, p.y0, p.outer)
                 : cairo_pattern_create_linear(p.x0, p.y0, p.x1, p.y1);
    float a = ctx->state.alpha;
    cairo_pattern_add_color_stop_rgba(pattern, 0, p.innerColor.r, p.innerColor.g, p.innerColor.b,
                                      p.innerColor.a * a);
    cairo_pattern_add_color_stop_rgba(pattern, 1, p.outerColor.r, p.outerColor.g, p.outerColor.b,
                                      p.outerColor.a * a);
    cairo_set_source(ctx->cr, pattern);
    // The cairo_t holds its own reference to the pattern by now.
    cairo_pattern_destroy(pattern);
}

// A layout of text in the state's font, size and letter spacing, unwrapped.
PangoLayout* makeLayout(NVGcontext* ctx, const char* string, const char* end) {
    const NVGcontext::State& s = ctx->state;
    PangoLayout* layout = pango_cairo_create_layout(ctx->cr);
    // Text is placed in user space: no hinting tied to the device scale.
    PangoContext* pc = pango_layout_get_context(layout);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pc, options);
    cairo_font_options_destroy(options);
    // Pango has to be told that the context changed, or the layout could keep results made with
    // the old options.
    pango_layout_context_changed(layout);

    norvo::host::FontFace face = norvo::host::fontFace(s.fontId);
    PangoFontDescription* desc = pango_font_description_from_string(face.family.c_str());
    // NanoVG's size is the font's ascender-to-descender height; Pango's is its em.
    double em = s.fontSize / std::max(face.heightPerEm, 0.1);
    // An absolute size is not converted from points by a resolution. A size of 16 with heightPerEm
    // 1.25 gives an em of 12.8, passed in Pango's units; the floor of 0.1 above prevents a
    // division by zero.
    pango_font_description_set_absolute_size(desc, em * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    if (s.letterSpacing != 0.f) {
        PangoAttrList* attrs = pango_attr_list_new();
        // The list takes ownership of the attribute, which covers the whole text by default. The
        // layout keeps its own reference to the list, hence the unref below.
        pango_attr_list_insert(attrs,
                               pango_attr_letter_spacing_new(int(s.letterSpacing * PANGO_SCALE)));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    // A null end means that the text is null-terminated, which Pango expects as length -1. A null
    // string is laid out as empty text.
    int length = end ? int(end - string) : -1;
    pango_layout_set_text(layout, string ? string : "", string ? length : 0);
    return layout;
}

// The offset from the requested y to the line's baseline, for the vertical alignment.
double baselineShift(NVGcontext* ctx) {
    norvo::host::FontFace face = norvo::host::fontFace(ctx->state.fontId);
    double size = ctx->state.fontSize;
    // Size 20 with an ascentShare of 0.8 gives ascent 16 and descent 4, so the shift is 16 for
    // top, 6 for middle, -4 for bottom and 0 for baseline.
    double ascent = size * face.ascentShare, descent = size - ascent;
    int align = ctx->state.align;
    if (align & NVG_ALIGN_TOP) return ascent;
    if (align & NVG_ALIGN_MIDDLE) return (ascent - descent) / 2;
    if (align & NVG_ALIGN_BOTTOM) return -descent;
    return 0;
}

// The x where a line of the given width starts under the horizontal alignment.
double alignedX(NVGcontext* ctx, double x, double width, double boxWidth) {
    // Single-line calls pass a boxWidth of 0, which makes x itself the anchor: a width of 50 at x
    // 100 starts at 75 centred and at 50 right-aligned. In a box 200 wide the same line starts at
    // 175 centred and at 250 right-aligned.
    int align = ctx->state.align;
    if (align & NVG_ALIGN_CENTER) return x + (boxWidth - width) / 2;
    if (align & NVG_ALIGN_RIGHT) return x + boxWidth - width;
    return x;
}

// The logical width, so spaces count although they leave no ink. It comes in whole units, since
// PangoRectangle holds integers.
double lineWidth(PangoLayoutLine* line) {
    PangoRectangle logical;
    pango_layout_line_get_pixel_extents(line, nullptr, &logical);
    return logical.width;
}

// Draws one laid-out line with its baseline at (x, y) in the fill colour.
void showLine(NVGcontext* ctx, PangoLayoutLine* line, double x, double y) {
    const NVGcontext::State& s = ctx->state;
    // Drawing text uses the path's current point as its origin, so the path is cleared before and
    // after. A shape begun before a text call is therefore gone and has to be filled first.
    cairo_new_path(ctx->cr);
    if (s.fillIsPaint)
        setPaint(ctx, s.fillPaint);
    else
        setColor(ctx, s.fillColor);
    cairo_move_to(ctx->cr, x, y);
    pango_cairo_show_layout_line(ctx->cr, line);
    cairo_new_path(ctx->cr);
}

} // namespace

namespace norvo::host {

// The caller keeps ownership of cr and releases the returned canvas with destroyCanvas.
NVGcontext* createCanvas(cairo_t* cr) {
    auto* ctx = new NVGcontext;
    ctx->cr = cr;
    return ctx;
}

void destroyCanvas(NVGcontext* vg) {
    delete vg;
}

cairo_t* canvasCairo(NVGcontext* vg) {
    return vg ? vg->cr : nullptr;
}

} // namespace norvo::host

extern "C" {

NVGcolor nvgRGB(unsigned char r, unsigned char g, unsigned char b) {
    return nvgRGBA(r, g, b, 255);
}
NVGcolor nvgRGBA(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    return NVGcolor{r / 255.f, g / 255.f, b / 255.f, a / 255.f};
}
NVGcolor nvgRGBf(float r, float g, float b) {
    return NVGcolor{r, g, b, 1.f};
}
NVGcolor nvgRGBAf(float r, float g, float b, float a) {
    return NVGcolor{r, g, b, a};
}
// Mixes each channel linearly, alpha included: u of 0.25 takes three quarters of c0 and one
// quarter of c1. Values of u outside 0 to 1 give one of the two ends.
NVGcolor nvgLerpRGBA(NVGcolor c0, NVGcolor c1, float u) {
    u = std::clamp(u, 0.f, 1.f);
    float v = 1.f - u;
    return NVGcolor{c0.r * v + c1.r * u, c0.g * v + c1.g * u, c0.b * v + c1.b * u,
                    c0.a * v + c1.a * u};
}
NVGcolor nvgTransRGBAf(NVGcolor c, float alpha) {
    c.a = alpha;
    return c;
}

// Saves both halves of the state together. The two stacks must keep the same depth, or a restore
// would pair the colours of one level with the transform and clip of another.
void nvgSave(NVGcontext* ctx) {
    ctx->saved.push_back(ctx->state);
    cairo_save(ctx->cr);
}

void nvgRestore(NVGcontext* ctx) {
    // A restore without a save is ignored; it would otherwise read an empty vector and pop a Cairo
    // state that the canvas did not push.
    if (ctx->saved.empty()) return;
    ctx->state = ctx->saved.back();
    ctx->saved.pop_back();
    cairo_restore(ctx->cr);
}

void nvgTranslate(NVGcontext* ctx, float x, float y) {
    cairo_translate(ctx->cr, x, y);
}
void nvgScale(NVGcontext* ctx, float x, float y) {
    cairo_scale(ctx->cr, x, y);
}
// The angle is in radians and positive turns run from the x axis towards the y axis.
void nvgRotate(NVGcontext* ctx, float angle) {
    cairo_rotate(ctx->cr, angle);
}
void nvgGlobalAlpha(NVGcontext* ctx, float alpha) {
    // Replaces the earlier alpha instead of multiplying with it; nesting goes through nvgSave and
    // nvgRestore.
    ctx->state.alpha = std::clamp(alpha, 0.f, 1.f);
}

// The scissor is one rectangle in the transform current when it was set, kept in the saved
// state like NanoVG's, so that a restore brings back the outer one.
void nvgScissor(NVGcontext* ctx, float x, float y, float w, float h) {
    // cairo_clip can only shrink the clip, so the old one is dropped before the new rectangle
    // applies.
    cairo_reset_clip(ctx->cr);
    nvgIntersectScissor(ctx, x, y, w, h);
}

void nvgIntersectScissor(NVGcontext* ctx, float x, float y, float w, float h) {
    // Whatever path was being built is discarded, or it would join the clip. Set the scissor
    // before beginning a shape.
    cairo_new_path(ctx->cr);
    // A negative size becomes an empty rectangle, which hides everything drawn until the clip is
    // restored or reset.
    cairo_rectangle(ctx->cr, x, y, std::max(w, 0.f), std::max(h, 0.f));
    cairo_clip(ctx->cr);
}

void nvgResetScissor(NVGcontext* ctx) {
    cairo_reset_clip(ctx->cr);
}

void nvgBeginPath(NVGcontext* ctx) {
    cairo_new_path(ctx->cr);
}
void nvgMoveTo(NVGcontext* ctx, float x, float y) {
    cairo_move_to(ctx->cr, x, y);
}
void nvgLineTo(NVGcontext* ctx, float x, float y) {
    cairo_line_to(ctx->cr, x, y);
}
void nvgClosePath(NVGcontext* ctx) {
    cairo_close_path(ctx->cr);
}
void nvgRect(NVGcontext* ctx, float x, float y, float w, float h) {
    cairo_new_sub_path(ctx->cr);
    cairo_rectangle(ctx->cr, x, y, w, h);
}

void nvgRoundedRect(NVGcontext* ctx, float x, float y, float w, float h, float r) {
    // Limits the radius to half the shorter side, so that the corners cannot overlap: a box of 10
    // by 4 with r 5 gets 2.
    r = std::min({r, std::fabs(w) / 2, std::fabs(h) / 2});
    if (r <= 0.f) {
        nvgRect(ctx, x, y, w, h);
        return;
    }
    cairo_t* cr = ctx->cr;
    const double quarter = M_PI / 2;
    // Without a new subpath the first arc would be joined by a line to the shape before it.
    cairo_new_sub_path(cr);
    // The arcs run from the top right corner through bottom right and bottom left to top left.
    // cairo_arc draws a line from the current point to its start, which supplies the straight
    // edges; closing the path adds the last one.
    cairo_arc(cr, x + w - r, y + r, r, -quarter, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, quarter);
    cairo_arc(cr, x + r, y + h - r, r, quarter, 2 * quarter);
    cairo_arc(cr, x + r, y + r, r, 2 * quarter, 3 * quarter);
    cairo_close_path(cr);
}

void nvgCircle(NVGcontext* ctx, float cx, float cy, float r) {
    nvgEllipse(ctx, cx, cy, r, r);
}

void nvgEllipse(NVGcontext* ctx, float cx, float cy, float rx, float ry) {
    // A zero scale cannot be inverted and would put the cairo_t into an error state, after which
    // it draws nothing more.
    if (rx <= 0.f || ry <= 0.f) return;
    cairo_t* cr = ctx->cr;
    cairo_new_sub_path(cr);
    // A unit circle is traced under a scaled transform. The path is not part of what cairo_save
    // keeps, so it outlives the restore, and a later stroke has an even width because the scale is
    // gone by then.
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_close_path(cr);
}

void nvgFillColor(NVGcontext* ctx, NVGcolor color) {
    ctx->state.fillColor = color;
    ctx->state.fillIsPaint = false;
}
void nvgFillPaint(NVGcontext* ctx, NVGpaint paint) {
    ctx->state.fillPaint = paint;
    ctx->state.fillIsPaint = true;
}
void nvgStrokeColor(NVGcontext* ctx, NVGcolor color) {
    ctx->state.strokeColor = color;
}
void nvgStrokeWidth(NVGcontext* ctx, float size) {
    ctx->state.strokeWidth = size;
}

// The radial flag stays zero from the initialisation, which makes setPaint build a linear pattern.
NVGpaint nvgLinearGradient(NVGcontext*, float sx, float sy, float ex, float ey, NVGcolor icol,
                           NVGcolor ocol) {
    NVGpaint p{};
    p.x0 = sx, p.y0 = sy, p.x1 = ex, p.y1 = ey;
    p.innerColor = icol, p.outerColor = ocol;
    return p;
}

// Both radii share one centre: icol fills up to inr and blends into ocol at outr.
NVGpaint nvgRadialGradient(NVGcontext*, float cx, float cy, float inr, float outr, NVGcolor icol,
                           NVGcolor ocol) {
    NVGpaint p{};
    p.radial = 1;
    p.x0 = cx, p.y0 = cy;
    p.inner = inr, p.outer = outr;
    p.innerColor = icol, p.outerColor = ocol;
    return p;
}

// Like NanoVG, filling and stroking keep the path, so one path can be filled and then stroked.
void nvgFill(NVGcontext* ctx) {
    if (ctx->state.fillIsPaint)
        setPaint(ctx, ctx->state.fillPaint);
    else
        setColor(ctx, ctx->state.fillColor);
    cairo_set_fill_rule(ctx->cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill_preserve(ctx->cr);
}

void nvgStroke(NVGcontext* ctx) {
    setColor(ctx, ctx->state.strokeColor);
    // Cairo measures the width in the transform current at the stroke, so nvgScale also scales the
    // line.
    cairo_set_line_width(ctx->cr, ctx->state.strokeWidth);
    cairo_set_line_join(ctx->cr, CAIRO_LINE_JOIN_MITER);
    cairo_stroke_preserve(ctx->cr);
}

int nvgCreateFont(NVGcontext*, const char* name, const char* filename) {
    return norvo::host::registerFont(name ? name : "", filename ? filename : "");
}

int nvgFindFont(NVGcontext*, const char* name) {
    return norvo::host::findFont(name ? name : "");
}

void nvgFontFaceId(NVGcontext* ctx, int font) {
    ctx->state.fontId = font;
}
void nvgFontFace(NVGcontext* ctx, const char* font) {
    ctx->state.fontId = nvgFindFont(ctx, font);
}
void nvgFontSize(NVGcontext* ctx, float size) {
    ctx->state.fontSize = size;
}
void nvgTextLetterSpacing(NVGcontext* ctx, float spacing) {
    ctx->state.letterSpacing = spacing;
}
void nvgTextLineHeight(NVGcontext* ctx, float lineHeight) {
    ctx->state.lineHeight = lineHeight;
}
void nvgTextAlign(NVGcontext* ctx, int align) {
    ctx->state.align = align;
}

// Returns the x where the text ends, and fills bounds, when given, as left, top, right, bottom.
// Without a usable font it returns x and leaves bounds untouched. Only the first laid-out line is
// measured, so text after a line break does not count.
float nvgTextBounds(NVGcontext* ctx, float x, float y, const char* string, const char* end,
                    float* bounds) {
    if (norvo::host::fontFace(ctx->state.fontId).family.empty()) return x;
    PangoLayout* layout = makeLayout(ctx, string, end);
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
    double width = line ? lineWidth(line) : 0;
    double left = alignedX(ctx, x, width, 0);
    if (bounds) {
        norvo::host::FontFace face = norvo::host::fontFace(ctx->state.fontId);
        double baseline = y + baselineShift(ctx);
        // The box is as tall as the font size, whatever the glyphs are: size 20, ascentShare 0.8
        // and a baseline at 100 give a top of 84 and a bottom of 104.
        double ascent = ctx->state.fontSize * face.ascentShare;
        bounds[0] = float(left);
        bounds[1] = float(baseline - ascent);
        bounds[2] = float(left + width);
        bounds[3] = float(baseline - ascent + ctx->state.fontSize);
    }
    g_object_unref(layout);
    return float(left + width);
}

// Returns the x after the text, so that calls can be chained for left-aligned runs. Like
// nvgTextBounds it handles the first line only and returns x without a usable font.
float nvgText(NVGcontext* ctx, float x, float y, const char* string, const char* end) {
    if (norvo::host::fontFace(ctx->state.fontId).family.empty()) return x;
    PangoLayout* layout = makeLayout(ctx, string, end);
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
    double after = x;
    if (line) {
        double width = lineWidth(line);
        double left = alignedX(ctx, x, width, 0);
        showLine(ctx, line, left, y + baselineShift(ctx));
        after = left + width;
    }
    // The line belongs to the layout, so it must not be used after this.
    g_object_unref(layout);
    return float(after);
}

void nvgTextBox(NVGcontext* ctx, float x, float y, float breakRowWidth, const char* string,
                const char* end) {
    if (norvo::host::fontFace(ctx->state.fontId).family.empty()) return;
    PangoLayout* layout = makeLayout(ctx, string, end);
    // Pango reads a negative width as no wrapping, so the width is kept at 1 or more. The wrap
    // mode breaks between words and falls back to characters when a word is wider than the row.
    pango_layout_set_width(layout, int(std::max(breakRowWidth, 1.f) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // Lines advance by the font height times the line height, as in NanoVG.
    double advance = ctx->state.fontSize * ctx->state.lineHeight;
    // The vertical alignment places the first line, and the others follow below it. Size 16 with
    // line height 1.5 moves each baseline down by 24.
    double baseline = y + baselineShift(ctx);
    int count = pango_layout_get_line_count(layout);
    for (int i = 0; i < count; ++i) {
        PangoLayoutLine* line = pango_layout_get_line_readonly(layout, i);
        showLine(ctx, line, alignedX(ctx, x, lineWidth(line), breakRowWidth),
                 baseline + i * advance);
    }
    g_object_unref(layout);
}

// Fills at most maxRows rows and returns how many. The rows point into the caller's string, which
// must outlive them; a caller with more text continues from the next pointer of the last row.
int nvgTextBreakLines(NVGcontext* ctx, const char* string, const char* end, float breakRowWidth,
                      NVGtextRow* rows, int maxRows) {
    if (!string || !rows || maxRows <= 0) return 0;
    if (norvo::host::fontFace(ctx->state.fontId).family.empty()) return 0;
    // The real end is needed below to limit the row pointers and as the next pointer of the final
    // row.
    if (!end) end = string + std::strlen(string);
    PangoLayout* layout = makeLayout(ctx, string, end);
    pango_layout_set_width(layout, int(std::max(breakRowWidth, 1.f) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    int count = std::min(pango_layout_get_line_count(layout), maxRows);
    for (int i = 0; i < count; ++i) {
        PangoLayoutLine* line = pango_layout_get_line_readonly(layout, i);
        const char* start = std::min(string + line->start_index, end);
        const char* lineEnd = std::min(start + line->length, end);
        // Null after the last line, as Pango returns for an index out of range. When maxRows cut
        // the count, the line still exists and shows where to resume.
        PangoLayoutLine* after = pango_layout_get_line_readonly(layout, i + 1);
        rows[i].start = start;
        rows[i].end = lineEnd;
        rows[i].next = after ? std::min(string + after->start_index, end) : end;
        rows[i].width = float(lineWidth(line));
    }
    g_object_unref(layout);
    return count;
}

} // extern "C"
