#pragma once
// norvo run with its window on a real X server (Xvfb), for tests that drive it as a user would.
#include <string>
#include <vector>

#include "program_process.hpp"

namespace program_test {

// An Xvfb of the test's own on a display number that it chose.
struct XServer {
    int display = -1; // known once waitUntilUp has returned true
    Background server;
    std::vector<std::string> env; // "DISPLAY=:N" for the programs run on it

    explicit XServer(const TempDir& dir);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    // Test thread: waits until the server accepts clients.
    bool waitUntilUp();
    // Test thread: whether the server runs, and what it printed; for a failure's message.
    std::string why() const;
    // Test thread: runs a program (xdotool, import, ...) on this display.
    ProgramResult tool(const std::string& program, const std::vector<std::string>& args);

private:
    int numberPipe = -1; // where the server writes its display number
};

// norvo run on a patch of one Scriblet module, its window mapped and focused.
struct LiveWindow {
    TempDir dir;
    XServer x{dir};
    std::string patch = dir.file("patch.json");
    std::string window; // the window's id as xdotool prints it
    Background norvo;
    // The device that norvo plays (--audio) and its environment besides the test's; set before
    // a start.
    std::string audio = "none";
    std::vector<std::string> runEnv;

    // Test thread: starts norvo on a patch with one module whose script no engine serves.
    bool start();
    // Test thread: starts norvo on that script alone, with HOME at dir: Ctrl+S then asks
    // where to save the patch, proposing dir/patch.json.
    bool startOnScript();
    // Test thread: starts norvo on a patch with one module that runs the script text from
    // dir/name, every knob at 0.5.
    bool startOnPatchScript(const std::string& name, const std::string& text);
    // Test thread: starts norvo again on the patch file as it is now (after an earlier run
    // ended).
    bool reopen();
    // Test thread: waits until the host's log (user/log.txt) holds text; false after 20 s.
    bool waitForLog(const std::string& text);
    // Test thread: waits until a dialog of norvo's (a visible window of its class other than
    // its own) other than the one named by shown is mapped, focuses it and returns its id;
    // empty when none came within 20 s.
    std::string waitForDialog(const std::string& shown = "");
    // Test thread: waits until no dialog of norvo's is visible.
    bool waitUntilNoDialog();
    // Test thread: what norvo and the server printed; for a failure's message.
    std::string why() const;
    void xdotool(const std::vector<std::string>& args);
    // Test thread: Ctrl+Q, then norvo's exit status (-1 when it did not end within 20 s).
    int quit();
    void click(const char* how, int button, float x, float y);
    // Test thread: a drag with button 1 from one place to another, in six steps as a hand
    // moves, passing a little above the straight line.
    void drag(float fromX, float fromY, float toX, float toY);
    // Test thread: Ctrl+S, then the parameters as saved (empty when nothing was saved).
    std::vector<double> saveAndReadParams();
    // Test thread: Ctrl+S, then the module's "path" as saved (empty when nothing was saved).
    std::string saveAndReadPath();
    // Test thread: the window's picture as a PNG under dir; its path.
    std::string screenshot(const std::string& name);

private:
    bool launch(const std::string& file, const std::vector<std::string>& extraEnv);
    std::vector<std::string> dialogs();
};

} // namespace program_test
