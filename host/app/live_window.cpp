#include "live_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sys/stat.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <norvo/host/canvas.hpp>
#include <norvo/host/clipboard.hpp>
#include <norvo/logger.hpp>
#include <norvo/string.hpp>
#include <norvo/ui/app.hpp>
#include <norvo/ui/menu.hpp>
#include <norvo/ui/pickbox.h>
#include <norvo/ui/tooltip.hpp>

#include "cli.hpp"
#include "host_modules.hpp"
#include "patch.hpp"
#include "row_layout.hpp"

namespace norvo::host {
namespace {

// Panel pixels that one notch of the mouse wheel scrolls: about three lines of text.
const float WHEEL_STEP = 36.f;
// Free room right of the last panel that the row scrolls to, for modules to be added there.
const float FREE_ROOM = 240.f;
// A panel's size when it gives none.
const math::Vec DEFAULT_PANEL_SIZE(225.f, 380.f);

// The colours that new cables take in turn.
const NVGcolor CABLE_COLOURS[] = {
    {0.90f, 0.25f, 0.22f, 1.f}, {0.96f, 0.73f, 0.16f, 1.f}, {0.25f, 0.70f, 0.35f, 1.f},
    {0.23f, 0.53f, 0.90f, 1.f}, {0.70f, 0.36f, 0.85f, 1.f},
};
const size_t CABLE_COLOUR_COUNT = sizeof CABLE_COLOURS / sizeof CABLE_COLOURS[0];

// Draws what the window paints over the panels: the cables and the row's scroll bar.
struct OverPanels : widget::TransparentWidget {
    std::function<void(NVGcontext*)> paint;
    void draw(const DrawArgs& args) override {
        if (paint) paint(args.vg);
    }
};

// The window's contents, in window pixels: the panels (the session's), the cables over them,
// the menu layer over those and the tooltip over all.
struct Scene : widget::Widget {
    // Owned by the scene.
    OverPanels* over = nullptr;
    widget::Widget* menus = nullptr;
    // Owned by the scene, as its last child.
    widget::Widget* tooltips = nullptr;
};

class LiveWindow;

// An entry of the menu of empty space: adds a module of its model where the click was.
struct AddModuleItem : ui::MenuItem {
    LiveWindow* window = nullptr;
    ModelChoice choice;
    float rowX = 0.f;
    void onAction(const event::Action&) override;
};

class LiveWindow {
public:
    LiveWindow(Session& s, LiveWindowSettings& w) : session(s), settings(w) {}
    ~LiveWindow();
    bool open(std::string& error);
    void runFrames();
    // Main thread, from a menu: done at the start of the next frame.
    void requestAdd(const ModelChoice& choice, float rowX) {
        pendingAdds.push_back({choice, rowX});
    }

private:
    static LiveWindow* of(GLFWwindow* w) {
        return static_cast<LiveWindow*>(glfwGetWindowUserPointer(w));
    }
    void layout();
    void frame();
    void draw();
    void updateTitle();
    math::Vec scenePos(double x, double y) const;
    void onMouseButton(int button, int action, int mods);
    void onCursor(double x, double y);
    void hoverAt(math::Vec pos);
    void onKey(int key, int action, int mods);
    void onDrop(int count, const char** paths);
    void onScroll(double x, double y);
    void closeMenus(size_t count);
    void keepMenusInside();
    void widenForMenus();
    void savePatch();

    // The row.
    void placeAll();
    float contentWidth() const;
    void scrollBy(float pixels);
    int panelAt(math::Vec pos) const;
    math::Vec panelSizeOf(const ModuleSlot& slot) const;
    std::vector<row::Span> spansBut(int skip) const;
    void openAddMenu(math::Vec pos);
    void doPending();
    void addModule(const ModelChoice& choice, float rowX);
    void removeModule(app::ModuleWidget* widget);
    // Cables.
    std::vector<row::JackSpot> jackSpots() const;
    bool jackCentre(size_t slot, bool output, int index, math::Vec& centre) const;
    int slotOfNumber(size_t number) const;
    int cableInto(size_t slot, int input) const;
    void connect(const row::JackSpot& a, const row::JackSpot& b, int colour);
    void publish();
    void paintOver(NVGcontext* vg);
    int colourOf(const Session::PatchCable& c);
    void endCableDrag(math::Vec pos);
    bool pressOnRow(math::Vec pos, int button);

