#include "ScribletWidget.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include <norvo/asset.hpp>
#include <norvo/string.hpp>
#include <norvo/ui/componentlibrary.hpp>
#include <norvo/ui/helpers.hpp>
#include <norvo/ui/menu.hpp>
#include <norvo/ui/pickbox.h>
#include <norvo/ui/window.hpp>

#include "ScribletDisplay.hpp"
#include "ScriptCommands.hpp"
#include "Settings.hpp"

namespace {

using namespace norvo::componentlibrary;
using norvo::mm2px;
using norvo::math::Vec;

// The question's start: what asks, and for what.
const char* const CONSENT_START =
    "Ostrel Scriblet is requesting to run a script from a patch or module preset.";
// What the sandbox keeps a patch's script from doing, said before the warning.
const char* const CONSENT_SANDBOX =
    "It would run in a sandbox: it may not start programs or use the network, may read only "
    "Csound's and the system's files and those in its own folder, and may write only in a "
    "folder of its own.";
const char* const CONSENT_WARNING =
    "Running Scriblet scripts from untrusted sources may compromise your computer and personal "
    "information. Proceed and run script?";

// The lines of text: its line ends, and one more for a last line without one.
size_t lineCount(const std::string& text) {
    size_t lines = size_t(std::count(text.begin(), text.end(), '\n'));
    return text.empty() || text.back() == '\n' ? lines : lines + 1;
}

// What became of the script's own file, as the question says it.
std::string fileState(const std::string& scriptPath) {
    struct stat info;
    bool missing = ::stat(scriptPath.c_str(), &info) != 0 && errno == ENOENT;
    return missing ? "is missing from " : "cannot be read in ";
}

// The consent question for the script that scriptPath names and the patch keeps as text: that
// the file is not there and the patch's copy would run, with the file's name, its folder and
// the copy's length, so that each of several modules is asked about its own script. The name
// and the folder come from the patch: they are shown as text, escapes and all. The caller owns
// the text.
std::string consentQuestion(const std::string& scriptPath, const std::string& keptText) {
    size_t lines = lineCount(keptText);
    return std::string(CONSENT_START) + "\n\nThe script file \"" +
           norvo::string::printable(norvo::string::filename(scriptPath)) + "\" " +
           fileState(scriptPath) + norvo::string::printable(norvo::string::directory(scriptPath)) +
           ". The copy of it kept in the patch (" + std::to_string(lines) +
           (lines == 1 ? " line" : " lines") + ") would run in its place.\n\n" + CONSENT_SANDBOX +
           "\n\n" + CONSENT_WARNING;
}

const char* const REFUSED_MESSAGE =
    "The script kept in the patch was not run. The menu offers to run it, or to save it as a "
    "file without running it.";

// Each row of controls stands as one column, 12 mm apart.
float rowX(int row) {
    return mm2px(8.099f + 12.f * float(row));
}

const float LIGHT_Y = 51.400f;
const float KNOB_Y = 64.401f;
const float SWITCH_Y = 80.151f;
const float INPUT_Y = 96.025f;
const float OUTPUT_Y = 112.250f;

Vec at(int row, float yMm) {
    return Vec(rowX(row), mm2px(yMm));
}

} // namespace

