// SPDX-License-Identifier: GPL-3.0-or-later
// One item of a menu: a line of a pull-down or a title of the menu bar. It draws itself
// plain or highlighted, flat or three-dimensional, and answers questions about itself; the
// menus own the tracking logic.
#pragma once

#include <cstdint>

#include "gui/point.h"

class option : public Point {
public:
    // x, y (from Point): top-left corner. An ordinary option covers rows y to y+12, a
    // divider rows y to y+6; columns x to x+width.
    int r_value = 0;          // handed back when the option is chosen
    int item = 0;             // 1 ordinary, 0 divider
    char text[30] = {};       // without the first '&'; at most 29 characters
    int width = 0;            // pixels
    int highlighted = 0;      // 1 after last drawn highlighted (init sets 1)
    int self_colour = 0;      // 1: own colours below override the menu's
    int sc_fg = 0, sc_bg = 0;
    int sc_hfg = 0, sc_hbg = 0;
    int disabled = 0;
    int dis_fg = 0, dis_bg = 0;   // flat-look colours while disabled
    int divider = 0;
    int has_hotkey = 0;       // 1 when the text carried a '&'
    int hotkey_pos = 0;       // index in text of the hot-key letter
    uint32_t last_click = 0;  // BIOS ticks of the last press counted by clicked()
    int clicks = 0;
    int three_d = 0;          // set by the menu bar's make_3d

    // Sets up the option; does not draw. A text longer than 29 characters is cut.
    void init(int x, int y, const char* text, int r_value);
    void self_color(int fg, int bg, int hfg, int hbg);
    // fg, bg: the caller's colours for this state; highlight 0 plain, 1 highlighted.
    void display(int fg, int bg, int highlight);
    void show_deactivated();      // XOR dotted edges; a second call removes them
    void set_highlight_attrib(int h);
    int is_highlighted();
    char* get_text();
    int is_enabled();
    int is_selectable();          // enabled and not a divider
    int get_r_value();
    void set_width(int w);
    int is_divider();
    void unable(int fg, int bg);
    void reenable();
    void adjust_pos_to_pulldown(int x, int y);   // moves without drawing
    int hit();
    int clicked();                // after a counted press, waits for the release
    int LBDCLK();
    void clear();                 // every field 0 and the text empty (an unused slot)
};