    Session& session;
    LiveWindowSettings& settings;
    GLFWwindow* win = nullptr;
    Scene scene;
    float zoom = 1.f;
    float scrollX = 0.f;
    math::Vec cursor;
    widget::Widget* dragged = nullptr;
    int dragButton = 0;
    unsigned texture = 0;
    int64_t shownUnderruns = -1;
    // The window's width before an open menu widened it; 0 while no menu did.
    int widthBeforeMenus = 0;
    // Made once the scene holds its layers.
    std::unique_ptr<ui::TooltipTracker> tooltips;
    // The widget that took the last left press and when (glfwGetTime), for a double-click;
    // compared, never dereferenced.
    widget::Widget* lastPressed = nullptr;
    double lastPressTime = 0.0;
    math::Vec lastPressPos;

    // What a left press on the row started, other than a drag of a panel's control.
    enum class Drag { NONE, SCROLL, MODULE, CABLE };
    Drag drag = Drag::NONE;
    // Drag::MODULE: the slot moved and where the pointer holds it, from its left edge.
    int movedSlot = -1;
    float grabOffset = 0.f;
    // Drag::CABLE: the jack that the cable hangs from, its colour and the loose end.
    row::JackSpot anchor;
    int dragColour = 0;
    bool liftedCable = false;
    math::Vec looseEnd;
    // Colours of the cables by the input they go into, which stays while numbers change.
    std::map<std::pair<const engine::Module*, int>, int> cableColours;
    int nextColour = 0;
    struct PendingAdd {
        ModelChoice choice;
        float rowX;
    };
    std::vector<PendingAdd> pendingAdds;
    // Panels to take out at the next frame; compared, never dereferenced.
    std::vector<app::ModuleWidget*> pendingRemovals;
};

void AddModuleItem::onAction(const event::Action&) {
    window->requestAdd(choice, rowX);
}

// Two left presses on one widget within this many seconds and pixels make a double-click.
const double DOUBLE_CLICK_SECONDS = 0.4;
const float DOUBLE_CLICK_DISTANCE = 4.f;

LiveWindow::~LiveWindow() {
    tooltips.reset();
    appGet()->removeModule = nullptr;
    // The panels belong to the session, the menu layer to the host.
    for (ModuleSlot& slot : session.modules())
        if (slot.widget && slot.widget->parent == &scene) scene.removeChild(slot.widget);
    if (scene.menus) scene.removeChild(scene.menus);
    if (win) {
        if (appGet()->window->win == win) appGet()->window->win = nullptr;
        setGlfwClipboardAvailable(false);
        glfwDestroyWindow(win);
        // GLFW stays initialised until the process ends: terminating it unloads the GL driver
        // with blocks the driver never frees, which leak checkers then report as lost.
    }
}

math::Vec LiveWindow::panelSizeOf(const ModuleSlot& slot) const {
    math::Vec size = slot.widget ? slot.widget->box.size : math::Vec();
    return size.x > 0 && size.y > 0 ? size : DEFAULT_PANEL_SIZE;
}

// Every module gets a place: those that the patch placed keep theirs where they are free, the
// others follow in order.
void LiveWindow::placeAll() {
    std::vector<float> wanted, widths;
    for (ModuleSlot& slot : session.modules()) {
        wanted.push_back(slot.rowX);
        widths.push_back(panelSizeOf(slot).x);
    }
    std::vector<float> places = row::arrange(wanted, widths);
    size_t i = 0;
    for (ModuleSlot& slot : session.modules())
        slot.rowX = places[i++];
}

float LiveWindow::contentWidth() const {
    float right = 0.f;
    for (const ModuleSlot& slot : session.modules())
        right = std::max(right, slot.rowX + panelSizeOf(slot).x);
    return right;
}

bool LiveWindow::open(std::string& error) {
    placeAll();
    float height = 0.f;
    for (ModuleSlot& slot : session.modules())
        height = std::max(height, panelSizeOf(slot).y);
    if (height <= 0.f) height = DEFAULT_PANEL_SIZE.y;
    if (!glfwInit()) {
        const char* reason = nullptr;
        glfwGetError(&reason);
        error = "cannot open a window (" + std::string(reason ? reason : "no display?") +
                "); norvo run --no-window plays without one";
        return false;
    }
    // As wide as the patch, up to the screen's width.
    int width = int(std::lround(std::max(contentWidth(), DEFAULT_PANEL_SIZE.x)));
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitor))
            if (mode->width > 0) width = std::min(width, mode->width);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    win = glfwCreateWindow(width, int(std::lround(height)), "norvo", nullptr, nullptr);
    if (!win) {
        glfwTerminate();
        error = "cannot open a window with OpenGL 2.1; norvo run --no-window plays without one";
        return false;
    }
    glfwSetWindowUserPointer(win, this);
    glfwMakeContextCurrent(win);
    glfwSwapInterval(1);
    glfwSetWindowSizeLimits(win, 60, 100, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwSetMouseButtonCallback(
        win, [](GLFWwindow* w, int b, int a, int m) { of(w)->onMouseButton(b, a, m); });
    glfwSetCursorPosCallback(win, [](GLFWwindow* w, double x, double y) { of(w)->onCursor(x, y); });
    glfwSetKeyCallback(win, [](GLFWwindow* w, int k, int, int a, int m) { of(w)->onKey(k, a, m); });
    glfwSetDropCallback(win, [](GLFWwindow* w, int n, const char** p) { of(w)->onDrop(n, p); });
    glfwSetScrollCallback(win, [](GLFWwindow* w, double x, double y) { of(w)->onScroll(x, y); });
    // A pointer that leaves the window is over nothing.
    glfwSetCursorEnterCallback(win, [](GLFWwindow* w, int entered) {
        if (!entered && of(w)->tooltips) of(w)->tooltips->hover(nullptr, math::Vec());
    });
    // The clipboard and the dialogs use the real window from now on.
    appGet()->window->win = win;
    setGlfwClipboardAvailable(true);
    glGenTextures(1, &texture);
    for (ModuleSlot& slot : session.modules())
        if (slot.widget) scene.addChild(slot.widget);
    scene.over = new OverPanels;
    scene.over->paint = [this](NVGcontext* vg) { paintOver(vg); };
    scene.addChild(scene.over);
    scene.menus = appGet()->menuLayer;
    scene.addChild(scene.menus);
    scene.tooltips = new widget::TransparentWidget;
    scene.addChild(scene.tooltips);
    tooltips.reset(new ui::TooltipTracker(&scene, scene.tooltips));
    appGet()->removeModule = [this](app::ModuleWidget* w) { pendingRemovals.push_back(w); };
    for (const Session::PatchCable& c : session.cables())
        colourOf(c);
    return true;
}

// The panels at their real size in the row, scrolled by scrollX.
void LiveWindow::layout() {
    int w = 0, h = 0;
    glfwGetWindowSize(win, &w, &h);
    zoom = 1.f;
    scene.box.size = math::Vec(float(w) / zoom, float(h) / zoom);
    // While a menu widens the window, the row stays as it was, under the menu.
    float shownWidth = float(widthBeforeMenus > 0 ? std::min(widthBeforeMenus, w) : w) / zoom;
    float most = std::max(0.f, contentWidth() + FREE_ROOM - shownWidth);
    // A row that fits is not scrolled.
    if (contentWidth() <= shownWidth) most = 0.f;
    scrollX = std::max(0.f, std::min(scrollX, most));
    for (ModuleSlot& slot : session.modules())
        if (slot.widget) slot.widget->box.pos = math::Vec(slot.rowX - scrollX, 0.f);
    scene.over->box = math::Rect{math::Vec(), scene.box.size};
    scene.menus->box.pos = math::Vec();
    scene.menus->box.size = scene.box.size;
    scene.tooltips->box = scene.menus->box;
}

void LiveWindow::scrollBy(float pixels) {
    scrollX += pixels;
    layout();
}

math::Vec LiveWindow::scenePos(double x, double y) const {
    return math::Vec(float(x) / zoom, float(y) / zoom);
}

void LiveWindow::runFrames() {
    while (!glfwWindowShouldClose(win) && !(settings.stopRequested && settings.stopRequested())) {
        glfwWaitEventsTimeout(1.0 / 60.0);
        frame();
    }
}

void LiveWindow::frame() {
    doPending();
    layout();
    for (ModuleSlot& slot : session.modules())
        if (slot.module) slot.module->step();
    scene.step();
    widenForMenus();
    keepMenusInside();
    tooltips->step();
    if (settings.rack) settings.rack->collect();
    // A removed module is deleted once the audio thread has let go of it.
    session.freeRemovedModules(settings.rack ? settings.rack->takenSets() : UINT64_MAX);
    if (settings.everyFrame) settings.everyFrame();
    draw();
    updateTitle();
}

void LiveWindow::doPending() {
    std::vector<PendingAdd> adds;
    adds.swap(pendingAdds);
    for (const PendingAdd& add : adds)
        addModule(add.choice, add.rowX);
    std::vector<app::ModuleWidget*> removals;
    removals.swap(pendingRemovals);
    for (app::ModuleWidget* w : removals)
        removeModule(w);
}

void LiveWindow::addModule(const ModelChoice& choice, float rowX) {
    std::string error;
    ModuleSlot* slot = session.addModule(choice, error);
    if (!slot) {
        cli::printError(error);
        return;
    }
    slot->rowX =
        row::freePlace(spansBut(int(session.modules().size()) - 1), rowX, panelSizeOf(*slot).x);
    // Below the cables and the menus.
    if (slot->widget) scene.addChildBottom(slot->widget);
    publish();
}

void LiveWindow::removeModule(app::ModuleWidget* widget) {
    size_t index = 0;
    for (; index < session.modules().size(); ++index)
        if (session.modules()[index].widget == widget) break;
    if (index == session.modules().size()) return;
    // A drag of anything on the row ends with it.
    if (dragged) {
        tooltips->dragEnd();
        dragged = nullptr;
    }
    drag = Drag::NONE;
    tooltips->hover(nullptr, math::Vec());
    lastPressed = nullptr;
    scene.removeChild(widget);
    // The audio thread lets go of the module at the set published without it.
    uint64_t ticket = settings.rack ? settings.rack->publishedSets() + 1 : 0;
    session.removeModule(index, ticket);
    publish();
}

// The rack takes the session's modules and cables as one set; the device feeds the first
// module and plays the one heard, or feeds and plays the patch's Audio module, as at the start.
void LiveWindow::publish() {
    if (!settings.rack) return;
    std::vector<engine::Module*> numbered = session.numberedModules();
    engine::Module* fed = session.modules().empty() ? nullptr : session.modules().front().module;
    size_t heard = session.heardModule;
    engine::Module* heardModule =
        heard >= 1 && heard <= numbered.size() && numbered[heard - 1] ? numbered[heard - 1] : fed;
    chooseDeviceModules(numbered, fed, heardModule);
    std::string error;
    if (!settings.rack->setPatch(numbered, session.playableCables(), fed, heardModule, error))
        cli::printError(error);
}

std::vector<row::Span> LiveWindow::spansBut(int skip) const {
    std::vector<row::Span> spans;
    int i = 0;
    for (const ModuleSlot& slot : session.modules()) {
        if (i++ != skip) spans.push_back({slot.rowX, panelSizeOf(slot).x});
    }
    return spans;
}

// The slot whose panel holds pos (in the scene), the topmost one; -1 over empty space.
int LiveWindow::panelAt(math::Vec pos) const {
    int found = -1, i = 0;
    for (const ModuleSlot& slot : session.modules()) {
        if (slot.widget) {
            const math::Rect& b = slot.widget->box;
            if (pos.x >= b.pos.x && pos.x < b.pos.x + b.size.x && pos.y >= b.pos.y &&
                pos.y < b.pos.y + b.size.y)
                found = i;
        }
        ++i;
    }
    return found;
}

std::vector<row::JackSpot> LiveWindow::jackSpots() const {
    std::vector<row::JackSpot> spots;
    size_t i = 0;
    for (const ModuleSlot& slot : session.modules()) {
        if (slot.widget) {
            for (bool output : {false, true}) {
                std::vector<app::PortWidget*> ports =
                    output ? slot.widget->getOutputs() : slot.widget->getInputs();
                for (app::PortWidget* port : ports) {
                    row::JackSpot spot;
                    spot.module = i;
                    spot.output = output;
                    spot.index = port->portId;
                    spot.center =
                        slot.widget->box.pos.plus(port->box.pos).plus(port->box.size.div(2.f));
                    spot.radius = std::max(port->box.size.x, port->box.size.y) / 2.f;
                    spots.push_back(spot);
                }
            }
        }
        ++i;
    }
    return spots;
}

bool LiveWindow::jackCentre(size_t slot, bool output, int index, math::Vec& centre) const {
    if (slot >= session.modules().size()) return false;
    app::ModuleWidget* w = session.modules()[slot].widget;
    if (!w) return false;
    for (app::PortWidget* port : output ? w->getOutputs() : w->getInputs()) {
        if (port->portId != index) continue;
        centre = w->box.pos.plus(port->box.pos).plus(port->box.size.div(2.f));
        return true;
    }
    return false;
}

int LiveWindow::slotOfNumber(size_t number) const {
    int i = 0;
    for (const ModuleSlot& slot : session.modules()) {
        if (session.numberOf(slot) == number) return i;
        ++i;
    }
    return -1;
}

// The session's cable into input (from 0) of the slot's module, or -1.
int LiveWindow::cableInto(size_t slot, int input) const {
    size_t number = session.numberOf(session.modules()[slot]);
    auto& cables = const_cast<Session&>(session).cables();
    for (size_t i = 0; i < cables.size(); ++i)
        if (cables[i].cable.toModule == number && cables[i].cable.input == input + 1) return int(i);
    return -1;
}

int LiveWindow::colourOf(const Session::PatchCable& c) {
    int slot = slotOfNumber(c.cable.toModule);
    const engine::Module* to = slot >= 0 ? session.modules()[size_t(slot)].module : nullptr;
    auto key = std::make_pair(to, c.cable.input);
    auto found = cableColours.find(key);
    if (found != cableColours.end()) return found->second;
    int colour = nextColour;
    nextColour = (nextColour + 1) % int(CABLE_COLOUR_COUNT);
    cableColours[key] = colour;
    return colour;
}

// A cable between two jacks of opposite kinds, output to input; a cable into that input
// before is replaced. colour -1 takes the next one.
void LiveWindow::connect(const row::JackSpot& a, const row::JackSpot& b, int colour) {
    if (a.output == b.output) return;
    const row::JackSpot& out = a.output ? a : b;
    const row::JackSpot& in = a.output ? b : a;
    Cable cable;
    cable.fromModule = session.numberOf(session.modules()[out.module]);
    cable.output = out.index + 1;
    cable.toModule = session.numberOf(session.modules()[in.module]);
    cable.input = in.index + 1;
    int before = cableInto(in.module, in.index);
    if (before >= 0) session.cables().erase(session.cables().begin() + before);
    session.cables().push_back({cable, -1});
    auto key = std::make_pair(
        static_cast<const engine::Module*>(session.modules()[in.module].module), cable.input);
    cableColours.erase(key);
    if (colour >= 0)
        cableColours[key] = colour;
    else
        colourOf(session.cables().back());
    publish();
}

void LiveWindow::paintOver(NVGcontext* vg) {
    auto drawCable = [vg](math::Vec from, math::Vec to, NVGcolor colour) {
        std::vector<math::Vec> points = row::sagCurve(from, to, 24);
        nvgBeginPath(vg);
        nvgMoveTo(vg, points[0].x, points[0].y);
        for (size_t i = 1; i < points.size(); ++i)
            nvgLineTo(vg, points[i].x, points[i].y);
        nvgStrokeColor(vg, nvgTransRGBAf(colour, 0.85f));
        nvgStrokeWidth(vg, 4.f);
        nvgStroke(vg);
        for (math::Vec end : {from, to}) {
            nvgBeginPath(vg);
            nvgCircle(vg, end.x, end.y, 5.f);
            nvgFillColor(vg, colour);
            nvgFill(vg);
        }
    };
    for (const Session::PatchCable& c : session.cables()) {
        int from = slotOfNumber(c.cable.fromModule), to = slotOfNumber(c.cable.toModule);
        math::Vec a, b;
        if (from < 0 || to < 0 || !jackCentre(size_t(from), true, c.cable.output - 1, a) ||
            !jackCentre(size_t(to), false, c.cable.input - 1, b))
            continue;
        drawCable(a, b, CABLE_COLOURS[colourOf(c)]);
    }
    if (drag == Drag::CABLE) {
        math::Vec a;
        if (jackCentre(anchor.module, anchor.output, anchor.index, a))
            drawCable(a, looseEnd, CABLE_COLOURS[dragColour]);
    }
    // The scroll bar, while the row is wider than the window.
    float width = scene.box.size.x, content = contentWidth() + FREE_ROOM;
    if (contentWidth() > width && content > 0.f) {
        nvgBeginPath(vg);
        nvgRoundedRect(vg, scrollX / content * width, scene.box.size.y - 5.f,
                       width * width / content, 4.f, 2.f);
        nvgFillColor(vg, nvgRGBA(200, 200, 200, 140));
        nvgFill(vg);
    }
}

void LiveWindow::draw() {
    int fbWidth = 0, fbHeight = 0, width = 0, height = 0;
    glfwGetFramebufferSize(win, &fbWidth, &fbHeight);
    glfwGetWindowSize(win, &width, &height);
    float pixelRatio = width > 0 ? float(fbWidth) / float(width) : 1.f;
    glViewport(0, 0, fbWidth, fbHeight);
    glClearColor(0.13f, 0.13f, 0.14f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    cairo_surface_t* image = renderWidget(&scene, zoom * pixelRatio);
    if (image && cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(image);
        int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, fbWidth, fbHeight, 0, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, cairo_image_surface_get_stride(image) / 4);
        // Cairo's ARGB32 is premultiplied, stored as B, G, R, A bytes on little-endian machines.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     cairo_image_surface_get_data(image));
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        glColor4f(1, 1, 1, 1);
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0), glVertex2f(0, 0);
        glTexCoord2f(1, 0), glVertex2f(float(w), 0);
        glTexCoord2f(1, 1), glVertex2f(float(w), float(h));
        glTexCoord2f(0, 1), glVertex2f(0, float(h));
        glEnd();
        glDisable(GL_TEXTURE_2D);
    }
    if (image) cairo_surface_destroy(image);
    glfwSwapBuffers(win);
}

