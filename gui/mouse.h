// SPDX-License-Identifier: GPL-3.0-or-later
// The mouse-driver wrapper. One global instance, `the_mouse`, with every field 0 at load.
#pragma once

#include <cstdint>

extern int _MX, _MY;   // pointer position last read by get_status

void MouseHandler();   // called by the driver on every left press: double-click timing

class Mcursor {
public:
    int shown;
    int shape;
    int pos_x, pos_y;
    uint16_t regs[4];        // AX, BX, CX, DX
    int buttons;             // bit 0 left, bit 1 right
    int disarmed;
    int last_x, last_y;
    int delta_y, delta_x;
    unsigned event_mask;
    int handler_installed;
    uint32_t press_time;
    uint32_t prev_press_time;
    int double_click;

    ~Mcursor();

    void mouse_interrupt();
    int init();
    void arm();
    void unarm();
    void show();
    void hide();
    void get_status();
    int LBP();
    int RBP();
    int mousex();
    int mx();
    int mousey();
    int my();
    void set();
    int moved();
    int moved_x();
    int moved_y();
    void position(int x, int y);
    void set_hor_bounds(int min, int max);
    void set_ver_bounds(int min, int max);
    void conditional_off(int x1, int y1, int x2, int y2);
    void changeto(int n);
    int getcurrent();
    void InstallHandler(unsigned mask, void (*handler)());
    void ClearHandler();
    int LBDCLK();
};

extern Mcursor the_mouse;
