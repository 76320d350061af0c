// SPDX-License-Identifier: GPL-3.0-or-later
// The strip along the top of the screen, rows 0 to 13, with up to ten titles, each with a
// pull-down. The main loop polls triggered() and then lets the user choose with trackbar().
#pragma once

#include "gui/option.h"
#include "gui/point.h"
#include "gui/pulldown.h"

class menubar : public Point {
public:
    option* titles[10];           // owned: made by the constructor, freed by the destructor
    pulldown* menus[10];          // the caller's; never freed here
    int fg = 0, bg = 0;           // plain titles (and the bar in the flat look)
    int hfg = 0, hbg = 0;         // the highlighted title
    int count = 0;                // titles set
    char hotkeys[10] = {};        // upper-case hot key of each title that has one; 0 free
    int selected = 0;             // title named by the last Alt+letter; 0 after use
    int three_d = 0;

    // Results of trackbar besides an option's value (option values are below 70).
    static constexpr int KEY_CANCELLED = 255;
    static constexpr int MOUSE_CANCELLED = 127;
    static constexpr int NO_TITLE = 0;

    menubar();
    ~menubar();
    menubar(const menubar&) = delete;
    menubar& operator=(const menubar&) = delete;

    void init(int fg, int bg, int hfg, int hbg);
    // Titles are set in index order; index < 10.
    void set_title(int index, const char* text, pulldown* menu);
    void make_3d();               // the bar, its titles and all their options in 3-D
    void display();
    int kb_triggered();           // Alt + a title's hot key (sets selected)
    int mouse_triggered();        // left button alone down on a title
    int triggered();              // either; empties the keyboard buffer when 1
    int hit();                    // pointer on any title
    int trackbar();               // modal; chosen value, 255, 127 or 0
};
