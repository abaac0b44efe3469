#pragma once
// The fonts that NanoVG handles name, shared by every canvas of the host. User-interface
// thread only.
#include <string>

namespace norvo::host {

struct FontFace {
    // The Pango family name; empty for a handle that names no loaded font.
    std::string family;
    // The font's ascender-to-descender height in ems, and the ascender's share of it.
    double heightPerEm = 1.0;
    double ascentShare = 0.8;
};

// Registers a font file (made known to fontconfig) under name; the handle, or -1 when the file
// holds no font. Registering a name again returns its first handle.
int registerFont(const std::string& name, const std::string& filename);
// The handle registered under name, or -1.
int findFont(const std::string& name);
// The face of a handle; an empty family for -1 or an unknown handle.
FontFace fontFace(int handle);
// The file of fontconfig's default monospace font, or empty when fontconfig finds none.
std::string defaultMonospaceFontPath();

} // namespace norvo::host
