// The host's drawing: NanoVG calls on Cairo, artwork sizes and the clipboard without a window.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <cairo.h>
#include <gtest/gtest.h>
#include <norvo/host/canvas.hpp>
#include <norvo/host/clipboard.hpp>
#include <norvo/ui/window.hpp>

#include "font_registry.hpp"

namespace {

// A 100 x 40 canvas at scale 1, cleared to transparent.
class CanvasTest : public ::testing::Test {
protected:
    // A new image surface starts fully transparent, so each test counts any ink it finds as its
    // own.
    void SetUp() override {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 40);
        cr = cairo_create(surface);
        vg = norvo::host::createCanvas(cr);
        font = nvgCreateFont(vg, "mono", norvo::host::defaultMonospaceFontPath().c_str());
    }
    // Released in reverse order of creation: the canvas was made on cr, and cr draws on the
    // surface.
    void TearDown() override {
        norvo::host::destroyCanvas(vg);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    // Flushing comes first because cairo may still hold drawing that has not reached the pixel
    // memory. The stride is in bytes, so the row is found on a char pointer before the cast.
    // ARGB32 keeps alpha in the top eight bits of a native-endian word, so the shift works in
    // either byte order.
    uint32_t alpha(int x, int y) {
        cairo_surface_flush(surface);
        const unsigned char* row =
            cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        return reinterpret_cast<const uint32_t*>(row)[x] >> 24;
    }
    // The leftmost and rightmost columns holding ink, or (-1, -1).
    std::pair<int, int> inkColumns() {
        int left = -1, right = -1;
        // Columns run left to right, so the first with ink fixes left and the last one leaves its
        // number in right. The break ends only the scan down one column.
        for (int x = 0; x < 100; ++x)
            for (int y = 0; y < 40; ++y)
                if (alpha(x, y) > 0) {
                    if (left < 0) left = x;
                    right = x;
                    break;
                }
        return {left, right};
    }
    void fillAll() {
        nvgBeginPath(vg);
        nvgRect(vg, 0, 0, 100, 40);
        nvgFillColor(vg, nvgRGB(255, 255, 255));
        nvgFill(vg);
    }
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    NVGcontext* vg = nullptr;
    int font = -1;
};

} // namespace

TEST_F(CanvasTest, ScissorIsInTheCurrentTransformAndRestoredWithTheState) {
    nvgSave(vg);
    nvgTranslate(vg, 20, 10);
    // After the translation this covers x 20 to 30 and y 10 to 20 of the canvas, so x = 25 is
    // inside while 15 and 35 fall on either side.
    nvgScissor(vg, 0, 0, 10, 10);
    fillAll();
    nvgRestore(vg);
    EXPECT_EQ(alpha(25, 15), 255u);
    EXPECT_EQ(alpha(15, 15), 0u);
    EXPECT_EQ(alpha(35, 15), 0u);
    // A new scissor replaces the old one; a reset removes it.
    nvgScissor(vg, 0, 0, 5, 5);
    // The two areas do not overlap: if they were intersected, nothing would be painted at x = 95.
    nvgScissor(vg, 90, 0, 10, 5);
    fillAll();
    EXPECT_EQ(alpha(2, 2), 0u);
    EXPECT_EQ(alpha(95, 2), 255u);
    nvgResetScissor(vg);
    fillAll();
    // This point lay outside every earlier scissor, so only the last fill can have reached it.
    EXPECT_EQ(alpha(50, 30), 255u);
}

TEST_F(CanvasTest, TextIsMeasuredAndAlignedAsItIsDrawn) {
    ASSERT_GE(font, 0);
    EXPECT_EQ(nvgFindFont(vg, "mono"), font);
    nvgFontFaceId(vg, font);
    nvgFontSize(vg, 12);
    nvgFillColor(vg, nvgRGB(255, 255, 255));
    float bounds[4];
    // bounds receives xmin, ymin, xmax, ymax; the return value is the horizontal advance, which
    // can differ from the ink's width.
    float advance = nvgTextBounds(vg, 10, 20, "HHHH", nullptr, bounds);
    EXPECT_GT(advance, 20.f);
    EXPECT_FLOAT_EQ(nvgText(vg, 10, 20, "HHHH", nullptr), advance);
    auto [left, right] = inkColumns();
    // A pixel of slack on each side allows for antialiased edges.
    EXPECT_GE(left, int(bounds[0]) - 1);
    EXPECT_LE(right, int(std::ceil(bounds[2])) + 1);
    EXPECT_LT(bounds[1], 20.f);

    // Centred on x = 50: the ink sits evenly either side.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    // Wipes the first text, which inkColumns would otherwise count too. OVER, cairo's default, is
    // then put back.
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    nvgTextAlign(vg, NVG_ALIGN_CENTER | NVG_ALIGN_BASELINE);
    nvgText(vg, 50, 20, "HHHH", nullptr);
    auto [cl, cr2] = inkColumns();
    EXPECT_NEAR((cl + cr2) / 2.0, 50.0, 1.5);
}

TEST_F(CanvasTest, AnUnknownFontDrawsNothing) {
    nvgFontFaceId(vg, -1);
    nvgFillColor(vg, nvgRGB(255, 255, 255));
    nvgText(vg, 10, 20, "text", nullptr);
    nvgTextBox(vg, 10, 20, 80, "text", nullptr);
    EXPECT_EQ(inkColumns().first, -1);
    EXPECT_EQ(nvgCreateFont(vg, "missing", "/nonexistent/font.ttf"), -1);
}

TEST(HostArtwork, SizesComeFromMillimetresAndRepeatedLoadsShareOneSvg) {
    std::string path = std::filesystem::temp_directory_path() / "host-canvas-test.svg";
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("<svg xmlns='http://www.w3.org/2000/svg' width='25.4mm' height='10mm' "
               "viewBox='0 0 25.4 10'><rect width='25.4' height='10' fill='red'/></svg>",
               f);
    std::fclose(f);
    norvo::window::Window window;
    auto svg = window.loadSvg(path);
    ASSERT_NE(svg->handle, nullptr);
    // 25.4 mm is one inch, which gives 75 units; 10 mm gives about 29.53.
    EXPECT_NEAR(svg->size.x, 75.f, 1e-3f);
    EXPECT_NEAR(svg->size.y, 10.f * 75.f / 25.4f, 1e-3f);
    // Compares the returned pointers, not the artwork's contents.
    EXPECT_EQ(window.loadSvg(path), svg);
    std::filesystem::remove(path);

    // A file that cannot be loaded still yields an object, with a null handle and zero width, so a
    // caller must check the handle.
    auto missing = window.loadSvg("/nonexistent/art.svg");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->handle, nullptr);
    EXPECT_FLOAT_EQ(missing->size.x, 0.f);
}

TEST(HostClipboard, WithoutAWindowTheHostKeepsTheText) {
    glfwSetClipboardString(nullptr, "first");
    EXPECT_STREQ(glfwGetClipboardString(nullptr), "first");
    // A GLFW clipboard only serves a real window.
    norvo::host::setGlfwClipboardAvailable(true);
    // The window is still null, so the flag alone must not send the text to GLFW.
    glfwSetClipboardString(nullptr, "second");
    EXPECT_STREQ(glfwGetClipboardString(nullptr), "second");
    norvo::host::setGlfwClipboardAvailable(false);
    glfwSetClipboardString(nullptr, "");
    EXPECT_EQ(glfwGetClipboardString(nullptr), nullptr);
}
