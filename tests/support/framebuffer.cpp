#include "tests/support/framebuffer.h"

#include "gui/mouse.h"
#include "gui/screen.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/input.h"
#include "platform/options.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

namespace fb {
namespace {

std::string hex(int c) { return std::string(1, "0123456789ABCDEF"[c & 15]); }

} // namespace

bool read_png(const std::string& path, int& w, int& h, std::vector<uint8_t>& rgb) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    w = int(png_get_image_width(png, info));
    h = int(png_get_image_height(png, info));
    rgb.assign(size_t(w) * h * 3, 0);
    std::vector<png_bytep> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        rows[size_t(y)] = &rgb[size_t(y) * w * 3];
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

void start(const char* mode) {
    options::set({"--display=headless"});
    input::reset();
    ::Screen s;
    const std::string m = mode;
    if (m == "350")
        s.VGA_350_16();
    else if (m == "200")
        s.VGA_200_16();
    else if (m == "256")
        s.VGA_200_256();
    else
        s.VGA_480_16();
}

void stop() {
    closegraph();
    input::reset();
}

int at(int x, int y) {
    if (!display::is_open() || x < 0 || y < 0 || x >= display::width() || y >= display::height())
        return 255;
    return display::pixels()[size_t(y) * display::width() + x];
}

std::string row(int y, int x0, int x1) {
    std::string s;
    for (int x = x0; x <= x1; ++x)
        s += hex(at(x, y));
    return s;
}

std::string column(int x, int y0, int y1) {
    std::string s;
    for (int y = y0; y <= y1; ++y)
        s += hex(at(x, y));
    return s;
}

int count(int colour, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            n += at(x, y) == colour;
    return n;
}

::testing::AssertionResult all(int colour, int x0, int y0, int x1, int y1) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (at(x, y) != colour)
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << at(x, y) << ", not " << colour;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult matches_golden(const std::string& relative) {
    if (!display::is_open())
        return ::testing::AssertionFailure() << "graphics is off";
    const std::string path = std::string(ZULAN_SOURCE_DIR) + "/" + relative;
    std::string stem = path;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".png") == 0)
        stem.resize(stem.size() - 4);
    const std::string actual = stem + "-ACTUAL.png";
    int w = 0, h = 0;
    std::vector<uint8_t> golden;
    if (!read_png(path, w, h, golden)) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (!display::write_png(path.c_str()))
            return ::testing::AssertionFailure() << "cannot write the missing golden " << path;
        return ::testing::AssertionFailure()
               << "golden " << path << " was missing; written now: look at it, then commit it";
    }
    const int sw = display::width(), sh = display::height();
    if (w != sw || h != sh) {
        display::write_png(actual.c_str());
        return ::testing::AssertionFailure() << "golden " << path << " is " << w << "x" << h
                                             << ", the screen " << sw << "x" << sh
                                             << "; actual in " << actual;
    }
    long differ = 0;
    int fx = -1, fy = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t p[3];
            display::palette_rgb(display::pixels()[size_t(y) * w + x], p);
            if (std::memcmp(p, &golden[(size_t(y) * w + x) * 3], 3) != 0) {
                if (differ++ == 0)
                    fx = x, fy = y;
            }
        }
    if (differ == 0) {
        std::remove(actual.c_str());
        return ::testing::AssertionSuccess();
    }
    display::write_png(actual.c_str());
    return ::testing::AssertionFailure() << differ << " pixels differ from " << path
                                         << ", first at (" << fx << ", " << fy
                                         << "); actual in " << actual;
}

} // namespace fb
