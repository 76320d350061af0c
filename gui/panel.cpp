// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/panel.h"

#include "gui/general.h"
#include "gui/mouse.h"
#include "platform/graphics.h"
#include "platform/runtime.h"

namespace widget {

// Ticks compare as signed 32-bit numbers, as the click bookkeeping was designed.
static bool older(uint32_t stamp, uint32_t now)
{
    // Nine ticks still count as recent: with stamp 100, now = 109 gives false and now = 110 gives
    // true.
    return static_cast<int32_t>(stamp + 9) < static_cast<int32_t>(now);
}

// The result only repeats hit; callers learn about presses from clicks. Off the widget nothing
// changes, so the count and its time stamp survive until the pointer comes back.
int count_click(uint32_t now, int hit, uint32_t& last_click, int& clicks)
{
    if (!hit)
        return 0;
    if (the_mouse.LBP()) {
        // With last_click 100 and clicks 1, a press at 105 makes clicks 2, while one at 120 starts
        // over at 1.
        clicks = older(last_click, now) ? 1 : clicks + 1;
        last_click = getticks();
    }
    // A press has just renewed last_click, so this is for a pointer resting here unpressed: more
    // than 9 ticks after the last stamp the count is dropped.
    if (older(last_click, now)) {
        last_click = now;
        clicks = 0;
    }
    return 1;
}

int double_click(uint32_t now, int hit, uint32_t& last_click, int& clicks)
{
    if (count_click(now, hit, last_click, clicks) && clicks >= 2) {
        // Restarted so that a third quick press counts as 1 instead of giving a second double
        // click.
        clicks = 0;
        return 1;
    }
    return 0;
}

void xor_outline(int color, int left, int top, int right, int bottom)
{
    the_mouse.hide();
    setwritemode(XOR_PUT);
    setlinestyle(DOTTED_LINE, 0, NORM_WIDTH);
    setcolor(color);
    rectangle(left, top, right, bottom);
    the_mouse.show();
    setwritemode(COPY_PUT);
}

void save_area(Point& p, int left, int top, int right, int bottom)
{
    if (!p.saved_image)
        return;
    the_mouse.hide();
    getimage(left, top, right, bottom, p.saved_image);
    the_mouse.show();
}

void restore_area(Point& p, int left, int top)
{
    if (!p.saved_image)
        return;
    the_mouse.hide();
    putimage(left, top, p.saved_image, COPY_PUT);
    the_mouse.show();
}

void new_area(Point& p, int left, int top, int right, int bottom)
{
    // elim goes first because reading a spilled image back relies on the old image_size. The low
    // 16 bits taken below are also the length that write_background and read_background use.
    p.elim();
    p.image_size = imagesize(left, top, right, bottom);
    p.saved_image = new unsigned char[p.image_size & 0xFFFF];
}

void place_on_screen(Point& p, int x, int y, int w, int h)
{
    p.x = x < 0 ? 0 : x;
    p.y = y < 0 ? 0 : y;
    // On a 640-pixel screen getmaxx() is 639: a width of 100 at x = 600 would end at 700, so x
    // becomes 539.
    if (p.x + w > getmaxx())
        p.x = getmaxx() - w;
    if (p.y + h > getmaxy())
        p.y = getmaxy() - h;
}

int corner_hit(int cx, int cy)
{
    the_mouse.get_status();
    return cx - 2 < _MX && _MX < cx + 2 && cy - 2 < _MY && _MY < cy + 2;
}

void fit_on_screen(const Point& p, int& w, int& h, int minimum)
{
    if (p.x + w > getmaxx())
        w = getmaxx() - p.x;
    // The minimum is applied after the edge and wins over it: with getmaxx() 639, x 637 and w 50,
    // w is cut to 2 and then raised to 5.
    if (w < minimum)
        w = minimum;
    if (p.y + h > getmaxy())
        h = getmaxy() - p.y;
    if (h < minimum)
        h = minimum;
}

void wait_retrace()
{
    // Returns at once when the retrace is already under way.
    while (!(vga_input_status() & 8))
        pass_pause();
}

} // namespace widget

