// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/button.h"

#include <cstdio>
#include <cstring>

#include "gui/general.h"
#include "gui/mouse.h"
#include "gui/panel.h"
#include "platform/graphics.h"
#include "platform/runtime.h"

Button::Button() : picture(nullptr) {}

Button::~Button() { freepicture(); }

// The caption is kept, as much as fits; a null caption is an empty one.
static void copy_caption(char (&dest)[40], const char* src)
{
    std::snprintf(dest, sizeof dest, "%s", src ? src : "");
}

// What init and reinit share: position, flags, caption and size.
static void set_up(Button& b, int x, int y, const char* text, int format)
{
    b.x = x;
    b.y = y;
    b.format = format;
    b.outlined = 0;
    b.shown = 0;
    b.clicks = 0;
    b.last_click = getticks();
    copy_caption(b.text, text);
    if (format) {
        b.w = 24;
        b.h = getmaxx() >= 639 ? 24 : 20;
    } else {
        b.w = textwidth(b.text) + 10;
        b.h = textheight("H") + 12;
    }
}

void Button::init(int x_, int y_, const char* text_, int format_, int save)
{
    settextjustify(CENTER_TEXT, CENTER_TEXT);
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    elim();
    set_up(*this, x_, y_, text_, format_);
    if (save)
        widget::new_area(*this, x, y, x + w, y + h);
    if (format && text_)
        getpic(text);
}

// The text style is left as it is: the caption is measured in the style in force.
void Button::reinit(int x_, int y_, const char* text_, int format_)
{
    freepicture();
    settextjustify(CENTER_TEXT, CENTER_TEXT);
    bool saving = saved_image || spilled;
    elim();
    set_up(*this, x_, y_, text_, format_);
    if (saving)
        widget::new_area(*this, x, y, x + w, y + h);
    if (format && text_)
        getpic(text);
}

void Button::resize(int nw, int nh, int save)
{
    elim();
    w = nw;
    h = nh;
    if (save)
        widget::new_area(*this, x, y, x + w, y + h);
}

// The caption or the picture, `shift` pixels right and down of its normal place.
static void draw_content(Button& b, int shift)
{
    if (!b.format) {
        settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
        settextjustify(CENTER_TEXT, CENTER_TEXT);
        setcolor(0);
        outtextxy(b.x + b.w - b.w / 2 + shift, b.y + b.h - b.h / 2 + shift, b.text);
    } else if (b.picture) {
        putimage(b.x + 2 + shift, b.y + 2 + shift, b.picture, COPY_PUT);
    }
}

void Button::show()
{
    widget::save_area(*this, x, y, x + w, y + h);
    setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
    setwritemode(COPY_PUT);
    setfillstyle(SOLID_FILL, 7);
    the_mouse.hide();
    bar(x + 1, y + 1, x + w - 2, y + h - 2);
    draw_content(*this, 0);
    setcolor(0);
    rectangle(x, y, x + w - 1, y + h - 1);
    setcolor(15);
    line(x + 1, y + h - 3, x + 1, y + 2);
    line(x + 1, y + 1, x + w - 3, y + 1);
    setcolor(8);
    line(x + w - 2, y + 2, x + w - 2, y + h - 2);
    line(x + w - 2, y + h - 2, x + 2, y + h - 2);
    the_mouse.show();
    shown = 1;
}

void Button::press()
{
    setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
    setwritemode(COPY_PUT);
    setfillstyle(SOLID_FILL, 7);
    the_mouse.hide();
    bar(x + 2, y + 2, x + w - 2, y + h - 2);
    draw_content(*this, 1);
    setcolor(8);
    line(x + 1, y + 1, x + w - 2, y + 1);
    line(x + 1, y + 1, x + 1, y + h - 2);
    setcolor(0);
    line(x + 1, y + h - 1, x + w - 1, y + h - 1);
    line(x + w - 1, y + 1, x + w - 1, y + h - 1);
    the_mouse.show();
}

void Button::hide()
{
    if (spilled)
        read_background();
    if (saved_image) {
        widget::restore_area(*this, x, y);
        outlined = 0;
    }
    shown = 0;
}

// A picture file holds one image block of a 20x20 area. A file that is missing, shorter than
// the block or whose header names another size gives no picture: a block of another size
// would make putimage read past the buffer.
void Button::getpic(const char* name)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s.btn", name ? name : "");
    unsigned size = imagesize(0, 0, 19, 19);
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        freepicture();
        return;
    }
    if (!picture)
        picture = new unsigned char[size];
    size_t got = std::fread(picture, 1, size, file);
    std::fclose(file);
    bool block_20x20 = got >= 4 && picture[0] == 19 && picture[1] == 0 && picture[2] == 19 &&
                       picture[3] == 0;
    if (got != size || !block_20x20)
        freepicture();
}

void Button::freepicture()
{
    delete[] picture;
    picture = nullptr;
}

int Button::hit()
{
    the_mouse.get_status();
    return x <= _MX && _MX <= x + w - 1 && y <= _MY && _MY <= y + h - 1;
}

int Button::pressed()
{
    if (!the_mouse.LBP())
        return 0;
    int inside = x <= _MX && _MX <= x + w - 2 && y <= _MY && _MY <= y + h - 2;
    while (the_mouse.LBP())
        pass_pause();
    return inside;
}

int Button::clicked()
{
    uint32_t now = getticks();
    return widget::count_click(now, hit(), last_click, clicks);
}

int Button::LBDCLK()
{
    uint32_t now = getticks();
    return widget::double_click(now, hit(), last_click, clicks);
}

void Button::outline(int c, int margin)
{
    widget::xor_outline(c, x - margin, y - margin, x + w + margin - 1, y + h + margin - 1);
    outlined = !outlined;
}

void Button::move(int nx, int ny)
{
    widget::relocate(*this, nx, ny, [this](int px, int py) { widget::place_on_screen(*this, px, py, w, h); });
}

int Button::Getw() { return w; }
int Button::Geth() { return h; }
int Button::Getformat() { return format; }
char* Button::Getcontents() { return text; }
