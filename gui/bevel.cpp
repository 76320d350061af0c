// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/bevel.h"

#include "gui/general.h"
#include "gui/mouse.h"
#include "platform/graphics.h"

// Draws a two-panel frame and keeps its geometry, state and saved background in one object. init
// passes the geometry to both panels with a save argument of 0, so the background belongs to the
// bevel alone. show saves that area before the panels paint over it, and hide puts it back. Colour
// changes wait in bevel_color until show hands them to the panels.
Bevel::Bevel() : outer(new Panel), inner(new Panel) {}

Bevel::~Bevel()
{
    delete outer;
    delete inner;
}

void Bevel::init(int x_, int y_, int w_, int h_, int thick_, int save)
{
    elim();
    x = x_;
    y = y_;
    w = w_;
    h = h_;
    thick = thick_;
    outlined = 0;
    shown = 0;
    clicks = 0;
    bevel_color = 7;
    last_click = getticks();
    outer->init(x, y, w, h, 1, thick, 0);
    // The inner panel loses 4 pixels on each side: a 100x60 bevel at (10, 20) gets one of 92x52 at
    // (14, 24).
    inner->init(x + 4, y + 4, w - 8, h - 8, 0, thick, 0);
    if (save)
        widget::new_area(*this, x, y, x + w, y + h);
}

void Bevel::reinit(int x_, int y_, int w_, int h_, int thick_)
{
    if (shown)
        hide();
    // Taken before init runs elim, so a bevel that had a saved area, in memory or spilled, asks
    // for one again.
    bool saving = saved_image || spilled;
    init(x_, y_, w_, h_, thick_, saving);   // sets both panels up anew as well
}

void Bevel::show()
{
    widget::save_area(*this, x, y, x + w, y + h);
    outer->setpanelcolor(bevel_color);
    inner->setpanelcolor(bevel_color);
    outer->show();
    inner->show();
    shown = 1;
}

void Bevel::hide()
{
    if (spilled)
        read_background();
    widget::restore_area(*this, x, y);
    shown = 0;
    outer->hide();
    inner->hide();
}

void Bevel::setbevelcolor(int c) { bevel_color = c; }
int Bevel::Getw() { return w; }
int Bevel::Geth() { return h; }
int Bevel::Getthick() { return thick; }

int Bevel::hit()
{
    the_mouse.get_status();
    return x <= _MX && _MX <= x + w && y <= _MY && _MY <= y + h;
}

int Bevel::sizerhit() { return widget::corner_hit(x + w, y + h); }

int Bevel::clicked()
{
    uint32_t now = getticks();
    return widget::count_click(now, hit(), last_click, clicks);
}

int Bevel::LBDCLK()
{
    uint32_t now = getticks();
    return widget::double_click(now, hit(), last_click, clicks);
}

void Bevel::outline(int c, int margin)
{
    // Drawing the same XOR outline twice removes it, so each call flips the flag.
    widget::xor_outline(c, x - margin, y - margin, x + w + margin, y + h + margin);
    outlined = !outlined;
}

void Bevel::move(int nx, int ny)
{
    widget::relocate(*this, nx, ny, [this](int px, int py) {
        widget::place_on_screen(*this, px, py, w, h);
        outer->move(x, y);
        inner->move(x + 4, y + 4);
    });
}

void Bevel::resize(int nw, int nh, int save)
{
    // Noted first, because hide clears shown and outline flips outlined before the end of resize
    // needs them.
    was_shown = shown;
    was_outlined = outlined;
    if (shown)
        hide();
    if (outlined)
        outline(15, 0);
    elim();
    w = nw;
    h = nh;
    widget::fit_on_screen(*this, w, h, 10);
    outer->resize(w, h, 0);
    inner->resize(w - 8, h - 8, 0);
    // The heap of this system always has room for an image block of 16-bit size.
    if (save)
        widget::new_area(*this, x, y, x + w, y + h);
    if (was_outlined)
        outline(15, 0);
    if (was_shown)
        show();
}
