// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/option.h"

#include <cstring>

#include "gui/general.h"
#include "gui/mouse.h"
#include "gui/panel.h"
#include "platform/graphics.h"
#include "platform/runtime.h"

namespace {

// Draws one menu item in one of five looks and tracks the clicks on it. init strips the hot-key
// mark from the text and measures it, a menu then sets position and width, and display paints from
// those fields and records the highlight state the menu reads back. Clicks go through
// widget::count_click, which keeps its state in last_click and clicks. init has to run before
// display, since it sets the width and the look flags.
bool is_descender(char c)
{
    return c != '\0' && std::strchr("gjpqy", c) != nullptr;
}

}  // namespace

void option::init(int x, int y, const char* text, int r_value)
{
    this->x = x;
    this->y = y;
    has_hotkey = 0;
    three_d = 0;
    // strncpy adds no terminator when the text fills the space, hence the explicit one. The cut
    // comes before the '&' is taken out, so the mark uses up one of the 29 characters.
    std::strncpy(this->text, text ? text : "", sizeof this->text - 1);
    this->text[sizeof this->text - 1] = '\0';

    // Only the first '&' goes, the tail and its terminator moving down one place: "E&xit" becomes
    // "Exit" with hotkey_pos 1.
    if (char* amp = std::strchr(this->text, '&')) {
        has_hotkey = 1;
        hotkey_pos = static_cast<int>(amp - this->text);
        std::memmove(amp, amp + 1, std::strlen(amp + 1) + 1);
    }

    this->r_value = r_value;
    divider = 0;
    if (this->text[0] == '-' && this->text[1] == '\0') {
        item = 0;
        divider = 1;
    } else {
        item = 1;
    }

    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    // Leaves 5 pixels on either side of the text: "Exit" in the 8-pixel font gives 32 + 10 = 42. A
    // divider's 50 holds until set_width replaces it.
    width = divider ? 50 : textwidth(this->text) + 10;

    highlighted = 1;
    self_colour = 0;
    disabled = 0;
    clicks = 0;
    last_click = getticks();
}

void option::self_color(int fg, int bg, int hfg, int hbg)
{
    sc_fg = fg;
    sc_bg = bg;
    sc_hfg = hfg;
    sc_hbg = hbg;
    self_colour = 1;
}

void option::display(int fg, int bg, int highlight)
{
    the_mouse.hide();
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    settextjustify(LEFT_TEXT, TOP_TEXT);

    int tx = x + 5;
    bool underline = false;

    // Own colours are tested first, so they win over the caller's colours and over the
    // three-dimensional, disabled and divider looks. No hot key is underlined in this branch.
    if (self_colour) {
        setfillstyle(SOLID_FILL, highlight ? sc_hbg : sc_bg);
        bar(x, y, x + width, y + 12);
        setcolor(highlight ? sc_hfg : sc_fg);
        outtextxy(tx, y + 2, text);
        highlighted = highlight;
    } else if (three_d && divider) {
        setfillstyle(SOLID_FILL, LIGHTGRAY);
        bar(x, y, x + width, y + 6);
        setcolor(fg);
        line(x, y + 3, x + width, y + 3);
        highlighted = 0;
    } else if (three_d) {
        setfillstyle(SOLID_FILL, LIGHTGRAY);
        bar(x, y, x + width, y + 12);
        if (highlight) {
            // Raised edge: light on the top and left, shadow on the bottom and right.
            setcolor(WHITE);
            line(x, y, x + width - 1, y);
            line(x, y, x, y + 11);
            setcolor(DARKGRAY);
            line(x + 1, y + 12, x + width, y + 12);
            line(x + width, y + 1, x + width, y + 12);
            tx = x + 3;
        }
        setcolor(disabled ? DARKGRAY : BLACK);
        outtextxy(tx, y + 2, text);
        underline = true;
        highlighted = highlight;
    } else if (divider) {
        setfillstyle(SOLID_FILL, bg);
        bar(x, y, x + width, y + 6);
        setcolor(fg);
        line(x, y + 3, x + width, y + 3);
        highlighted = 0;
    } else {
        setfillstyle(SOLID_FILL, disabled ? dis_bg : bg);
        bar(x, y, x + width, y + 12);
        setcolor(disabled ? dis_fg : fg);
        outtextxy(tx, y + 2, text);
        underline = true;
        highlighted = highlight;
    }

    if (underline && has_hotkey) {
        // In the text colour still selected: from one pixel left of the letter's cell
        // across the letter, lower for letters with a descender.
        char prefix[sizeof text];
        std::memcpy(prefix, text, hotkey_pos);
        prefix[hotkey_pos] = '\0';
        const char letter[2] = {text[hotkey_pos], '\0'};
        const int row = is_descender(letter[0]) ? y + 11 : y + 10;
        // For "Exit" with hotkey_pos 1 the prefix "E" is 8 pixels wide, so the line runs from tx +
        // 7 to tx + 15.
        const int from = tx - 1 + textwidth(prefix);
        setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
        line(from, row, from + textwidth(letter), row);
    }
    the_mouse.show();
}

void option::show_deactivated()
{
    the_mouse.hide();
    setwritemode(XOR_PUT);
    setlinestyle(DOTTED_LINE, 0, NORM_WIDTH);
    setcolor(WHITE);
    line(x, y, x + width, y);
    line(x, y + 12, x + width, y + 12);
    // Back to copy mode, or later lines would be XORed onto the screen as well.
    setwritemode(COPY_PUT);
    the_mouse.show();
}

void option::set_highlight_attrib(int h) { highlighted = h; }
int option::is_highlighted() { return highlighted; }
char* option::get_text() { return text; }
int option::is_enabled() { return !disabled; }
int option::is_selectable() { return !disabled && !divider; }
int option::get_r_value() { return r_value; }
void option::set_width(int w) { width = w; }
int option::is_divider() { return divider; }

void option::unable(int fg, int bg)
{
    disabled = 1;
    dis_fg = fg;
    dis_bg = bg;
}

void option::reenable() { disabled = 0; }

void option::adjust_pos_to_pulldown(int x, int y)
{
    this->x = x;
    this->y = y;
}

int option::hit()
{
    the_mouse.get_status();
    const int bottom = is_selectable() ? y + 12 : y + 6;
    return _MX >= x && _MX <= x + width && _MY >= y && _MY <= bottom;
}

// Returns 1 whenever the pointer is on the option, pressed or not; the presses themselves show in
// clicks. Waiting for the release keeps one long press from being counted again by the next call.
int option::clicked()
{
    const uint32_t now = getticks();
    if (!widget::count_click(now, hit(), last_click, clicks))
        return 0;
    // A counted press is over only when the button is up again.
    while (the_mouse.LBP())
        pass_pause();
    return 1;
}

int option::LBDCLK()
{
    if (clicked() && clicks >= 2) {
        clicks = 0;
        return 1;
    }
    return 0;
}

void option::clear()
{
    elim();
    x = y = color = 0;
    r_value = item = width = highlighted = self_colour = 0;
    // The empty text is what marks the slot as unused: a pulldown stops counting its options
    // there.
    std::memset(text, 0, sizeof text);
    sc_fg = sc_bg = sc_hfg = sc_hbg = 0;
    disabled = dis_fg = dis_bg = divider = has_hotkey = hotkey_pos = 0;
    last_click = 0;
    clicks = 0;
    three_d = 0;
}
