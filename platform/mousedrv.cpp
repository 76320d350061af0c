// SPDX-License-Identifier: GPL-3.0-or-later
// The mouse driver stand-in. Like the Microsoft driver it keeps its own show/hide counter
// (visible at 0, hidden below), ranges, a graphics cursor with AND/XOR masks and hot spot,
// a conditional-off rectangle and one event handler. The display draws the cursor over the
// frame at presenting time, so the framebuffer (and getimage) never holds it; the driver
// knows the screen only from what the display tells it.
#include "platform/mousedrv.h"

#include "platform/options.h"

#include <algorithm>
#include <cstring>

namespace mousedrv {
namespace {

// The driver's default cursor: an arrow pointing up and left, hot spot at its tip.
const uint16_t default_masks[32] = {
    0x3FFF, 0x1FFF, 0x0FFF, 0x07FF, 0x03FF, 0x01FF, 0x00FF, 0x007F,
    0x003F, 0x001F, 0x01FF, 0x10FF, 0x30FF, 0xF87F, 0xF87F, 0xFC3F,
    0x0000, 0x4000, 0x6000, 0x7000, 0x7800, 0x7C00, 0x7E00, 0x7F00,
    0x7F80, 0x7C00, 0x6C00, 0x4600, 0x0600, 0x0300, 0x0300, 0x0000,
};

struct State {
    int counter = -1;               // visible when 0
    int x = 0, y = 0;               // driver coordinates
    int buttons = 0;
    int min_x = 0, max_x = 639, min_y = 0, max_y = 479;
    uint16_t masks[32];
    int hot_x = 0, hot_y = 0;
    bool cond = false;              // conditional-off rectangle armed
    int cx1 = 0, cy1 = 0, cx2 = 0, cy2 = 0;
    unsigned mask = 0;
    void (*handler)() = nullptr;
    bool enabled = true;
    State() { std::memcpy(masks, default_masks, sizeof masks); }
};

State d;

// The screen, from the display; 0 x 0 while graphics is off.
int screen_w = 0, screen_h = 0;
bool no_display = false;
unsigned long changes = 0;

bool screen_open() { return screen_w > 0; }
void touch() { ++changes; }

// Driver x per screen pixel: 2 in the 320-wide mode, whose driver range stays 0-639.
int x_scale() { return screen_open() && screen_w == 320 ? 2 : 1; }

void clamp() {
    d.x = std::clamp(d.x, d.min_x, std::max(d.min_x, d.max_x));
    d.y = std::clamp(d.y, d.min_y, std::max(d.min_y, d.max_y));
}

void redraw() {
    if (d.counter == 0)
        touch();
}

// The conditional-off rectangle hides the cursor once it is inside, until the next show.
void check_conditional() {
    if (!d.cond || d.counter != 0)
        return;
    const int sx = d.x / x_scale();
    if (sx >= d.cx1 && sx <= d.cx2 && d.y >= d.cy1 && d.y <= d.cy2) {
        d.cond = false;
        --d.counter;
        touch();
    }
}

void (*follower)(int x, int y) = nullptr;

void follow() {
    if (follower && screen_open())
        follower(d.x / x_scale(), d.y);
}

void call_handler(unsigned event) {
    if (d.handler && (d.mask & event))
        d.handler();
}

void reset() {
    const int w = screen_open() ? screen_w * x_scale() : 640;
    const int h = screen_open() ? screen_h : 480;
    const bool present = d.enabled;
    d = State{};
    d.enabled = present;
    d.max_x = w - 1;
    d.max_y = h - 1;
    d.x = w / 2;
    d.y = h / 2;
    touch();
    follow();
}

} // namespace

void set_pointer_follower(void (*f)(int x, int y)) { follower = f; }

void set_screen(int width, int height, bool failed) {
    screen_w = width;
    screen_h = height;
    no_display = failed;
}

unsigned long cursor_changes() { return changes; }

bool cursor(Cursor& out) {
    if (d.counter != 0 || !d.enabled || !screen_open())
        return false;
    out = Cursor{d.x / x_scale(), d.y, d.hot_x, d.hot_y, d.masks};
    return true;
}

void motion(int x, int y) {
    d.x = x * x_scale();
    d.y = y;
    clamp();
    redraw();
    check_conditional();
    call_handler(0x01);
}

void buttons(int mask) {
    const int was = d.buttons;
    d.buttons = mask & 7;
    const int down = d.buttons & ~was, up = was & ~d.buttons;
    if (down & 1) call_handler(0x02);
    if (up & 1) call_handler(0x04);
    if (down & 2) call_handler(0x08);
    if (up & 2) call_handler(0x10);
}

int x() { return d.x; }
int y() { return d.y; }
int button_mask() { return d.buttons; }
bool visible() { return d.counter == 0 && screen_open(); }

// Without a display to show graphics on there is no pointer either: the reset then reports
// no driver, so the program takes its no-mouse path.
void interrupt(Regs& r) {
    switch (r.ax) {
    case 0x00:
        if (options::flag("--no-mouse") || no_display) {
            r.ax = 0;
            r.bx = 0;
            return;
        }
        reset();
        r.ax = 0xFFFF;
        r.bx = 2;
        return;
    case 0x01:
        if (d.counter < 0 && ++d.counter == 0)
            touch();
        d.cond = false;
        return;
    case 0x02:
        if (d.counter-- == 0)
            touch();
        return;
    case 0x03:
        r.bx = uint16_t(d.buttons & 3);
        r.cx = uint16_t(d.x);
        r.dx = uint16_t(d.y);
        return;
    case 0x04:
        d.x = int16_t(r.cx);
        d.y = int16_t(r.dx);
        clamp();
        redraw();
        follow();
        return;
    case 0x07:
        d.min_x = std::min<int16_t>(int16_t(r.cx), int16_t(r.dx));
        d.max_x = std::max<int16_t>(int16_t(r.cx), int16_t(r.dx));
        clamp();
        redraw();
        return;
    case 0x08:
        d.min_y = std::min<int16_t>(int16_t(r.cx), int16_t(r.dx));
        d.max_y = std::max<int16_t>(int16_t(r.cx), int16_t(r.dx));
        clamp();
        redraw();
        return;
    case 0x20:
        return;   // the driver is always enabled here
    default:
        return;
    }
}

void set_graphics_cursor(int hot_x, int hot_y, const uint16_t masks[32]) {
    std::memcpy(d.masks, masks, sizeof d.masks);
    d.hot_x = hot_x;
    d.hot_y = hot_y;
    redraw();
}

void conditional_off(int x1, int y1, int x2, int y2) {
    d.cond = true;
    d.cx1 = std::min(x1, x2);
    d.cx2 = std::max(x1, x2);
    d.cy1 = std::min(y1, y2);
    d.cy2 = std::max(y1, y2);
    check_conditional();
}

void swap_handler(unsigned event_mask, void (*handler)()) {
    d.mask = handler ? event_mask : 0;
    d.handler = handler;
}

} // namespace mousedrv
