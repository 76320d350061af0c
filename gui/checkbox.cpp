// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/checkbox.h"

#include <cstdio>

#include "gui/general.h"
#include "gui/gprint.h"
#include "gui/mouse.h"
#include "gui/panel.h"
#include "platform/graphics.h"

// The control's width is measured in the 8x8 font at size 1, whatever size is in force;
// the caller's text style is left as it was.
static int control_width(const char* label)
{
    textsettingstype style;
    gettextsettings(&style);
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    // The label starts at x + 15, so 25 leaves ten pixels after it: "Mode" is 32 wide, which gives
    // a width of 57 and text up to about x + 47.
    int width = textwidth(label) + 25;
    settextstyle(style.font, style.direction, style.charsize);
    return width;
}

// Shared by init and reinit. bgd is not touched, so reinit keeps the colour given to setbgd. The
// label is cut before it is measured, so the width fits the text that is drawn.
static void set_up(Gcheckbox& c, int x, int y, const char* label)
{
    c.x = x;
    c.y = y;
    std::snprintf(c.label, sizeof c.label, "%s", label ? label : "");
    c.checked = 0;
    c.outlined = 0;
    c.shown = 0;
    c.last_click = getticks();
    c.clicks = 0;
    c.width = control_width(c.label);
}

void Gcheckbox::init(int x_, int y_, const char* label_, int save)
{
    elim();
    set_up(*this, x_, y_, label_);
    bgd = 7;
    if (save)
        widget::new_area(*this, x, y, x + width, y + 10);
}

void Gcheckbox::reinit(int x_, int y_, const char* label_)
{
    set_up(*this, x_, y_, label_);
    if (saved_image || spilled)
        widget::new_area(*this, x, y, x + width, y + 10);
}

// Saves the area and paints the background bar; the cursor is left hidden.
static void begin_show(Gcheckbox& c)
{
    // Must come before the bar, or the control's own background would be saved instead of what
    // lies under it.
    widget::save_area(c, c.x, c.y, c.x + c.width, c.y + 10);
    setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
    setfillstyle(SOLID_FILL, c.bgd);
    the_mouse.hide();
    bar(c.x, c.y, c.x + c.width, c.y + 10);
}

static void draw_label(Gcheckbox& c)
{
    settextjustify(LEFT_TEXT, TOP_TEXT);
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    setcolor(0);
    gprintxy(c.x + 15, c.y + 2, "%s", c.label);
}

void Gcheckbox::show()
{
    begin_show(*this);
    // One path round the box: black along the top and left, then white along the bottom and right.
    // Each lineto starts where the last one ended, so the order matters.
    moveto(x + 10, y);
    setcolor(0);
    lineto(x, y);
    lineto(x, y + 10);
    setcolor(15);
    lineto(x + 10, y + 10);
    lineto(x + 10, y);
    setfillstyle(SOLID_FILL, 7);
    bar(x + 1, y + 1, x + 9, y + 9);
    // checked survives hide, so the cross comes back here.
    if (checked)
        check();
    draw_label(*this);
    the_mouse.show();
    shown = 1;
}

void Gcheckbox::hide()
{
    if (spilled)
        read_background();
    widget::restore_area(*this, x, y);
    shown = 0;
}

// Paints at once without looking at shown, so it is meant for a box that is on the screen.
void Gcheckbox::check()
{
    setcolor(0);
    // Three pixels thick, the cross reaches from about 2 to 8, inside the 1 to 9 that uncheck
    // fills.
    setlinestyle(SOLID_LINE, 0, THICK_WIDTH);
    moveto(x + 3, y + 3);
    the_mouse.hide();
    lineto(x + 7, y + 7);
    moveto(x + 7, y + 3);
    lineto(x + 3, y + 7);
    the_mouse.show();
    checked = 1;
}

void Gcheckbox::uncheck()
{
    setfillstyle(SOLID_FILL, 7);
    the_mouse.hide();
    bar(x + 1, y + 1, x + 9, y + 9);
    the_mouse.show();
    checked = 0;
}

int Gcheckbox::is_checked() { return checked; }
void Gcheckbox::setbgd(int c) { bgd = c; }
char* Gcheckbox::Gettext() { return label; }

int Gcheckbox::hit()
{
    the_mouse.get_status();
    return x <= _MX && _MX <= x + width && y <= _MY && _MY <= y + 10;
}

int Gcheckbox::clicked()
{
    uint32_t now = getticks();
    return widget::count_click(now, hit(), last_click, clicks);
}

int Gcheckbox::LBDCLK()
{
    uint32_t now = getticks();
    return widget::double_click(now, hit(), last_click, clicks);
}

void Gcheckbox::outline(int c, int margin)
{
    widget::xor_outline(c, x - margin, y - margin, x + width + margin, y + 10 + margin);
    outlined = !outlined;
}

// Drawing again goes through Gcheckbox::show, also for a radio button.
void Gcheckbox::move(int nx, int ny)
{
    widget::relocate(*this, nx, ny, [this](int px, int py) {
        x = px < 2 ? 2 : px;
        y = py < 2 ? 2 : py;
        // With getmaxx() at 639 and a width of 57, a wish for x = 600 ends at 582. The right and
        // bottom limits come last, so they win over the minimum of 2.
        if (x + width > getmaxx())
            x = getmaxx() - width;
        if (y + 12 > getmaxy())
            y = getmaxy() - 12;
    });
}

void Gradio::show()
{
    begin_show(*this);
    setcolor(0);
    // Angles run anticlockwise from the right: this half is the upper left, the white one the
    // lower right, which makes the ring look sunken.
    arc(x + 5, y + 5, 45, 225, 5);
    setcolor(15);
    arc(x + 5, y + 5, 225, 45, 5);
    draw_label(*this);
    the_mouse.show();
    shown = 1;
}

// The dot: fill colour inside a rim of the given colour.
static void draw_dot(Gradio& r, int fill, int rim)
{
    the_mouse.hide();
    setfillstyle(SOLID_FILL, fill);
    setcolor(rim);
    setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
    fillellipse(r.x + 5, r.y + 5, 3, 3);
    the_mouse.show();
}

// Not virtual: a call through a Gcheckbox pointer or reference would draw the cross instead of the
// dot.
void Gradio::check()
{
    draw_dot(*this, 8, 0);
    checked = 1;
}

void Gradio::uncheck()
{
    // Filled with bgd because begin_show painted the inside of the ring in that colour, whereas
    // the square box is always filled with 7.
    draw_dot(*this, bgd, 7);
    checked = 0;
}
