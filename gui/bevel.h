// SPDX-License-Identifier: GPL-3.0-or-later
// The frame of every dialog, message box and of the status window: a raised panel with a
// sunken panel four pixels inside it, both in one fill colour.
#pragma once

#include <cstdint>

#include "gui/panel.h"

class Bevel : public Point {
public:
    int w;              // the bevel covers x .. x+w
    int h;              // the bevel covers y .. y+h
    int thick;          // border of both panels: zero two-pixel, non-zero one-pixel
    Panel* outer;       // owned: the raised outer panel
    Panel* inner;       // owned: the sunken inner panel
    int outlined;
    int was_outlined;
    int shown;
    int was_shown;
    uint32_t last_click;   // BIOS ticks
    int clicks;
    int bevel_color;    // fill colour of both panels, 7 after init

    Bevel();            // creates both panels; draws nothing
    virtual ~Bevel();   // frees both panels; draws nothing
    Bevel(const Bevel&) = delete;
    Bevel& operator=(const Bevel&) = delete;

    void init(int x, int y, int w, int h, int thick, int save);   // draws nothing
    void reinit(int x, int y, int w, int h, int thick);           // hides a shown bevel first
    virtual void show();
    void hide();                      // puts back the saved area, if any
    void setbevelcolor(int color);    // seen at the next show
    int Getw();
    int Geth();
    int Getthick();
    int hit();          // x..x+w, y..y+h
    int sizerhit();
    int clicked();
    int LBDCLK();
    void outline(int color, int margin);
    void move(int x, int y);
    void resize(int w, int h, int save);   // at least 10x10, kept on the screen
};
