// SPDX-License-Identifier: GPL-3.0-or-later
// A sunken square with a label that shows a thick cross when checked, and its round variant
// that shows a dark dot. Neither changes state by itself: the dialog checks and unchecks.
// The control covers (x, y)-(x+width, y+10).
#pragma once

#include <cstdint>

#include "gui/point.h"

class Gcheckbox : public Point {
public:
    int checked;
    char label[40];     // at most 39 characters are kept
    int width;          // textwidth(label) + 25 at size 1
    int shown;
    int was_shown;
    int outlined;
    int was_outlined;
    uint32_t last_click;   // BIOS ticks
    int clicks;
    int bgd;            // background colour, 7 unless setbgd

    void init(int x, int y, const char* label, int save);   // unchecked; draws nothing
    void reinit(int x, int y, const char* label);           // unchecked; the screen is not touched
    void show();        // repaints the cross when checked
    void hide();        // puts back the saved area, if any
    void check();       // leaves the line thickness at 3
    void uncheck();
    int is_checked();
    void setbgd(int color);
    char* Gettext();
    int hit();          // edges included, label included
    int clicked();
    int LBDCLK();
    void outline(int color, int margin);
    void move(int x, int y);   // kept on the screen
};

class Gradio : public Gcheckbox {
public:
    void show();        // never draws the dot: check() after showing
    void check();
    void uncheck();
};