void LiveWindow::updateTitle() {
    int64_t underruns = settings.underruns ? settings.underruns() : 0;
    if (underruns == shownUnderruns) return;
    shownUnderruns = underruns;
    std::string title = "norvo";
    if (!settings.patchPath.empty())
        title += " - " + string::printable(string::filename(settings.patchPath));
    title += " - underruns " + std::to_string(underruns);
    glfwSetWindowTitle(win, title.c_str());
}

// A left press on the row itself rather than on a panel's control: a jack starts a cable (or
// takes hold of the one in a connected input), a panel's edge moves the panel, empty space
// scrolls. True when it took the press.
bool LiveWindow::pressOnRow(math::Vec pos, int button) {
    if (button != GLFW_MOUSE_BUTTON_LEFT) return false;
    std::vector<row::JackSpot> jacks = jackSpots();
    int jack = row::jackAt(jacks, pos);
    if (jack >= 0) {
        const row::JackSpot& spot = jacks[size_t(jack)];
        int held = spot.output ? -1 : cableInto(spot.module, spot.index);
        if (held >= 0) {
            // The cable comes off its input and hangs from its output until let go.
            Session::PatchCable c = session.cables()[size_t(held)];
            dragColour = colourOf(c);
            session.cables().erase(session.cables().begin() + held);
            publish();
            int from = slotOfNumber(c.cable.fromModule);
            anchor.module = size_t(std::max(from, 0));
            anchor.output = true;
            anchor.index = c.cable.output - 1;
            liftedCable = true;
        } else {
            anchor = spot;
            dragColour = nextColour;
            liftedCable = false;
        }
        looseEnd = pos;
        drag = Drag::CABLE;
        return true;
    }
    int over = panelAt(pos);
    if (over >= 0) {
        const ModuleSlot& slot = session.modules()[size_t(over)];
        if (!row::onGrabEdge(slot.widget->box, pos)) return false;
        movedSlot = over;
        grabOffset = pos.x - slot.widget->box.pos.x;
        drag = Drag::MODULE;
        return true;
    }
    drag = Drag::SCROLL;
    return true;
}

