// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/gtext.h"

#include <cstdio>
#include <cstring>

#include "gui/general.h"
#include "gui/mouse.h"
#include "gui/panel.h"

// Steps shared by init and reinit: size, position, text, metrics, colours, flags.
static void set_up(Gtext& t, int x, int y, const char* text, int fgd, int bgd, int size)
{
    t.size = size;
    // The style must be set before the text is measured, because textwidth and textheight use the
    // current one: "abc" at size 2 is 48 wide and 16 high.
    settextstyle(DEFAULT_FONT, HORIZ_DIR, size);
    t.x = x;
    t.y = y;
    // Null gives an empty label of width 0, and longer text is cut to fit the array.
    std::snprintf(t.text, sizeof t.text, "%s", text ? text : "");
    t.strlength = static_cast<int>(std::strlen(t.text));
    t.w = textwidth(t.text);
    t.h = textheight("H");
    t.fgd = fgd;
    t.bgd = bgd;
    t.shown = 0;
    t.outlined = 0;
    t.last_click = getticks();
    t.clicks = 0;
}

void Gtext::init(int x_, int y_, const char* text_, int fgd_, int bgd_, int size_, int save)
{
    elim();
    set_up(*this, x_, y_, text_, fgd_, bgd_, size_);
    if (save)
        widget::new_area(*this, x, y, x + w, y + h);
}

void Gtext::reinit(int x_, int y_, const char* text_, int fgd_, int bgd_, int size_)
{
    // Hiding comes first because the saved background has to go back at the old x and y, which
    // set_up overwrites.
    if (shown)
        hide();
    set_up(*this, x_, y_, text_, fgd_, bgd_, size_);
    if (saved_image || spilled)
        widget::new_area(*this, x, y, x + w, y + h);
}

void Gtext::show()
{
    gettextsettings(&saved_style);
    the_mouse.hide();
    // The background is captured at show time, just before the bar covers it, so hide() brings
    // back what was there then and not at init.
    if (saved_image)
        getimage(x, y, x + w, y + h, saved_image);
    setfillstyle(SOLID_FILL, bgd);
    bar(x, y, x + w, y + h);
    setcolor(fgd);
    settextstyle(DEFAULT_FONT, HORIZ_DIR, size);
    settextjustify(LEFT_TEXT, TOP_TEXT);
    outtextxy(x, y, text);
    the_mouse.show();
    shown = 1;
    // Font, direction and size return to the caller's values; the drawing colour and fill style
    // stay as set here.
    settextstyle(saved_style.font, saved_style.direction, saved_style.charsize);
}

void Gtext::hide()
{
    widget::restore_area(*this, x, y);
    shown = 0;
}

int Gtext::is_shown() { return shown; }
char* Gtext::Gettext() { return text; }
int Gtext::Getlength() { return w; }
int Gtext::Getstrlength() { return strlength; }
int Gtext::Getsize() { return size; }
int Gtext::Getfgd() { return fgd; }
int Gtext::Getbgd() { return bgd; }

void Gtext::outline(int c, int margin)
{
    widget::xor_outline(c, x - margin, y - margin, x + w + margin, y + h + margin);
    // The flag flips because an XOR drawing made twice cancels itself; the second call needs the
    // same colour and margin as the first.
    outlined = !outlined;
}

int Gtext::hit()
{
    the_mouse.get_status();
    return x <= _MX && _MX <= x + w && y <= _MY && _MY <= y + h;
}

// clicked() and LBDCLK() work on the same last_click and clicks.
int Gtext::clicked()
{
    uint32_t now = getticks();
    return widget::count_click(now, hit(), last_click, clicks);
}

int Gtext::LBDCLK()
{
    uint32_t now = getticks();
    return widget::double_click(now, hit(), last_click, clicks);
}

void Gtext::move(int nx, int ny)
{
    widget::relocate(*this, nx, ny,
                     [this](int px, int py) { widget::place_on_screen(*this, px, py, w, h); });
}
