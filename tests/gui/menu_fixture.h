// SPDX-License-Identifier: GPL-3.0-or-later
// What the menu tests share: the program's Remote menu and menu bar, a busy background to
// check restores against, and input handed to the input layer step by step.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "gui/menubar.h"
#include "gui/mouse.h"
#include "gui/pulldown.h"
#include "platform/display.h"
#include "platform/graphics.h"
#include "platform/input.h"
#include "tests/gui/widget_fixture.h"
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

// The widget tests' screen (snapshots, busy background, pointer) with the menus' input steps.
class MenuScreen : public wt::Screen640 {
protected:
    void SetUp() override
    {
        wt::Screen640::SetUp();
        busy_background();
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
    void drag(const std::vector<std::pair<int, int>>& path)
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

    // Alt held, a letter typed with it (its scan code), Alt let go.
    static void alt_key(uint8_t scan)
    {
        input::modifiers(0x08);
        input::key(0, scan);
        input::modifiers(0);
    }
};

// PC scan codes of the letters used with Alt.
enum Letter : uint8_t { SCAN_R = 0x13, SCAN_Q = 0x10 };
using wt::UP;
using wt::DOWN;
using wt::LEFT;
using wt::RIGHT;

}  // namespace menus