void LiveWindow::endCableDrag(math::Vec pos) {
    drag = Drag::NONE;
    std::vector<row::JackSpot> jacks = jackSpots();
    int jack = row::jackAt(jacks, pos);
    // Let go over nothing, the cable is gone (or was never made).
    if (jack < 0) return;
    const row::JackSpot& target = jacks[size_t(jack)];
    // A new cable's colour is the next one; one taken off an input keeps its own.
    connect(anchor, target, liftedCable ? dragColour : -1);
}

void LiveWindow::onMouseButton(int button, int action, int mods) {
    math::Vec pos = scenePos(cursor.x, cursor.y);
    if (action == GLFW_RELEASE) {
        if (drag != Drag::NONE && button == GLFW_MOUSE_BUTTON_LEFT) {
            if (drag == Drag::CABLE) endCableDrag(pos);
            if (drag == Drag::MODULE && movedSlot >= 0 &&
                size_t(movedSlot) < session.modules().size()) {
                ModuleSlot& slot = session.modules()[size_t(movedSlot)];
                slot.rowX = row::freePlace(spansBut(movedSlot), slot.rowX, panelSizeOf(slot).x);
                layout();
            }
            drag = Drag::NONE;
            movedSlot = -1;
            hoverAt(pos);
            return;
        }
        if (dragged && button == dragButton) {
            event::DragEnd end;
            end.button = button;
            dragged->onDragEnd(end);
            tooltips->dragEnd();
            dragged = nullptr;
            // What lies under the pointer now, the dragged widget or another.
            hoverAt(pos);
        }
        return;
    }
    if (dragged || drag != Drag::NONE) return;
    event::Button e;
    e.pos = pos;
    e.button = button;
    e.action = event::PRESS;
    e.mods = mods;
    // Open menus take the click first (an item closes its own menu); a click beside them
    // closes them all.
    size_t openMenus = scene.menus->children.size();
    if (openMenus > 0) {
        scene.menus->onButton(e);
        if (!e.isConsumed()) closeMenus(openMenus);
        return;
    }
    if (pressOnRow(pos, button)) return;
    int over = panelAt(pos);
    if (over < 0) {
        if (button == GLFW_MOUSE_BUTTON_RIGHT) openAddMenu(pos);
        return;
    }
    app::ModuleWidget* panel = session.modules()[size_t(over)].widget;
    // The panel opens its context menu on a right-click itself, and menus open at mousePos.
    e.pos = pos.minus(panel->box.pos);
    panel->onButton(e);
    if (button == GLFW_MOUSE_BUTTON_LEFT && e.isConsumed()) {
        dragged = e.consumedBy;
        dragButton = button;
        event::DragStart start;
        start.button = button;
        dragged->onDragStart(start);
        tooltips->dragStart(dragged);
        double now = glfwGetTime();
        math::Vec moved = pos.minus(lastPressPos);
        if (dragged == lastPressed && now - lastPressTime <= DOUBLE_CLICK_SECONDS &&
            std::fabs(moved.x) <= DOUBLE_CLICK_DISTANCE &&
            std::fabs(moved.y) <= DOUBLE_CLICK_DISTANCE) {
            dragged->onDoubleClick(event::DoubleClick());
            // A third press starts over.
            lastPressed = nullptr;
        } else {
            lastPressed = dragged;
            lastPressTime = now;
            lastPressPos = pos;
        }
    }
}

