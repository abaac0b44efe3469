/*
 * Provides the host's two models, an Audio module that is bare jacks and a MIDI module that turns
 * messages into voltages, and draws both with one panel class. An open MIDI port writes to its
 * module's queue; process takes out what is due, lets apply change the kept note, bend and trigger
 * state, and then sets the outputs from that state on each call. Loading a patch stores a port's
 * name, while readPort, which the menu calls, does the opening. The jack helpers at the end treat
 * an Audio module as the device seen from inside the patch, so its inputs and outputs swap roles.
 */
#include "host_modules.hpp"

#include "cli.hpp"
#include "midi_input.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <norvo/ui/componentlibrary.hpp>
#include <norvo/ui/helpers.hpp>
#include <norvo/ui/menu.hpp>

namespace norvo::host {
namespace {

const math::Vec HOST_PANEL_SIZE(60.f, 380.f);
// The centre of the first jack. With eight jacks the last lies at 62 + 7 × 38 = 328, inside the
// panel's height of 380; a larger spacing or more jacks must still fit.
const float FIRST_JACK_Y = 62.f;
const float JACK_SPACING = 38.f;

// A plain plate behind a host module's title and jacks: dark, or light behind its outputs, as
// the plug-in's panel marks its outputs.
struct HostPlate : widget::Widget {
    bool light = false;
    void draw(const DrawArgs& args) override {
        nvgBeginPath(args.vg);
        if (light)
            nvgRoundedRect(args.vg, 0, 0, box.size.x, box.size.y, 4.f);
        else
            nvgRect(args.vg, 0, 0, box.size.x, box.size.y);
        nvgFillColor(args.vg, light ? nvgRGB(0xd4, 0xd6, 0xd9) : nvgRGB(0x2a, 0x2d, 0x30));
        nvgFill(args.vg);
        nvgStrokeColor(args.vg, nvgRGB(0x44, 0x48, 0x4c));
        nvgStrokeWidth(args.vg, 1.f);
        nvgStroke(args.vg);
    }
};

// An entry of a MIDI module's menu: the port that it reads from now on.
struct MidiPortItem : ui::MenuItem {
    // Borrowed and used unchecked in onAction, so it must be set before the entry can be chosen
    // and must outlive the menu.
    MidiModule* module = nullptr;
    std::string port;
    void onAction(const event::Action&) override {
        std::string error;
        if (!module->readPort(port, error))
            cli::printError(error);
        else if (module->input)
            cli::printError("a MIDI module reads the MIDI port " + module->input->portName());
    }
};

// A host module's panel: a plate with the model's name at the top and a column of jacks for
// its inputs and one for its outputs, each jack named in its tooltip.
struct HostModuleWidget : app::ModuleWidget {
    HostModuleWidget(engine::Module* m, const std::string& title) {
        setModule(m);
        box.size = HOST_PANEL_SIZE;
        auto* plate = new HostPlate;
        plate->box.size = box.size;
        addChild(plate);
        auto* display = new app::LedDisplay;
        display->box = math::Rect(4.f, 8.f, box.size.x - 8.f, 20.f);
        auto* name = new app::LedDisplayChoice;
        name->box.size.x = display->box.size.x;
        name->textOffset.x = 6.f;
        name->text = title;
        display->addChild(name);
        addChild(display);
        // A null module is a panel without an instance, as createModuleWidgetNull asks for: it
        // gets the plate and title but no jacks.
        if (!m) return;
        // Inputs on the left, outputs on the right; a module with one kind centres it.
        const bool both = !m->inputs.empty() && !m->outputs.empty();
        const float inputX = both ? 17.f : 30.f, outputX = both ? 43.f : 30.f;
        for (size_t i = 0; i < m->inputs.size(); ++i) {
            auto* jack = createInputCentered<componentlibrary::PJ301MPort>(
                math::Vec(inputX, FIRST_JACK_Y + JACK_SPACING * float(i)), m, int(i));
            jack->name = jackName(m, app::PortWidget::INPUT, i);
            addInput(jack);
        }
        // Added before the output jacks so that they lie on top of it. The height spans the jack
        // centres plus 14 at each end: seven MIDI outputs give 6 × 38 + 28 = 256. Without the
        // check for empty, size() - 1 would wrap round to a huge number.
        if (!m->outputs.empty()) {
            auto* behind = new HostPlate;
            behind->light = true;
            const float half = 14.f;
            behind->box = math::Rect(outputX - half, FIRST_JACK_Y - half, 2 * half,
                                     JACK_SPACING * float(m->outputs.size() - 1) + 2 * half);
            addChild(behind);
        }
        for (size_t o = 0; o < m->outputs.size(); ++o) {
            auto* jack = createOutputCentered<componentlibrary::PJ301MPort>(
                math::Vec(outputX, FIRST_JACK_Y + JACK_SPACING * float(o)), m, int(o));
            jack->name = jackName(m, app::PortWidget::OUTPUT, o);
            addOutput(jack);
        }
    }

