// The clipboard of a real GLFW window, on an X server of the test's own (Xvfb).
#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <norvo/host/clipboard.hpp>

extern char** environ;

namespace {

// Starts Xvfb on a free display number and waits for its socket; stops it at the end.
class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int number = 91; number < 120 && pid <= 0; ++number) {
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            if (std::filesystem::exists(socket)) continue;
            std::string display = ":" + std::to_string(number);
            std::vector<std::string> args = {"Xvfb",       display,     "-screen", "0",
                                             "640x480x24", "-nolisten", "tcp"};
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) {
                pid = 0;
                return;
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (std::filesystem::exists(socket)) name = display;
        }
    }
    ~VirtualDisplay() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string name;

private:
    pid_t pid = 0;
};

} // namespace

TEST(HostClipboardWindow, ARealWindowUsesGlfwsClipboard) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", display.name.c_str(), 1);
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(100, 100, "clipboard", nullptr, nullptr);
    ASSERT_NE(window, nullptr);

    glfwSetClipboardString(nullptr, "kept by the host");
    norvo::host::setGlfwClipboardAvailable(true);
    glfwSetClipboardString(window, "on the X clipboard");
    const char* text = glfwGetClipboardString(window);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "on the X clipboard");
    // The host's own clipboard was left alone: the text went to GLFW.
    norvo::host::setGlfwClipboardAvailable(false);
    EXPECT_STREQ(glfwGetClipboardString(window), "kept by the host");

    glfwDestroyWindow(window);
    glfwTerminate();
}