// The menu of empty space: one entry per model that can be added, placed at the click.
void LiveWindow::openAddMenu(math::Vec pos) {
    ui::Menu* menu = createMenu();
    auto* title = new ui::MenuLabel;
    title->text = "Add module";
    menu->addChild(title);
    for (const ModelChoice& choice : session.modelChoices()) {
        auto* item = new AddModuleItem;
        item->window = this;
        item->choice = choice;
        item->rowX = pos.x + scrollX;
        item->text =
            choice.plugin == choice.model ? choice.model : choice.plugin + ": " + choice.model;
        menu->addChild(item);
    }
}

// Closes the first count menus: those open before a click, not any that the click opened.
void LiveWindow::closeMenus(size_t count) {
    std::vector<widget::Widget*> doomed;
    for (widget::Widget* menu : scene.menus->children) {
        if (doomed.size() == count) break;
        doomed.push_back(menu);
    }
    for (widget::Widget* menu : doomed) {
        scene.menus->removeChild(menu);
        delete menu;
    }
}

// A menu opened near an edge moves in so that all of it shows.
void LiveWindow::keepMenusInside() {
    for (widget::Widget* menu : scene.menus->children) {
        math::Vec& pos = menu->box.pos;
        pos.x = std::max(0.f, std::min(pos.x, scene.box.size.x - menu->box.size.x));
        pos.y = std::max(0.f, std::min(pos.y, scene.box.size.y - menu->box.size.y));
    }
}

