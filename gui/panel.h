// SPDX-License-Identifier: GPL-3.0-or-later
// A filled rectangle with a raised or sunken border, one or two pixels wide. Building block
// of the bevel and of the text entry field's frame.
#pragma once

#include <cstdint>

#include "gui/point.h"

class Panel : public Point {
public:
    int w;              // the panel covers x .. x+w
    int h;              // the panel covers y .. y+h
    int in;             // non-zero: raised (white top/left, dark grey bottom/right); zero: sunken
    int thick;          // zero: two-pixel border; non-zero: one-pixel border
    int shown;
    int was_shown;
    int outlined;
    int was_outlined;
    uint32_t last_click;   // BIOS ticks
    int clicks;
    int panel_color;    // fill colour, 7 after init

    virtual ~Panel() = default;

    void init(int x, int y, int w, int h, int in, int thick, int save);  // draws nothing
    void reinit(int x, int y, int w, int h, int in, int thick);          // hides a shown panel first
    virtual void show();
    void hide();                      // puts back the saved area, if any
    void setpanelcolor(int color);    // seen at the next show
    int isshown();
    int Getw();
    int Geth();
    int Getin();
    int Getthick();
    int hit();          // x..x+w-2, y..y+h-2
    int sizerhit();     // the 3x3 pixels around the bottom-right corner
    int clicked();
    int LBDCLK();
    void outline(int color, int margin);
    void move(int x, int y);
    void resize(int w, int h, int save);   // at least 5x5, kept on the screen
};

// Pieces of the widget protocol shared by the toolkit's widgets.
namespace widget {

// Click bookkeeping on a hit test made after `now` was read: 1 whenever `hit` is 1; a press
// within 9 ticks of the previous one counts up `clicks`.
int count_click(uint32_t now, int hit, uint32_t& last_click, int& clicks);

// Double click on top of count_click: 1 when the count reached 2; the count then restarts.
int double_click(uint32_t now, int hit, uint32_t& last_click, int& clicks);

// Dotted XOR rectangle with the mouse cursor hidden; the write mode is copy afterwards.
void xor_outline(int color, int left, int top, int right, int bottom);

// The saved-area transfers with the cursor hidden; each does nothing without a buffer.
void save_area(Point& p, int left, int top, int right, int bottom);
void restore_area(Point& p, int left, int top);

// A buffer for the area (left, top)-(right, bottom), replacing any the widget had.
void new_area(Point& p, int left, int top, int right, int bottom);

// The common clamp of move: no coordinate below 0, the far edges x+w and y+h on the screen.
void place_on_screen(Point& p, int x, int y, int w, int h);

// The sizer hit: the pointer on the 3x3 pixels around the corner (cx, cy).
int corner_hit(int cx, int cy);

// The common clamp of resize: the far edges on the screen, no side below `minimum`.
void fit_on_screen(const Point& p, int& w, int& h, int minimum);

// Busy-waits for the vertical retrace (VGA input status bit 3).
void wait_retrace();

// The common move: erase the outline and hide, let `place` clamp and store the new
// position, then draw the outline and the widget again where they were drawn before.
template <class W, class Place>
void relocate(W& widget, int x, int y, Place place)
{
    widget.was_outlined = widget.outlined;
    if (widget.was_outlined)
        widget.outline(15, 0);
    widget.was_shown = widget.shown;
    if (widget.was_shown)
        widget.hide();
    place(x, y);
    if (widget.was_outlined)
        widget.outline(15, 0);
    if (widget.was_shown)
        widget.show();
}

} // namespace widget
