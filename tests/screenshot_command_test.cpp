// norvo screenshot, run as the user runs it.
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

// Runs norvo with the arguments and returns its exit status, -1 when it could not start.
int runNorvo(std::vector<std::string> args) {
    args.insert(args.begin(), NORVO_PROGRAM);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, NORVO_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class ScreenshotCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/screenshot-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        ::setenv("NORVO_USER_DIR", (folder + "/user").c_str(), 1);
        script = folder + "/notes.txt";
        std::FILE* f = std::fopen(script.c_str(), "w");
        std::fputs("not a script any engine runs\n", f);
        std::fclose(f);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder, script;
};

} // namespace

TEST_F(ScreenshotCommandTest, WritesThePanelAtTheScale) {
    std::string image = folder + "/panel.png";
    // No engine runs the notes: the panel is drawn all the same, and the status says so.
    ASSERT_EQ(runNorvo({"screenshot", script, "-o", image, "--frames", "64", "--scale", "1.5"}), 1);
    cairo_surface_t* png = cairo_image_surface_create_from_png(image.c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 338);
    EXPECT_EQ(cairo_image_surface_get_height(png), 570);
    cairo_surface_destroy(png);
}

TEST_F(ScreenshotCommandTest, RefusesBadArgumentsAsUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"screenshot", script},
        {"screenshot", "-o", folder + "/x.png"},
        {"screenshot", folder + "/missing.csd", "-o", folder + "/x.png"},
        {"screenshot", script, "-o", folder + "/x.png", "--scale", "0"},
        {"screenshot", script, "-o", folder + "/x.png", "--frames", "-3"},
    };
    for (const auto& args : cases)
        EXPECT_EQ(runNorvo(args), 2) << args.back();
    EXPECT_FALSE(std::filesystem::exists(folder + "/x.png"));
    // A folder that cannot be written fails the run, not the arguments.
    EXPECT_EQ(runNorvo({"screenshot", script, "-o", folder + "/no/such/dir/x.png"}), 1);
}