// A menu is as wide as its longest entry: while one is open that the window is too narrow
// for, the window widens to the right to show it whole, and takes its width back once the
// menus are closed.
void LiveWindow::widenForMenus() {
    float widest = 0.f;
    for (widget::Widget* menu : scene.menus->children)
        widest = std::max(widest, menu->box.size.x);
    int w = 0, h = 0;
    glfwGetWindowSize(win, &w, &h);
    if (widest <= 0.f) {
        if (widthBeforeMenus > 0) glfwSetWindowSize(win, widthBeforeMenus, h);
        widthBeforeMenus = 0;
        return;
    }
    int needed = int(std::ceil(widest * zoom));
    if (needed <= w) return;
    if (widthBeforeMenus == 0) widthBeforeMenus = w;
    glfwSetWindowSize(win, needed, h);
}

void LiveWindow::onCursor(double x, double y) {
    math::Vec before = cursor;
    cursor = math::Vec(float(x), float(y));
    math::Vec pos = scenePos(x, y);
    // In the coordinates of the widget tree's root, where menus are placed.
    appGet()->window->mousePos = pos;
    math::Vec delta = cursor.minus(before).div(zoom);
    switch (drag) {
    case Drag::SCROLL:
        scrollBy(-delta.x);
        return;
    case Drag::MODULE:
        if (movedSlot >= 0 && size_t(movedSlot) < session.modules().size()) {
            session.modules()[size_t(movedSlot)].rowX = std::max(0.f, pos.x + scrollX - grabOffset);
            layout();
        }
        return;
    case Drag::CABLE:
        looseEnd = pos;
        return;
    case Drag::NONE:
        break;
    }
    if (dragged) {
        event::DragMove move;
        move.button = dragButton;
        move.mouseDelta = delta;
        dragged->onDragMove(move);
        return;
    }
    hoverAt(pos);
}

