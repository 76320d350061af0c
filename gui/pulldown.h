// SPDX-License-Identifier: GPL-3.0-or-later
// A vertical menu of up to 20 options in a black frame with a drop shadow: free-standing at
// a point, or under a title of the menu bar. It saves the screen it covers while shown.
#pragma once

#include "gui/option.h"
#include "gui/point.h"

class pulldown : public Point {
public:
    // x, y (from Point): top-left corner of the frame. saved_image holds the screen under
    // the menu while it is shown: (x, y)-(x+width+3, y+height+3).
    int fg = 0, bg = 0;           // colours of options drawn plain
    int hfg = 0, hbg = 0;         // colours of the highlighted option
    int shown = 0;
    int width = 0;                // inner width: widest text + 10; 0 until measured
    int height = 0;               // inner height: 12 per ordinary option, 6 per divider
    int count = 0;                // options before the first empty text, at most 20
    int part_of_menubar = 0;
    char hotkeys[20] = {};        // upper-case hot key of option i in entry i; 0 free
    option options[20];

    // Results of trackmenu besides an option's value.
    static constexpr int CANCELLED = 127;
    static constexpr int LEFT = 75;
    static constexpr int RIGHT = 77;
    static constexpr int ON_BAR = 254;

    void init(int fg, int bg, int hfg, int hbg, int x, int y);
    // Options are set in index order 0, 1, 2, ...
    void set_option(int index, const char* text, int r_value);
    void display();               // draws the menu unless it is shown already
    void hide();                  // puts back the screen under it and frees the copy
    int is_shown();
    void position(int x, int y);  // free-standing menu at a point, kept on screen
    void determine_width_height();
    void adjust_option_widths();
    void adjust_pos_to_menubar(int x);
    int is_part_of_menubar();
    // Modal selection: an option's value, 127 cancelled, 75/77 Left/Right and 254 a press
    // on the bar row (the last three only under a menu bar).
    int trackmenu();
};
