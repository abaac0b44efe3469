#pragma once
// The host's stock controls, drawn from the host's own artwork.
#include <norvo/ui/app.hpp>

namespace norvo::componentlibrary {

// An RGB light: three lights, red first.
struct RedGreenBlueLight : app::ModuleLightWidget {
    RedGreenBlueLight();
};

// A light of 3.176 mm square.
template <class TBase> struct MediumLight : TBase {
    MediumLight() { this->box.size = math::Vec(9.3780f, 9.3780f); }
};

// A light that fills the cap of a PB61303 push button, 9 mm square, on a transparent
// background so that the button shows through when it is dark.
template <class TBase> struct PB61303Light : TBase {
    PB61303Light() {
        this->box.size = math::Vec(26.5748f, 26.5748f);
        this->bgColor = NVGcolor{0, 0, 0, 0};
        this->borderColor = NVGcolor{0, 0, 0, 0};
        // The cap is 6.6 mm of the button's 9.
        this->lightShare = 6.6f / 9.f;
    }
};

// A small black knob, about 8 mm across.
struct RoundSmallBlackKnob : app::SvgKnob {
    RoundSmallBlackKnob();
};

// A momentary push button, about 9 mm square.
struct PB61303 : app::SvgSwitch {
    PB61303();
};

// A 3.5 mm jack, about 8.4 mm across.
struct PJ301MPort : app::SvgPort {
    PJ301MPort();
};

struct ScrewSilver : app::SvgWidget {
    ScrewSilver();
};

} // namespace norvo::componentlibrary