void LiveWindow::hoverAt(math::Vec pos) {
    event::Hover hover;
    hover.pos = pos;
    scene.onHover(hover);
    tooltips->hover(hover.consumedBy, pos);
}

void LiveWindow::onKey(int key, int action, int mods) {
    if (action != GLFW_PRESS) return;
    // Escape closes the open menus without choosing anything.
    if (key == GLFW_KEY_ESCAPE) {
        closeMenus(scene.menus->children.size());
        return;
    }
    // Delete takes out the module under the pointer, unless something is being dragged.
    if (key == GLFW_KEY_DELETE && !(mods & GLFW_MOD_CONTROL)) {
        int over = panelAt(scenePos(cursor.x, cursor.y));
        if (over >= 0 && !dragged && drag == Drag::NONE && scene.menus->children.empty())
            pendingRemovals.push_back(session.modules()[size_t(over)].widget);
        return;
    }
    if (!(mods & GLFW_MOD_CONTROL)) return;
    if (key == GLFW_KEY_S)
        savePatch();
    else if (key == GLFW_KEY_Q)
        glfwSetWindowShouldClose(win, GLFW_TRUE);
}

// The wheel scrolls what lies under the mouse: an open menu or view first, else the panel
// under it, else the row (either wheel, or shift with the wheel).
void LiveWindow::onScroll(double x, double y) {
    event::HoverScroll scroll;
    scroll.pos = scenePos(cursor.x, cursor.y);
    scroll.scrollDelta = math::Vec(float(x), float(y)).mult(WHEEL_STEP);
    if (!scene.menus->children.empty()) {
        scene.menus->onHoverScroll(scroll);
        return;
    }
    int over = panelAt(scroll.pos);
    if (over >= 0) {
        app::ModuleWidget* panel = session.modules()[size_t(over)].widget;
        scroll.pos = scroll.pos.minus(panel->box.pos);
        panel->onHoverScroll(scroll);
        if (scroll.isConsumed()) return;
    }
    scrollBy(-float(x + y) * WHEEL_STEP);
}

