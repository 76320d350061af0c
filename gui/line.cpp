// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/line.h"

#include "gui/mouse.h"
#include "platform/graphics.h"

// Keeps the two ends, colour and thickness of a segment and draws it solid or as a dotted XOR
// copy. The methods that change an end touch only the stored coordinates, so an outline on the
// screen has to be erased by a second outline() before they are called.
void Line::init(int x1, int y1, int x2_, int y2_, int color_, int style_)
{
    x = x1;
    y = y1;
    x2 = x2_;
    y2 = y2_;
    color = color_;
    style = style_;
}

void Line::show()
{
    setwritemode(COPY_PUT);
    setcolor(color);
    setlinestyle(SOLID_LINE, 0, style);
    the_mouse.hide();
    line(x, y, x2, y2);
    the_mouse.show();
}

void Line::outline()
{
    setcolor(color);
    setlinestyle(DOTTED_LINE, 0, style);
    setwritemode(XOR_PUT);
    the_mouse.hide();
    line(x, y, x2, y2);
    the_mouse.show();
    // Copy mode is put back, or later drawing would be XORed with the screen.
    setwritemode(COPY_PUT);
}

int Line::Getx2() { return x2; }
int Line::Gety2() { return y2; }
int Line::Getstyle() { return style; }

// The strict bounds accept 97 to 103 for a px of 100.
static int near_point(int px, int py)
{
    the_mouse.get_status();
    return px - 4 < _MX && _MX < px + 4 && py - 4 < _MY && _MY < py + 4;
}

int Line::starthit() { return near_point(x, y); }
int Line::endhit() { return near_point(x2, y2); }

void Line::new_start(int nx, int ny)
{
    x = nx;
    y = ny;
}

void Line::new_end(int nx, int ny)
{
    x2 = nx;
    y2 = ny;
}

void Line::end_to_start()
{
    x = x2;
    y = y2;
}

void Line::start_to_end()
{
    x2 = x;
    y2 = y;
}

void Line::swap_ends()
{
    int tx = x, ty = y;
    x = x2;
    y = y2;
    x2 = tx;
    y2 = ty;
}