    // A MIDI module's menu offers the ports that it can read, the one it reads marked.
    void appendContextMenu(ui::Menu* menu) override {
        // The cast gives null for an Audio module and for a panel without a module, and neither
        // gets port entries.
        auto* midi = dynamic_cast<MidiModule*>(module);
        if (!midi) return;
        auto* label = new ui::MenuLabel;
        label->text = "MIDI input port";
        menu->addChild(label);
        // The tick compares the stored name exactly, whether or not that port is open.
        auto add = [&](const std::string& text, const std::string& port) {
            auto* item = new MidiPortItem;
            item->text = text;
            item->module = midi;
            item->port = port;
            item->rightText = port == midi->port ? "\u2714" : "";
            menu->addChild(item);
        };
        add("None", "");
        for (const MidiPortName& p : midiPortNames())
            add(p.shown, p.name);
    }

    static std::string jackName(engine::Module* m, app::PortWidget::Type type, size_t index) {
        // Looked up by output index, so the order must match MidiModule::OutputId. An output
        // beyond the table shows its number instead.
        static const char* const midiOutputs[] = {"V/oct", "Gate",  "Velocity", "Mod wheel",
                                                  "Clock", "Start", "Stop"};
        const std::string number = std::to_string(index + 1);
        if (isAudioModule(m))
            return type == app::PortWidget::INPUT ? "To the device's output " + number
                                                  : "From the device's input " + number;
        if (type == app::PortWidget::OUTPUT && index < sizeof midiOutputs / sizeof *midiOutputs)
            return midiOutputs[index];
        return number;
    }
};

// Ties a module type to its slug, which also serves as the panel's title. Modules and widgets both
// get their model here, as their own constructors do not set it.
template <class TModule> struct HostModel : plugin::Model {
    explicit HostModel(const char* name) { slug = name; }
    engine::Module* createModule() override {
        engine::Module* m = new TModule;
        m->model = this;
        return m;
    }
    app::ModuleWidget* createModuleWidget(engine::Module* m) override {
        auto* w = new HostModuleWidget(m, slug);
        w->model = this;
        return w;
    }
    app::ModuleWidget* createModuleWidgetNull() override { return createModuleWidget(nullptr); }
};

constexpr float VOLTS_PER_OCTAVE = 1.f;
constexpr float FULL_VOLTS = 10.f;

} // namespace

plugin::Plugin* hostPlugin() {
    // The lambda adds both models before the static is set, so a caller gets the record complete.
    // The pointer returned is borrowed from it.
    static std::unique_ptr<plugin::Plugin> record = [] {
        auto made = std::make_unique<plugin::Plugin>();
        made->slug = HOST_PLUGIN_SLUG;
        made->addModel(new HostModel<AudioModule>(AUDIO_MODEL_SLUG));
        made->addModel(new HostModel<MidiModule>(MIDI_MODEL_SLUG));
        return made;
    }();
    return record.get();
}

AudioModule::AudioModule() {
    // No parameters and no lights. The module has no process of its own: its jacks are carriers
    // that fedPorts and heardPorts hand out.
    config(0, CHANNELS, CHANNELS, 0);
}

MidiModule::MidiModule() {
    config(PARAM_COUNT, 0, OUTPUT_COUNT, 0);
    configParam(BEND_RANGE, 0.f, 24.f, DEFAULT_BEND_SEMITONES, "Pitch bend range", " semitones");
}

// Drops the keys but leaves note and velocity alone, so the gate falls while the pitch holds.
void MidiModule::releaseAll() {
    heldCount = 0;
}

// Changes state only; process turns it into voltages afterwards.
void MidiModule::apply(const MidiEvent& e, float sampleRate) {
    // A trigger's length in frames: 0.001 s at 44100 Hz is 44.1, rounded to 44. The minimum of 1
    // keeps a trigger visible at very low rates.
    const int64_t trigger = std::max<int64_t>(1, std::llround(TRIGGER_SECONDS * sampleRate));
    const uint8_t status = e.bytes[0];
    // System real-time messages: one byte, no channel.
    switch (status) {
    case 0xF8:
        // A message that comes while the trigger is still high restarts the count, which lengthens
        // the pulse rather than adding a second one.
        clockLeft = trigger;
        return;
    case 0xFA: // start
    case 0xFB: // continue
        startLeft = trigger;
        return;
    case 0xFC:
        stopLeft = trigger;
        return;
    default:
        break;
    }
    if (e.size < 2) return;
    // The channel bits are dropped, so all sixteen channels play the same single voice.
    const uint8_t kind = status & 0xF0;
    // The mask keeps keys in 0 to 127. As held has 128 places and holds each key once, it cannot
    // overflow.
    const uint8_t a = e.bytes[1] & 0x7F;
    const uint8_t b = e.size >= 3 ? e.bytes[2] & 0x7F : 0;
    // Closes the gap in place and keeps the order of the other keys; a key that is not held
    // changes nothing.
    auto release = [this](uint8_t key) {
        int kept = 0;
        for (int i = 0; i < heldCount; ++i)
            if (held[i] != key) held[kept++] = held[i];
        heldCount = kept;
    };
    // A note-on with velocity 0 is a note-off by MIDI convention and falls through to the release
    // branch.
    if (kind == 0x90 && b > 0) {
        // A key pressed again moves to the top.
        release(a);
        held[heldCount++] = a;
        note = a;
        velocityVolts = FULL_VOLTS * float(b) / 127.f;
    } else if (kind == 0x80 || kind == 0x90) {
        // With 60 and then 64 held, releasing 64 returns to 60, while releasing 60 leaves 64
        // sounding. The velocity stays that of the last press.
        release(a);
        // The key pressed before sounds again; with none held the pitch stays where it was.
        if (heldCount > 0) note = held[heldCount - 1];
    } else if (kind == 0xB0 && a == 1) {
        modulationVolts = FULL_VOLTS * float(b) / 127.f;
    } else if (kind == 0xB0 && (a == 120 || a == 123)) {
        // Controllers 120 and 123 are MIDI's All Sound Off and All Notes Off.
        releaseAll();
    } else if (kind == 0xE0) {
        // Fourteen bits, low seven first, with 8192 as the centre. The two halves differ in length
        // by one, hence the two divisors: 0 gives exactly -1, 8192 gives 0 and 16383 gives 8191 /
        // 8191 = 1.
        int value = int(a) | int(b) << 7;
        bend = float(value - 8192) / (value >= 8192 ? 8191.f : 8192.f);
    }
}

// Defined here, where MidiInput is a complete type, as the unique_ptr needs in order to delete it.
MidiModule::~MidiModule() = default;

void MidiModule::process(const ProcessArgs& args) {
    // Messages leave in queue order: one that is not yet due also holds back those behind it. The
    // event is popped only after apply has read it through the pointer.
    while (const MidiEvent* e = queue.peek()) {
        if (e->frame != MidiEvent::NOW && e->frame > args.frame) break;
        apply(*e, args.sampleRate);
        queue.pop();
    }
    const float range = params[BEND_RANGE].getValue();
    // Note 60 is 0 V and a semitone is 1/12 V, so note 69 gives 0.75 V. A full upward bend with a
    // range of 2 adds 2/12 V.
    outputs[VOCT].setVoltage(VOLTS_PER_OCTAVE * (float(note - 60) + bend * range) / 12.f);
    outputs[GATE].setVoltage(heldCount > 0 ? FULL_VOLTS : 0.f);
    outputs[VELOCITY].setVoltage(velocityVolts);
    outputs[MODULATION].setVoltage(modulationVolts);
    // A trigger is high for the frames it has left.
    auto trigger = [this](OutputId id, int64_t& left) {
        outputs[id].setVoltage(left > 0 ? FULL_VOLTS : 0.f);
        if (left > 0) --left;
    };
    trigger(CLOCK, clockLeft);
    trigger(START, startLeft);
    trigger(STOP, stopLeft);
}

json_t* MidiModule::dataToJson() {
    if (port.empty()) return nullptr;
    json_t* rootJ = json_object();
    json_object_set_new(rootJ, "port", json_stringn(port.data(), port.size()));
    return rootJ;
}

void MidiModule::dataFromJson(json_t* rootJ) {
    json_t* portJ = json_object_get(rootJ, "port");
    // A missing or non-string entry leaves the present name as it was.
    if (json_is_string(portJ)) port.assign(json_string_value(portJ), json_string_length(portJ));
}

bool MidiModule::readPort(const std::string& name, std::string& error) {
    // The old port stops writing to the queue before another may.
    input.reset();
    // Stored before opening, so the name survives a failed open and dataToJson still saves it.
    port = name;
    if (name.empty()) return true;
    // Kept local until it is open, so that a failure leaves input null.
    auto opened = std::make_unique<MidiInput>();
    if (!opened->open(name, queue, error)) return false;
    input = std::move(opened);
    return true;
}

bool isAudioModule(const engine::Module* module) {
    return module && dynamic_cast<const AudioModule*>(module) != nullptr;
}

void chooseDeviceModules(const std::vector<engine::Module*>& numbered, engine::Module*& fed,
                         engine::Module*& heard) {
    for (engine::Module* m : numbered)
        if (isAudioModule(m)) {
            fed = heard = m;
            return;
        }
}

// The module's inputs, or its outputs, as jacks.
static std::vector<engine::Port*> jacksOf(engine::Module* module, bool outputs) {
    // The pointers lead into the module's own port lists, so they hold only while the module lives
    // and those lists are not resized. A null module gives none.
    std::vector<engine::Port*> ports;
    if (!module) return ports;
    if (outputs)
        for (engine::Output& o : module->outputs)
            ports.push_back(&o);
    else
        for (engine::Input& i : module->inputs)
            ports.push_back(&i);
    return ports;
}

std::vector<engine::Port*> fedPorts(engine::Module* module) {
    // The opposite choice to heardPorts, so a module's fed and heard jacks never overlap.
    return jacksOf(module, isAudioModule(module));
}

std::vector<engine::Port*> heardPorts(engine::Module* module) {
    return jacksOf(module, !isAudioModule(module));
}

} // namespace norvo::host
