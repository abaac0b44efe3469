#include "live_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <norvo/app.hpp>
#include <norvo/host/canvas.hpp>
#include <norvo/host/clipboard.hpp>
#include <norvo/logger.hpp>
#include <norvo/pickbox.h>
#include <norvo/string.hpp>
#include <norvo/tooltip.hpp>
#include <norvo/ui.hpp>

#include "cli.hpp"
#include "patch.hpp"

namespace norvo::host {
namespace {

// Panel pixels that one notch of the mouse wheel scrolls: about three lines of text.
const float WHEEL_STEP = 36.f;

// The window's contents: the panel, the menu layer over it and the tooltip over both, in panel
// pixels.
struct Scene : widget::Widget {
    widget::Widget* panel = nullptr;
    widget::Widget* menus = nullptr;
    // Owned by the scene, as its last child.
    widget::Widget* tooltips = nullptr;
    ~Scene() override {
        // Both belong to others: the panel to the session, the menu layer to the host.
        removeChild(panel);
        removeChild(menus);
    }
};

class LiveWindow {
public:
    LiveWindow(Session& s, LiveWindowSettings& w) : session(s), settings(w) {}
    ~LiveWindow();
    bool open(std::string& error);
    void runFrames();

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

    Session& session;
    LiveWindowSettings& settings;
    GLFWwindow* win = nullptr;
    Scene scene;
    app::ModuleWidget* panel = nullptr;
    math::Vec panelSize;
    float zoom = 1.f;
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
};

// Two left presses on one widget within this many seconds and pixels make a double-click.
const double DOUBLE_CLICK_SECONDS = 0.4;
const float DOUBLE_CLICK_DISTANCE = 4.f;

LiveWindow::~LiveWindow() {
    tooltips.reset();
    if (win) {
        if (appGet()->window->win == win) appGet()->window->win = nullptr;
        setGlfwClipboardAvailable(false);
        glfwDestroyWindow(win);
        // GLFW stays initialised until the process ends: terminating it unloads the GL driver
        // with blocks the driver never frees, which leak checkers then report as lost.
    }
}

bool LiveWindow::open(std::string& error) {
    panel = session.modules().front().widget;
    panelSize = panel->box.size;
    if (panelSize.x <= 0 || panelSize.y <= 0) panelSize = math::Vec(225.f, 380.f);
    if (!glfwInit()) {
        const char* reason = nullptr;
        glfwGetError(&reason);
        error = "cannot open a window (" + std::string(reason ? reason : "no display?") +
                "); norvo run --no-window plays without one";
        return false;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    win = glfwCreateWindow(int(std::lround(panelSize.x)), int(std::lround(panelSize.y)), "norvo",
                           nullptr, nullptr);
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
    scene.panel = panel;
    scene.menus = appGet()->menuLayer;
    scene.addChild(panel);
    scene.addChild(scene.menus);
    scene.tooltips = new widget::TransparentWidget;
    scene.addChild(scene.tooltips);
    tooltips.reset(new ui::TooltipTracker(&scene, scene.tooltips));
    return true;
}

// The panel keeps its shape: it fills the window's width or height, centred.
void LiveWindow::layout() {
    int w = 0, h = 0;
    glfwGetWindowSize(win, &w, &h);
    // While a menu widens the window, the panel stays where it was, under the menu.
    int panelWidth = widthBeforeMenus > 0 ? std::min(widthBeforeMenus, w) : w;
    zoom = std::max(0.05f, std::min(float(panelWidth) / panelSize.x, float(h) / panelSize.y));
    scene.box.size = math::Vec(float(w) / zoom, float(h) / zoom);
    panel->box.pos = math::Vec((float(panelWidth) / zoom - panelSize.x) / 2.f,
                               (scene.box.size.y - panelSize.y) / 2.f);
    scene.menus->box.pos = math::Vec();
    scene.menus->box.size = scene.box.size;
    scene.tooltips->box = scene.menus->box;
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
    layout();
    for (ModuleSlot& slot : session.modules()) {
        if (slot.module) slot.module->step();
        if (slot.widget && slot.widget != panel) slot.widget->step();
    }
    scene.step();
    widenForMenus();
    keepMenusInside();
    tooltips->step();
    if (settings.everyFrame) settings.everyFrame();
    draw();
    updateTitle();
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

void LiveWindow::onMouseButton(int button, int action, int mods) {
    math::Vec pos = scenePos(cursor.x, cursor.y);
    if (action == GLFW_RELEASE) {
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
    if (dragged) return;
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
    // In the coordinates of the widget tree's root, where menus are placed.
    appGet()->window->mousePos = scenePos(x, y);
    if (dragged) {
        event::DragMove move;
        move.button = dragButton;
        move.mouseDelta = cursor.minus(before).div(zoom);
        dragged->onDragMove(move);
        return;
    }
    hoverAt(scenePos(x, y));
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
    if (!(mods & GLFW_MOD_CONTROL)) return;
    if (key == GLFW_KEY_S)
        savePatch();
    else if (key == GLFW_KEY_Q)
        glfwSetWindowShouldClose(win, GLFW_TRUE);
}

// The wheel scrolls what lies under the mouse: an open menu or view first, else the panel.
void LiveWindow::onScroll(double x, double y) {
    event::HoverScroll scroll;
    scroll.pos = scenePos(cursor.x, cursor.y);
    scroll.scrollDelta = math::Vec(float(x), float(y)).mult(WHEEL_STEP);
    if (!scene.menus->children.empty()) {
        scene.menus->onHoverScroll(scroll);
        return;
    }
    scroll.pos = scroll.pos.minus(panel->box.pos);
    panel->onHoverScroll(scroll);
}

void LiveWindow::onDrop(int count, const char** paths) {
    event::PathDrop drop;
    drop.pos = scenePos(cursor.x, cursor.y).minus(panel->box.pos);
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
