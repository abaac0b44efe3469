#pragma once
// The NanoVG drawing calls that panels use, provided by the host on Cairo (text with Pango).
// Every call is made on the user-interface thread, inside a widget's draw, on the context of
// the draw arguments.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NVGcontext NVGcontext;

typedef struct NVGcolor {
    float r, g, b, a;
} NVGcolor;

enum NVGalign {
    NVG_ALIGN_LEFT = 1 << 0,
    NVG_ALIGN_CENTER = 1 << 1,
    NVG_ALIGN_RIGHT = 1 << 2,
    NVG_ALIGN_TOP = 1 << 3,
    NVG_ALIGN_MIDDLE = 1 << 4,
    NVG_ALIGN_BOTTOM = 1 << 5,
    NVG_ALIGN_BASELINE = 1 << 6,
};

// A gradient fill, in the coordinates current when it is used.
typedef struct NVGpaint {
    int radial;
    float x0, y0, x1, y1;
    float inner, outer;
    NVGcolor innerColor, outerColor;
} NVGpaint;

NVGcolor nvgRGB(unsigned char r, unsigned char g, unsigned char b);
NVGcolor nvgRGBA(unsigned char r, unsigned char g, unsigned char b, unsigned char a);
NVGcolor nvgRGBf(float r, float g, float b);
NVGcolor nvgRGBAf(float r, float g, float b, float a);
NVGcolor nvgLerpRGBA(NVGcolor c0, NVGcolor c1, float u);
NVGcolor nvgTransRGBAf(NVGcolor c, float alpha);

void nvgSave(NVGcontext* ctx);
void nvgRestore(NVGcontext* ctx);
void nvgTranslate(NVGcontext* ctx, float x, float y);
void nvgScale(NVGcontext* ctx, float x, float y);
void nvgRotate(NVGcontext* ctx, float angle);
void nvgGlobalAlpha(NVGcontext* ctx, float alpha);

void nvgScissor(NVGcontext* ctx, float x, float y, float w, float h);
void nvgIntersectScissor(NVGcontext* ctx, float x, float y, float w, float h);
void nvgResetScissor(NVGcontext* ctx);

void nvgBeginPath(NVGcontext* ctx);
void nvgMoveTo(NVGcontext* ctx, float x, float y);
void nvgLineTo(NVGcontext* ctx, float x, float y);
void nvgClosePath(NVGcontext* ctx);
void nvgRect(NVGcontext* ctx, float x, float y, float w, float h);
void nvgRoundedRect(NVGcontext* ctx, float x, float y, float w, float h, float r);
void nvgCircle(NVGcontext* ctx, float cx, float cy, float r);
void nvgEllipse(NVGcontext* ctx, float cx, float cy, float rx, float ry);
void nvgFillColor(NVGcontext* ctx, NVGcolor color);
void nvgStrokeColor(NVGcontext* ctx, NVGcolor color);
void nvgStrokeWidth(NVGcontext* ctx, float size);
void nvgFillPaint(NVGcontext* ctx, NVGpaint paint);
// From (sx, sy) in icol to (ex, ey) in ocol.
NVGpaint nvgLinearGradient(NVGcontext* ctx, float sx, float sy, float ex, float ey, NVGcolor icol,
                           NVGcolor ocol);
// Around (cx, cy): icol inside radius inr, fading to ocol at radius outr.
NVGpaint nvgRadialGradient(NVGcontext* ctx, float cx, float cy, float inr, float outr,
                           NVGcolor icol, NVGcolor ocol);
void nvgFill(NVGcontext* ctx);
void nvgStroke(NVGcontext* ctx);

// A font file registered under a name; the handle is 0 or more, -1 when it cannot be loaded.
// Fonts are shared by every context of the host, so ctx may be null here.
int nvgCreateFont(NVGcontext* ctx, const char* name, const char* filename);
int nvgFindFont(NVGcontext* ctx, const char* name);
void nvgFontFaceId(NVGcontext* ctx, int font);
void nvgFontFace(NVGcontext* ctx, const char* font);
void nvgFontSize(NVGcontext* ctx, float size);
void nvgTextLetterSpacing(NVGcontext* ctx, float spacing);
void nvgTextLineHeight(NVGcontext* ctx, float lineHeight);
void nvgTextAlign(NVGcontext* ctx, int align);
// Draws one line; end null means up to the NUL. Returns the x after the text.
float nvgText(NVGcontext* ctx, float x, float y, const char* string, const char* end);
// Draws the text wrapped at breakRowWidth and at its line breaks, lines starting at x.
// Measures one line as nvgText would draw it: bounds (xmin, ymin, xmax, ymax) when not null;
// returns the advance.
float nvgTextBounds(NVGcontext* ctx, float x, float y, const char* string, const char* end,
                    float* bounds);
void nvgTextBox(NVGcontext* ctx, float x, float y, float breakRowWidth, const char* string,
                const char* end);

// One line of wrapped text: its bytes [start, end) of the string, where the next line begins,
// and its width.
typedef struct NVGtextRow {
    const char* start;
    const char* end;
    const char* next;
    float width;
} NVGtextRow;
// The lines that nvgTextBox would draw for the same text and width, at most maxRows of them
// into rows; returns how many were stored.
int nvgTextBreakLines(NVGcontext* ctx, const char* string, const char* end, float breakRowWidth,
                      NVGtextRow* rows, int maxRows);

#ifdef __cplusplus
}
#endif