ScribletWidget::ScribletWidget(Scriblet* module) {
    setModule(module);
    setPanel(APP->window->loadSvg(norvo::asset::plugin(pluginInstance, "res/Scriblet.svg")));

    float width = box.size.x;
    addChild(norvo::createWidget<ScrewSilver>(Vec(15, 0)));
    addChild(norvo::createWidget<ScrewSilver>(Vec(width - 30, 0)));
    addChild(norvo::createWidget<ScrewSilver>(Vec(15, 365)));
    addChild(norvo::createWidget<ScrewSilver>(Vec(width - 30, 365)));

    for (int i = 0; i < ROW_COUNT; ++i)
        addParam(norvo::createParamCentered<RoundSmallBlackKnob>(at(i, KNOB_Y), module,
                                                                 Scriblet::KNOB_PARAM + i));
    for (int i = 0; i < ROW_COUNT; ++i)
        addParam(norvo::createParamCentered<PB61303>(at(i, SWITCH_Y), module,
                                                     Scriblet::SWITCH_PARAM + i));
    for (int i = 0; i < ROW_COUNT; ++i)
        addInput(norvo::createInputCentered<PJ301MPort>(at(i, INPUT_Y), module, i));
    for (int i = 0; i < ROW_COUNT; ++i)
        addOutput(norvo::createOutputCentered<PJ301MPort>(at(i, OUTPUT_Y), module, i));
    for (int i = 0; i < ROW_COUNT; ++i)
        addChild(norvo::createLightCentered<MediumLight<RedGreenBlueLight>>(
            at(i, LIGHT_Y), module, Scriblet::ROW_LIGHT + 3 * i));
    for (int i = 0; i < ROW_COUNT; ++i)
        addChild(norvo::createLightCentered<PB61303Light<RedGreenBlueLight>>(
            at(i, SWITCH_Y), module, Scriblet::SWITCH_LIGHT + 3 * i));

    auto* display = norvo::createWidget<ScribletDisplay>(mm2px(Vec(3.160f, 14.837f)));
    display->box.size = mm2px(Vec(69.879f, 27.335f));
    display->setModule(module);
    addChild(display);
}

void ScribletWidget::step() {
    auto* scriblet = dynamic_cast<Scriblet*>(module);
    // In a window, the question waits until the panel has been drawn, so that the user sees
    // what it is about rather than an empty window.
    bool shown = drawn || !APP->window->win;
    if (scriblet && shown && scriblet->isConsentRequested()) askConsent(scriblet);
    if (scriblet) nameJacks(scriblet->panelLabelsShown());
    ModuleWidget::step();
}

void ScribletWidget::nameJacks(const PanelLabels& labels) {
    if (int64_t(labels.serial) == jacksNamedFor) return;
    jacksNamedFor = int64_t(labels.serial);
    std::vector<norvo::app::PortWidget*> inputs = getInputs(), outputs = getOutputs();
    for (int j = 0; j < ROW_COUNT && j < int(inputs.size()); ++j)
        inputs[size_t(j)]->name = labels.inputNames[j];
    for (int j = 0; j < ROW_COUNT && j < int(outputs.size()); ++j)
        outputs[size_t(j)]->name = labels.outputNames[j];
}

void ScribletWidget::draw(const DrawArgs& args) {
    ModuleWidget::draw(args);
    drawn = true;
}

void ScribletWidget::askConsent(Scriblet* scriblet) {
    // Blocks this thread until the user has answered.
    std::string question = consentQuestion(scriblet->pathCopy(), scriblet->pendingScriptCopy());
    bool granted = pickbox_consent(question.c_str()) != 0;
    scriblet->answerConsent(granted);
    // Starts here, on this thread, so that the audio thread never compiles it.
    if (granted)
        scriblet->startConsentedScript();
    else
        scriblet->setMessage(REFUSED_MESSAGE);
}

// The drop is neither handed to the controls nor marked as handled.
void ScribletWidget::onPathDrop(const norvo::event::PathDrop& e) {
    auto* scriblet = dynamic_cast<Scriblet*>(module);
    if (!scriblet || e.paths.empty()) return;
    std::string path(e.paths.front());
    settingsNoteScriptFolder(path);
    scriblet->setPath(path);
}

void ScribletWidget::appendContextMenu(norvo::ui::Menu* menu) {
    menu->addChild(new norvo::ui::MenuSeparator);
    if (auto* scriblet = dynamic_cast<Scriblet*>(module))
        ScriptCommands(*scriblet).appendContextMenu(menu);
}