void LiveWindow::onDrop(int count, const char** paths) {
    math::Vec pos = scenePos(cursor.x, cursor.y);
    int over = panelAt(pos);
    if (over < 0) return;
    app::ModuleWidget* panel = session.modules()[size_t(over)].widget;
    event::PathDrop drop;
    drop.pos = pos.minus(panel->box.pos);
    for (int i = 0; i < count; ++i)
        drop.paths.push_back(paths[i]);
    panel->onPathDrop(drop);
}

// Whether path may be written: true when nothing is there, else the user's answer, Cancel
// being the default.
bool mayReplace(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return true;
    std::string question = "A file named \"" + string::printable(string::filename(path)) +
                           "\" already exists in " + string::printable(string::directory(path)) +
                           ". Replace it?";
    return pickbox_message(PICKBOX_WARNING, PICKBOX_OK_CANCEL, question.c_str()) != 0;
}

void LiveWindow::savePatch() {
    std::string path = settings.patchPath;
    if (path.empty()) {
        const char* home = std::getenv("HOME");
        pickbox_filters* filters = pickbox_filters_parse("Norvo patch:json");
        char* chosen = pickbox_file(PICKBOX_SAVE, home, "patch.json", filters);
        pickbox_filters_free(filters);
        if (!chosen) return;
        path = chosen;
        std::free(chosen);
        // The dialogs ask nothing about an existing file: the question is the caller's.
        if (!mayReplace(path)) return;
    }
    std::string error;
    if (!host::savePatch(session, path, error)) {
        // A file refused from the dialog is not kept: the next Ctrl+S asks again.
        cli::printError(error);
        return;
    }
    std::fprintf(stderr, "norvo: saved %s\n", string::printable(path).c_str());
    if (path != settings.patchPath) {
        settings.patchPath = path;
        shownUnderruns = -1;
    }
}

} // namespace

bool runLiveWindow(Session& session, LiveWindowSettings& settings, std::string& error) {
    LiveWindow window(session, settings);
    if (!window.open(error)) return false;
    window.runFrames();
    return true;
}

} // namespace norvo::host
