// SPDX-License-Identifier: GPL-3.0-or-later
// The window backend on a real X server (one of the test's own): the window opens, shows the
// blue desktop, and a click and a key sent by xdotool reach the mouse driver and the keyboard.
#include "gui/mouse.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/runtime.h"

#include "tests/support/time_limit.h"
#include "tests/support/window_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// SDL's video start-up leaves a D-Bus buffer that the system library never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

// The root window as xwd writes it: 32-bit pixels; counts those of colour r, g, b.
long count_root_pixels(uint8_t r, uint8_t g, uint8_t b) {
    FILE* p = popen("xwd -root -silent", "r");
    if (!p)
        return -1;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        data.insert(data.end(), buf, buf + n);
    pclose(p);
    auto card = [&](size_t i) {
        const size_t o = i * 4;
        return o + 4 <= data.size() ? uint32_t(data[o]) << 24 | uint32_t(data[o + 1]) << 16 |
                                          uint32_t(data[o + 2]) << 8 | data[o + 3]
                                    : 0u;
    };
    const uint32_t header = card(0), width = card(4), height = card(5), byte_order = card(7);
    const uint32_t bpp = card(11), line = card(12), ncolors = card(19);
    const uint32_t cell = bpp / 8;
    if (cell != 3 && cell != 4) {
        std::fprintf(stderr, "xwd gave %zu bytes, %u bits a pixel\n", data.size(), bpp);
        return -2;
    }
    const size_t start = header + size_t(ncolors) * 12;
    long hits = 0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const size_t o = start + size_t(y) * line + size_t(x) * cell;
            if (o + 4 > data.size())
                return hits;
            uint32_t v = byte_order == 0
                ? uint32_t(data[o]) | uint32_t(data[o + 1]) << 8 | uint32_t(data[o + 2]) << 16
                : cell == 4 ? uint32_t(data[o + 1]) << 16 | uint32_t(data[o + 2]) << 8 | data[o + 3]
                            : uint32_t(data[o]) << 16 | uint32_t(data[o + 1]) << 8 | data[o + 2];
            const bool hit = ((v >> 16) & 0xFF) == r && ((v >> 8) & 0xFF) == g && (v & 0xFF) == b;
            hits += hit;

        }
    return hits;
}

class Window : public test_support::WindowTest {};

TEST_F(Window, OpensShowsTheDesktopAndTakesAClickAndAKey) {
    EXPECT_STREQ(display::backend(), "window");
    screen.fill(1);
    // The server maps the window in its own time; the exposure makes the layer present again.
    const auto shown = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < shown)
        pass_pause();
    EXPECT_GE(count_root_pixels(0, 0, 170), 640L * 480L);

    ASSERT_NE(the_mouse.init(), 0);
    the_mouse.arm();
    ASSERT_TRUE(x().xdotool("search --sync --name '^ZULAN$' windowfocus "
                            "mousemove --window %1 100 50 click 1 key a"));
    bool pressed = false;
    int key = -1, px = -1, py = -1;
    const auto end = std::chrono::steady_clock::now() + test_support::limit(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < end && (!pressed || key < 0)) {
        if (the_mouse.LBP() && !pressed) {
            pressed = true;
            px = _MX;
            py = _MY;
        }
        if (kbhit())
            key = getch();
        pass_pause();
    }
    EXPECT_TRUE(pressed);
    EXPECT_EQ(px, 100);
    EXPECT_EQ(py, 50);
    EXPECT_EQ(key, 'a');
    closegraph();
    EXPECT_FALSE(display::is_open());
}

} // namespace
