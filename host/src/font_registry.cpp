#include "font_registry.hpp"

#include <vector>

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

namespace norvo::host {
namespace {

struct RegisteredFont {
    std::string name;
    std::string filename;
    FontFace face;
    // Made known to Pango and measured at its first use: a program that never draws text (a
    // render) then never starts Pango, whose font map starts a thread of its own.
    bool prepared = false;
};

std::vector<RegisteredFont>& fonts() {
    // Built on the first call, so a registration made during another file's static initialisation
    // still finds a constructed list.
    static std::vector<RegisteredFont> list;
    return list;
}

// The family name that fontconfig reads from the file, or empty when it holds no font.
std::string familyOfFile(const std::string& filename) {
    int count = 0;
    // Index 0 asks for the first face only; further faces of a font collection are not registered.
    FcPattern* pattern =
        FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(filename.c_str()), 0, nullptr, &count);
    if (!pattern) return "";
    FcChar8* family = nullptr;
    std::string result;
    if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) == FcResultMatch && family)
        result = reinterpret_cast<const char*>(family);
    // The family string belongs to the pattern, so it has to be copied into result before this
    // call.
    FcPatternDestroy(pattern);
    return result;
}

// Whether fontconfig already lists the file among the system's fonts.
bool isKnownFont(const std::string& filename) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FILE, reinterpret_cast<const FcChar8*>(filename.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* found = FcFontList(nullptr, pattern, objects);
    bool known = found && found->nfont > 0;
    if (found) FcFontSetDestroy(found);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return known;
}

// Makes a font file that fontconfig does not know yet available to Pango.
void addApplicationFont(const std::string& filename) {
    if (isKnownFont(filename)) return;
    FcConfig* config = FcConfigGetCurrent();
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(filename.c_str()))) return;
    PangoFontMap* map = pango_cairo_font_map_get_default();
    // Pango caches what fontconfig told it; without this notice it could miss the new family. The
    // type check is there because Pango's default Cairo map need not be based on fontconfig.
    if (PANGO_IS_FC_FONT_MAP(map)) pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
}

// The family's vertical metrics, measured once at a large size.
void measure(FontFace& face) {
    const double size = 100.0;
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(map);
    PangoFontDescription* desc = pango_font_description_from_string(face.family.c_str());
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, desc, nullptr);
    double ascent = double(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    double descent = double(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    // With ascent 90 and descent 30 at size 100, heightPerEm is 1.2 and ascentShare 0.75. A zero
    // height keeps the defaults and avoids dividing by zero.
    if (ascent + descent > 0) {
        face.heightPerEm = (ascent + descent) / size;
        face.ascentShare = ascent / (ascent + descent);
    }
    pango_font_metrics_unref(metrics);
    pango_font_description_free(desc);
    g_object_unref(context);
}

} // namespace

int registerFont(const std::string& name, const std::string& filename) {
    int existing = findFont(name);
    if (existing >= 0) return existing;
    std::string family = familyOfFile(filename);
    if (family.empty()) return -1;
    fonts().push_back(RegisteredFont{name, filename, FontFace{family}});
    return int(fonts().size()) - 1;
}

int findFont(const std::string& name) {
    for (size_t i = 0; i < fonts().size(); ++i)
        if (fonts()[i].name == name) return int(i);
    return -1;
}

FontFace fontFace(int handle) {
    if (handle < 0 || size_t(handle) >= fonts().size()) return FontFace{};
    RegisteredFont& font = fonts()[size_t(handle)];
    if (!font.prepared) {
        addApplicationFont(font.filename);
        measure(font.face);
        font.prepared = true;
    }
    return font.face;
}

std::string defaultMonospaceFontPath() {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("monospace"));
    if (!pattern) return "";
    // FcFontMatch expects both substitutions to have been applied to the pattern, the
    // configuration's rules first.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string path;
    FcChar8* file = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file)
        path = reinterpret_cast<const char*>(file);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return path;
}

} // namespace norvo::host
