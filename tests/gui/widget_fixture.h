// SPDX-License-Identifier: GPL-3.0-or-later
// What the toolkit's widget tests share on top of the screen helpers of tests/support: whole
// screen and area snapshots, a busy background to check restores against, and keys, pointer
// moves and presses handed to the input layer as a person would make them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gui/mouse.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/input.h"
#include "tests/support/framebuffer.h"

namespace wt {

class Screen640 : public ::testing::Test {
protected:
    void SetUp() override
    {
        fb::start();
        ASSERT_EQ(display::width(), 640);
        pointer(600, 470);   // out of every widget's way unless a test moves it
    }
    void TearDown() override { fb::stop(); }

public:
    static int px(int x, int y) { return fb::at(x, y); }

    static std::vector<uint8_t> screen()
    {
        const uint8_t* p = display::pixels();
        return std::vector<uint8_t>(p, p + display::width() * display::height());
    }

    // Colour numbers of the rectangle (l, t)-(r, b), corners included, row by row.
    static std::vector<uint8_t> area(int l, int t, int r, int b)
    {
        std::vector<uint8_t> out;
        for (int y = t; y <= b; ++y)
            for (int x = l; x <= r; ++x)
                out.push_back(uint8_t(px(x, y)));
        return out;
    }

    // Every pixel a different neighbour colour, so that any misplaced restore shows.
    static void busy_background()
    {
        for (int y = 0; y < display::height(); ++y)
            for (int x = 0; x < display::width(); ++x)
                putpixel(x, y, (x * 7 + y * 3 + x / 5) % 16);
    }

    // Whether every pixel of the row y from x1 to x2 (or column x from y1 to y2) has colour c.
    static bool row_is(int y, int x1, int x2, int c)
    {
        for (int x = x1; x <= x2; ++x)
            if (px(x, y) != c)
                return false;
        return true;
    }
    static bool column_is(int x, int y1, int y2, int c)
    {
        for (int y = y1; y <= y2; ++y)
            if (px(x, y) != c)
                return false;
        return true;
    }

    static void pointer(int x, int y)
    {
        input::motion(x, y);
        the_mouse.get_status();
    }
    static void press() { input::buttons(1); }
    static void release() { input::buttons(0); }

    static void key(uint8_t ascii, uint8_t scan = 0) { input::key(ascii, scan); }
    static void ext(uint8_t scan) { input::key(0, scan); }
    static void type(const std::string& text)
    {
        for (char c : text)
            input::key(uint8_t(c), 0);
    }
};

// PC scan codes of the extended keys.
enum Scan : uint8_t { UP = 72, DOWN = 80, LEFT = 75, RIGHT = 77, HOME = 71, END = 79, DEL = 83 };

} // namespace wt
