// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/framebuffer.h"
#include "tests/support/golden.h"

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

#include <unistd.h>

namespace fb {
namespace {

// Puts the display into a headless video mode and reads it back pixel by pixel; the row, column,
// count, rectangle and golden checks build on that. start() has to come before the readers,
// because at() gives 255 while no display is open. The hex strings keep only the low four bits of
// a colour, so 255 shows as F, just as colour 15 does. The PNG reader works on files alone and
// also decodes both pictures of a golden comparison.
std::string hex(int c) { return std::string(1, "0123456789ABCDEF"[c & 15]); }

} // namespace

bool read_png(const std::string& path, int& w, int& h, std::vector<uint8_t>& rgb) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng comes back to this point when a later call fails, for instance on a file that is not
    // a PNG, so setup and decoding errors share one cleanup.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // These settings bring palette, grey, 16-bit and alpha images to 3 bytes a pixel, which the
    // buffer size below relies on; png_read_update_info has to follow them to put them into
    // effect.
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

// ::Screen is the program's class, not the fixture fb::Screen. The object is local, but the
// graphics it switches on stay open until stop().
void start(const char* mode) {
    options::set({"--display=headless"});
    input::reset();
    ::Screen s;
    // A name other than 350, 200 or 256 selects VGA_480_16.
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

// Both ends count, so x0 = 10 and x1 = 13 give four digits; x1 below x0 gives an empty string.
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
    // The screen as a PNG of its own (tests running side by side never share one), compared
    // as a snapshot file is.
    std::string picture = (std::filesystem::temp_directory_path() / "zulan-screen-XXXXXX.png").string();
    // The 4 is the length of ".png", the part after the X characters that mkstemps must leave
    // alone.
    const int fd = mkstemps(picture.data(), 4);
    if (fd < 0)
        return ::testing::AssertionFailure() << "cannot make a file for the screen in " << picture;
    close(fd);
    ::testing::AssertionResult r = display::write_png(picture.c_str())
                                       ? test_support::matches_golden_file(picture, relative)
                                       : ::testing::AssertionFailure() << "cannot write the screen to " << picture;
    // Removing it here loses nothing: the comparison has already copied the picture if it was
    // needed.
    std::remove(picture.c_str());
    return r;
}

} // namespace fb
