// SPDX-License-Identifier: GPL-3.0-or-later
// A one-line label in the 8x8 font at a magnification, on an opaque background bar covering
// (x, y)-(x+w, y+h).
#pragma once

#include <cstdint>

#include "platform/graphics.h"
#include "gui/point.h"

class Gtext : public Point {
public:
    textsettingstype saved_style;   // the text settings in force when show began
    int w;              // pixel width of the text at this size
    int h;              // pixel height: 8 x size
    int strlength;      // characters
    int fgd;            // text colour
    int bgd;            // background bar colour
    int size;           // magnification of the 8x8 font
    char text[41];      // at most 40 characters are kept
    int shown;
    int was_shown;
    int outlined;
    int was_outlined;
    uint32_t last_click;   // BIOS ticks
    int clicks;

    // Leaves the text style at the 8x8 font, horizontal, this size. Draws nothing.
    void init(int x, int y, const char* text, int fgd, int bgd, int size, int save);
    void reinit(int x, int y, const char* text, int fgd, int bgd, int size);  // hides a shown label first
    void show();        // leaves justification left/top, restores font, direction and size
    void hide();        // puts back the saved area, if any
    int is_shown();
    char* Gettext();
    int Getlength();    // pixels
    int Getstrlength(); // characters
    int Getsize();
    int Getfgd();
    int Getbgd();
    void outline(int color, int margin);
    int hit();          // inclusive on all four edges
    int clicked();
    int LBDCLK();
    void move(int x, int y);
};
