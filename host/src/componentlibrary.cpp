/*
 * Gives each stock control its artwork or colours in its constructor. Artwork is loaded through
 * the window of appGet(), so that record has to be in place before such a control is built.
 */
#include <norvo/asset.hpp>
#include <norvo/ui/componentlibrary.hpp>

// The host's stock controls, each drawn from its own artwork in the host's folder.
namespace norvo::componentlibrary {
namespace {

// The name is taken relative to the host's res folder: "PB61303.svg" is asked for as
// "res/PB61303.svg".
std::shared_ptr<window::Svg> hostArtwork(const char* name) {
    return appGet()->window->loadSvg(asset::system(std::string("res/") + name));
}

} // namespace

RedGreenBlueLight::RedGreenBlueLight() {
    addBaseColor(nvgRGB(0xff, 0x2a, 0x1f));
    addBaseColor(nvgRGB(0x2b, 0xff, 0x4a));
    addBaseColor(nvgRGB(0x2f, 0x7b, 0xff));
    bgColor = nvgRGB(0x16, 0x17, 0x18);
    borderColor = nvgRGBA(0x00, 0x00, 0x00, 0xa0);
}

RoundSmallBlackKnob::RoundSmallBlackKnob() {
    setSvg(hostArtwork("RoundSmallBlackKnob.svg"));
}

PB61303::PB61303() {
    momentary = true;
    addFrame(hostArtwork("PB61303.svg"));
}

PJ301MPort::PJ301MPort() {
    setSvg(hostArtwork("PJ301M.svg"));
}

ScrewSilver::ScrewSilver() {
    setSvg(hostArtwork("ScrewSilver.svg"));
}

} // namespace norvo::componentlibrary
