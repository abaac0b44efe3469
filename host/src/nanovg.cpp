// Placeholder drawing: accepts every call and draws nothing, until the Cairo renderer lands.
#include <norvo/nanovg.h>

extern "C" {
NVGcolor nvgRGB(unsigned char, unsigned char, unsigned char) {
    return NVGcolor{0, 0, 0, 1};
}
NVGcolor nvgRGBA(unsigned char, unsigned char, unsigned char, unsigned char) {
    return NVGcolor{0, 0, 0, 1};
}
NVGcolor nvgRGBf(float, float, float) {
    return NVGcolor{0, 0, 0, 1};
}
NVGcolor nvgRGBAf(float, float, float, float) {
    return NVGcolor{0, 0, 0, 1};
}
NVGcolor nvgLerpRGBA(NVGcolor, NVGcolor, float) {
    return NVGcolor{0, 0, 0, 1};
}
NVGcolor nvgTransRGBAf(NVGcolor, float) {
    return NVGcolor{0, 0, 0, 1};
}
void nvgSave(NVGcontext*) {}
void nvgRestore(NVGcontext*) {}
void nvgTranslate(NVGcontext*, float, float) {}
void nvgScale(NVGcontext*, float, float) {}
void nvgGlobalAlpha(NVGcontext*, float) {}
void nvgScissor(NVGcontext*, float, float, float, float) {}
void nvgIntersectScissor(NVGcontext*, float, float, float, float) {}
void nvgResetScissor(NVGcontext*) {}
void nvgBeginPath(NVGcontext*) {}
void nvgMoveTo(NVGcontext*, float, float) {}
void nvgLineTo(NVGcontext*, float, float) {}
void nvgClosePath(NVGcontext*) {}
void nvgRect(NVGcontext*, float, float, float, float) {}
void nvgRoundedRect(NVGcontext*, float, float, float, float, float) {}
void nvgCircle(NVGcontext*, float, float, float) {}
void nvgEllipse(NVGcontext*, float, float, float, float) {}
void nvgFillColor(NVGcontext*, NVGcolor) {}
void nvgStrokeColor(NVGcontext*, NVGcolor) {}
void nvgStrokeWidth(NVGcontext*, float) {}
void nvgFill(NVGcontext*) {}
void nvgStroke(NVGcontext*) {}
int nvgCreateFont(NVGcontext*, const char*, const char*) {
    return -1;
}
int nvgFindFont(NVGcontext*, const char*) {
    return -1;
}
void nvgFontFaceId(NVGcontext*, int) {}
void nvgFontSize(NVGcontext*, float) {}
void nvgTextLetterSpacing(NVGcontext*, float) {}
void nvgTextLineHeight(NVGcontext*, float) {}
void nvgTextAlign(NVGcontext*, int) {}
float nvgText(NVGcontext*, float, float, const char*, const char*) {
    return 0.f;
}
void nvgTextBox(NVGcontext*, float, float, float, const char*, const char*) {}
}
