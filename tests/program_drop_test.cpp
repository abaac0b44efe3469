// Dropping a script file onto the norvo window, through the X server's drag-and-drop protocol
// (XDND) as a file manager speaks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "program_window.hpp"

using namespace program_test;

namespace {

using Clock = std::chrono::steady_clock;

// The dragging side of XDND, a file manager in small: xdotool moves the pointer and presses
// keys but cannot drop, so the test owns a window of its own that offers one file as
// text/uri-list to the window under a point.
class XdndSource {
public:
    // Test thread: connects to the display (":N"); ok() tells whether it could.
    explicit XdndSource(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {
        if (!dpy) return;
        self = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
        for (const char* name :
             {"XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop",
              "XdndFinished", "XdndLeave", "XdndActionCopy", "text/uri-list"})
            atoms[name] = XInternAtom(dpy, name, False);
    }
    ~XdndSource() {
        if (dpy) XCloseDisplay(dpy);
    }
    XdndSource(const XdndSource&) = delete;
    XdndSource& operator=(const XdndSource&) = delete;
    bool ok() const { return dpy != nullptr; }

    // Test thread: drags uriList onto target's middle and drops it; empty when the target
    // took it, else what went wrong.
    std::string drop(Window target, const std::string& uriList) {
        if (!awareOf(target)) return "the window does not take drops (no XdndAware)";
        uris = uriList;
        XSetSelectionOwner(dpy, atom("XdndSelection"), self, CurrentTime);
        send(target, "XdndEnter", {long(self), 5L << 24, long(atom("text/uri-list")), 0, 0});
        send(target, "XdndPosition",
             {long(self), 0, middleOnRoot(target), CurrentTime, long(atom("XdndActionCopy"))});
        XClientMessageEvent status{};
        if (!awaitMessage("XdndStatus", status)) return "no XdndStatus";
        if (!(status.data.l[1] & 1)) {
            send(target, "XdndLeave", {long(self), 0, 0, 0, 0});
            return "the window refused text/uri-list";
        }
        send(target, "XdndDrop", {long(self), 0, CurrentTime, 0, 0});
        XClientMessageEvent finished{};
        if (!awaitMessage("XdndFinished", finished)) return "no XdndFinished";
        // Success is bit 0 by the protocol; GLFW sends the length of the list it read instead.
        return finished.data.l[1] != 0 ? "" : "the window reported the drop as failed";
    }

private:
    Atom atom(const char* name) const { return atoms.at(name); }

    bool awareOf(Window target) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy, target, atom("XdndAware"), 0, 1, False, XA_ATOM, &type, &format,
                           &count, &after, &data);
        bool aware = data && count == 1 && *reinterpret_cast<Atom*>(data) >= 5;
        if (data) XFree(data);
        return aware;
    }

    // The target's middle in root coordinates, packed as XdndPosition carries it.
    long middleOnRoot(Window target) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(dpy, target, &attributes);
        int x = 0, y = 0;
        Window child = None;
        XTranslateCoordinates(dpy, target, DefaultRootWindow(dpy), attributes.width / 2,
                              attributes.height / 2, &x, &y, &child);
        return (long(x) << 16) | long(y);
    }

    void send(Window target, const char* type, const std::vector<long>& data) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = atom(type);
        event.xclient.format = 32;
        for (size_t i = 0; i < data.size() && i < 5; ++i)
            event.xclient.data.l[i] = data[i];
        XSendEvent(dpy, target, False, NoEventMask, &event);
        XFlush(dpy);
    }

    // Hands the URI list to the window that asked for the selection.
    void answer(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        if (request.target == atom("text/uri-list") && request.property != None) {
            XChangeProperty(dpy, request.requestor, request.property, request.target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(uris.data()),
                            int(uris.size()));
            reply.xselection.property = request.property;
        }
        XSendEvent(dpy, request.requestor, False, NoEventMask, &reply);
        XFlush(dpy);
    }

    // Answers selection requests until the client message of type arrives or 10 s pass.
    bool awaitMessage(const char* type, XClientMessageEvent& message) {
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            while (XPending(dpy)) {
                XEvent event;
                XNextEvent(dpy, &event);
                if (event.type == SelectionRequest) answer(event.xselectionrequest);
                if (event.type == ClientMessage && event.xclient.message_type == atom(type)) {
                    message = event.xclient;
                    return true;
                }
            }
            pollfd connection{ConnectionNumber(dpy), POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            ::poll(&connection, 1, int(std::max<long>(left.count(), 0)));
        }
        return false;
    }

    Display* dpy;
    Window self = None;
    std::map<std::string, Atom> atoms;
    std::string uris;
};