void Panel::init(int x_, int y_, int w_, int h_, int in_, int thick_, int save)
{
    elim();
    x = x_;
    y = y_;
    w = w_;
    h = h_;
    in = in_;
    thick = thick_;
    shown = 0;
    outlined = 0;
    clicks = 0;
    panel_color = 7;
    last_click = getticks();
    if (save)
        widget::new_area(*this, x, y, x + w, y + h);
}

void Panel::reinit(int x_, int y_, int w_, int h_, int in_, int thick_)
{
    if (shown)
        hide();
    // Read before init, whose elim frees the buffer; a spilled image counts as saving too. The
    // hide above likewise needs the old position.
    bool saving = saved_image || spilled;
    init(x_, y_, w_, h_, in_, thick_, saving);
}

void Panel::show()
{
    // The copy comes before any painting, or hide would put back the panel itself.
    widget::save_area(*this, x, y, x + w, y + h);
    the_mouse.hide();
    setwritemode(COPY_PUT);
    setfillstyle(SOLID_FILL, panel_color);
    widget::wait_retrace();
    bar(x, y, x + w, y + h);
    setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
    int a = in ? 15 : 8;
    int b = in ? 8 : 15;
    if (thick) {
        setcolor(a);
        moveto(x + w, y);
        lineto(x, y);
        lineto(x, y + h);
        // The second colour is drawn last and so owns the two shared corners, bottom left and top
        // right.
        setcolor(b);
        moveto(x, y + h);
        lineto(x + w, y + h);
        lineto(x + w, y);
    } else {
        setcolor(a);
        moveto(x, y);
        lineto(x + w, y);
        lineto(x + w - 1, y + 1);
        lineto(x + 1, y + 1);
        lineto(x + 1, y + h - 1);
        lineto(x, y + h);
        lineto(x, y);
        setcolor(b);
        moveto(x + w, y + h);
        lineto(x, y + h);
        lineto(x + 1, y + h - 1);
        lineto(x + w - 1, y + h - 1);
        lineto(x + w - 1, y + 1);
        lineto(x + w, y);
        lineto(x + w, y + h);
    }
    shown = 1;
    the_mouse.show();
}

void Panel::hide()
{
    // restore_area does nothing without a buffer, so a spilled image is fetched first. The buffer
    // stays allocated for the next show.
    if (spilled)
        read_background();
    widget::restore_area(*this, x, y);
    shown = 0;
}

void Panel::setpanelcolor(int c) { panel_color = c; }
int Panel::isshown() { return shown; }
int Panel::Getw() { return w; }
int Panel::Geth() { return h; }
int Panel::Getin() { return in; }
int Panel::Getthick() { return thick; }

int Panel::hit()
{
    the_mouse.get_status();
    return x <= _MX && _MX <= x + w - 2 && y <= _MY && _MY <= y + h - 2;
}

// With x = 10 and w = 100 the corner takes columns 109 to 111 while hit ends at 108, so the two
// never overlap.
int Panel::sizerhit() { return widget::corner_hit(x + w, y + h); }

int Panel::clicked()
{
    uint32_t now = getticks();
    return widget::count_click(now, hit(), last_click, clicks);
}

int Panel::LBDCLK()
{
    uint32_t now = getticks();
    return widget::double_click(now, hit(), last_click, clicks);
}

// XOR drawing makes this a toggle: a second call erases the outline only with the same colour,
// margin and geometry, which is why move calls it before the position changes.
void Panel::outline(int c, int margin)
{
    widget::xor_outline(c, x - margin, y - margin, x + w + margin, y + h + margin);
    outlined = !outlined;
}

void Panel::move(int nx, int ny)
{
    widget::relocate(*this, nx, ny, [this](int px, int py) { widget::place_on_screen(*this, px, py, w, h); });
}

void Panel::resize(int nw, int nh, int save)
{
    // Noted first because hide and outline change the flags.
    was_shown = shown;
    was_outlined = outlined;
    if (shown)
        hide();
    if (outlined)
        outline(15, 0);
    elim();
    w = nw;
    h = nh;
    widget::fit_on_screen(*this, w, h, 5);
    image_size = imagesize(x, y, x + w, y + h);
    // The heap of this system always has room for an image block of 16-bit size.
    if (save)
        widget::new_area(*this, x, y, x + w, y + h);
    if (was_outlined)
        outline(15, 0);
    if (was_shown)
        show();
}
