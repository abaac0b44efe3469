// The clipboard of a real GLFW window, on an X server of the test's own (Xvfb).
#include <string>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <norvo/host/clipboard.hpp>

#include "program_window.hpp"

TEST(HostClipboardWindow, ARealWindowUsesGlfwsClipboard) {
    program_test::TempDir dir;
    program_test::XServer x(dir);
    ASSERT_TRUE(x.waitUntilUp()) << x.why();
    ::setenv("DISPLAY", (":" + std::to_string(x.display)).c_str(), 1);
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