// A file:// URI with every byte but the unreserved ones and '/' percent-encoded.
std::string fileUri(const std::string& path) {
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::string("/-._~").find(char(c)) != std::string::npos) {
            uri += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

// A script that lights row's light red and nothing else.
std::string lightingScript(int row) {
    return "<CsoundSynthesizer>\n<CsInstruments>\nsr = 48000\nksmps = 32\nnchnls = 1\n"
           "0dbfs = 1\ninstr 1\n  chnset 1, \"l" +
           std::to_string(row) +
           "r\"\nendin\n</CsInstruments>\n<CsScore>\ni1 0 z\n</CsScore>\n"
           "</CsoundSynthesizer>\n";
}

// The red, green and blue of one pixel of a PNG, 0 to 255; -1s when it cannot be read.
std::vector<int> pixel(XServer& x, const std::string& png, int px, int py) {
    std::string crop = "1x1+" + std::to_string(px) + "+" + std::to_string(py);
    std::string out = x.tool("convert", {png, "-crop", crop, "-depth", "8", "txt:-"}).out;
    std::vector<int> rgb{-1, -1, -1};
    size_t open = out.find('(', out.find(':'));
    if (open != std::string::npos)
        std::sscanf(out.c_str() + open + 1, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
    return rgb;
}

// The middle of row's light (1 to 6) on the panel, which fills the window at its own size.
std::pair<int, int> lightCentre(int row) {
    const float pxPerMm = 75.f / 25.4f;
    return {int((8.099f + 12.f * float(row - 1)) * pxPerMm + 0.5f), int(51.4f * pxPerMm + 0.5f)};
}

bool lightIsRed(LiveWindow& live, int row) {
    std::pair<int, int> at = lightCentre(row);
    std::vector<int> rgb = pixel(live.x, live.screenshot("lights.png"), at.first, at.second);
    return rgb[0] > 200 && rgb[1] < 100 && rgb[2] < 100;
}

} // namespace

// Each dropped script replaces the one before and runs; names with a space, a percent sign or
// letters outside ASCII reach the module as they are on disk.
TEST(ProgramDrop, DroppedScriptIsLoadedWithItsNameIntact) {
    LiveWindow live;
    ASSERT_TRUE(live.start()) << live.why();
    XdndSource source(":" + std::to_string(live.x.display));
    ASSERT_TRUE(source.ok());
    Window target = Window(std::stoul(live.window));
    const struct {
        const char* name;
        int row;
    } cases[] = {{"plain.csd", 1}, {"with space.csd", 2}, {"grüße 100%.csd", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = live.dir.write(c.name, lightingScript(c.row));
        EXPECT_FALSE(lightIsRed(live, c.row));
        ASSERT_EQ(source.drop(target, fileUri(path) + "\r\n"), "") << live.norvo.err();
        EXPECT_EQ(live.saveAndReadPath(), path);
        EXPECT_TRUE(waitFor([&] { return lightIsRed(live, c.row); }, std::chrono::seconds(10)))
            << "the dropped script runs\n"
            << live.norvo.err();
    }
    EXPECT_EQ(live.quit(), 0) << live.norvo.err();
}
