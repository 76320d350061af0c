// What the menu tests share: the program's Remote menu and menu bar, a busy background to
// check restores against, and input handed to the input layer step by step.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gui/menubar.h"
#include "gui/mouse.h"
#include "gui/pulldown.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/input.h"
#include "tests/support/framebuffer.h"

namespace menus {

// The Remote menu as the main module sets it up.
inline void make_remote(pulldown& pd)
{
    pd.init(BLACK, WHITE, YELLOW, BLUE, 0, 0);
    pd.set_option(0, "&Pre-set", 22);
    pd.set_option(1, "&Program", 23);
    pd.set_option(2, "-", 0);
    pd.set_option(3, "Setting", 24);
    pd.set_option(4, "-", 0);
    pd.set_option(5, "DOS Shell", 25);
    pd.set_option(6, "-", 0);
    pd.set_option(7, "E&xit", 4);
    pd.options[7].self_color(BLACK, WHITE, YELLOW, RED);
}

inline void make_bar(menubar& mb, pulldown& pd)
{
    mb.init(BLACK, WHITE, YELLOW, BLUE);
    mb.set_title(0, "&Remote", &pd);
    mb.make_3d();
}

// Rows of the Remote menu's options under the bar, and a point inside each.
constexpr int REMOTE_ROWS[8] = {14, 26, 38, 44, 56, 62, 74, 80};
inline int remote_row_mid(int i) { return REMOTE_ROWS[i] + (i == 2 || i == 4 || i == 6 ? 3 : 6); }

class MenuScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        fb::start();
        ASSERT_EQ(display::width(), 640);
        pointer(600, 470);   // out of every menu's way unless a test moves it
        busy_background();
    }
    void TearDown() override { fb::stop(); }

    static std::vector<uint8_t> screen()
    {
        const uint8_t* p = display::pixels();
        return std::vector<uint8_t>(p, p + display::width() * display::height());
    }

    // Every pixel a different neighbour colour, so that any misplaced restore shows.
    static void busy_background()
    {
        for (int y = 0; y < display::height(); ++y)
            for (int x = 0; x < display::width(); ++x)
                putpixel(x, y, (x * 7 + y * 3 + x / 5) % 16);
    }

    // The pointer moves there at once (the program reads it).
    static void pointer(int x, int y)
    {
        input::motion(x, y);
        the_mouse.get_status();
    }

    // Queued for the program: the pointer moves, and the left button goes down or up. Every
    // button report waits until the program has read the mouse once, so `hold(n)` keeps the
    // present state for the next n reads: a person's hand, in reads instead of time.
    int mask = 0;
    void move(int x, int y) { input::motion(x, y); }
    void press() { mask = 1; input::buttons(mask); }
    void release() { mask = 0; input::buttons(mask); }
    void hold(int reads = 200)
    {
        for (int i = 0; i < reads; ++i)
            input::buttons(mask);
    }
    // Press at the first point, go through the others holding the button, release at the last.
    void drag(std::initializer_list<std::pair<int, int>> path)
    {
        bool first = true;
        for (auto [x, y] : path) {
            move(x, y);
            if (first)
                press();
            first = false;
            hold();
        }
        release();
    }
    void click(int x, int y) { drag({{x, y}}); }

    static void key(uint8_t ascii) { input::key(ascii, 0); }
    static void ext(uint8_t scan) { input::key(0, scan); }
    // Alt held, a letter typed with it (its scan code), Alt let go.
    static void alt_key(uint8_t scan)
    {
        input::modifiers(0x08);
        input::key(0, scan);
        input::modifiers(0);
    }
};

// PC scan codes.
enum Scan : uint8_t { UP = 72, DOWN = 80, LEFT = 75, RIGHT = 77, SCAN_R = 0x13, SCAN_Q = 0x10 };

}  // namespace menus
