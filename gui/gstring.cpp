// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/gstring.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "gui/general.h"
#include "gui/mouse.h"
#include "gui/panel.h"
#include "platform/graphics.h"
#include "platform/runtime.h"

// Runs a one-line entry field in which keys become edits of a text buffer, while the character
// index cursor and the pixel column cursor_x move together. input() takes at most one key, applies
// the edit, redraws the text and records an ending key in a flag; the edit loops clear those flags
// first and then call input() until one is set. init() must give the field its geometry before
// anything is drawn. The time of the last blink is shared by all fields, but each keeps its own
// phase in cursor_on.
uint32_t Gstring::last_blink = 0;
static bool blink_started = false;   // last_blink is set on the first blink check of the run

// Steps shared by init and reinit; the Tab flag and the saved area are left to the callers.
static void set_up(Gstring& s, int x, int y, int len, int ucase)
{
    s.x = x;
    s.y = y;
    s.len = len < 1 ? 1 : len > 80 ? 80 : len;   // the text buffer holds 80 characters
    s.ucase = ucase;
    s.cursor = 0;
    // Eight pixels a character plus 2: a len of 10 gives 82, and the limits 1 and 80 give 10 and
    // 642.
    s.width = 8 * s.len + 2;
    s.text[0] = '\0';
    s.shown = 0;
    s.outlined = 0;
    s.escape_hit = s.return_hit = s.up_hit = s.down_hit = 0;
    s.fg = 0;
    s.bg = 7;
    s.last_click = getticks();
    s.clicks = 0;
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    s.cursor_x = s.x - 1;
    s.cursor_on = 1;
}

// The buffer is made a little taller than the saved area, as the field always had it.
static void new_field_area(Gstring& s)
{
    widget::new_area(s, s.x - 4, s.y - 9, s.x + s.width + 6, s.y + 18);
}

Gstring::~Gstring() { elim(); }

void Gstring::init(int x_, int y_, int len_, int ucase_, int save)
{
    // What an earlier init left behind is released before the geometry it belongs to is
    // overwritten.
    elim();
    set_up(*this, x_, y_, len_, ucase_);
    tab_hit = 0;
    if (save)
        new_field_area(*this);
}

void Gstring::reinit(int x_, int y_, int len_, int ucase_)
{
    set_up(*this, x_, y_, len_, ucase_);
    // There is no save argument here: a field that already has a saved area gets a new one,
    // because the old one was sized for the previous len.
    if (saved_image || spilled)
        new_field_area(*this);
}

// A null pointer counts as empty text. With x = 100, "abc" puts cursor at 3 and cursor_x at 100 +
// 24 - 1 = 123.
void Gstring::preset(const char* t)
{
    std::snprintf(text, sizeof text, "%s", t ? t : "");
    int n = static_cast<int>(std::strlen(text));
    cursor = n < len ? n : len;
    cursor_x = x + 8 * n - 1;
}

// The text area in the background colour; the cursor is hidden by the caller.
static void clear_area(Gstring& s)
{
    setfillstyle(SOLID_FILL, s.bg);
    bar(s.x - 2, s.y - 7, s.x + s.width + 2, s.y + 6);
}

static void draw_text(Gstring& s)
{
    settextjustify(LEFT_TEXT, CENTER_TEXT);
    widget::wait_retrace();
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    setcolor(s.fg);
    outtextxy(s.x, s.y, s.text);
}

void Gstring::show()
{
    // The background must be taken before the frame is drawn over it. Its top left corner, (x - 4,
    // y - 9), is the one hide() puts the image back at.
    widget::save_area(*this, x - 4, y - 9, x + width + 6, y + 10);
    Panel frame;
    frame.init(x - 4, y - 9, width + 8, 18, 0, 1, 0);
    frame.show();
    the_mouse.hide();
    return_hit = 0;
    escape_hit = 0;
    setcolor(fg);
    setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
    clear_area(*this);
    draw_text(*this);
    int n = static_cast<int>(std::strlen(text));
    cursor = n > len ? len - 1 : n;
    shown = 1;
    the_mouse.show();
}

// The restore also takes away an outline drawn over the field.
void Gstring::hide()
{
    // Without a saved image the pixels stay on the screen and just the shown flag changes.
    if (saved_image) {
        the_mouse.hide();
        putimage(x - 4, y - 9, saved_image, COPY_PUT);
        outlined = 0;
        the_mouse.show();
    }
    shown = 0;
}

int Gstring::isshown() { return shown; }

// Position, len and ucase are kept. Since shown becomes 0, the next input() draws the frame and
// the empty field again.
void Gstring::reset()
{
    cursor = 0;
    text[0] = '\0';
    shown = 0;
    escape_hit = return_hit = up_hit = down_hit = 0;
    fg = 0;
    bg = 7;
    settextstyle(DEFAULT_FONT, HORIZ_DIR, 1);
    cursor_x = x - 1;
    cursor_on = 1;
}

void Gstring::setincolors(int fg_, int bg_)
{
    fg = fg_;
    bg = bg_;
}

char* Gstring::getstring() { return text; }
int Gstring::Getlength() { return len; }
int Gstring::Getx() { return x; }
int Gstring::Gety() { return y; }
int Gstring::is_ucase() { return ucase; }

// Draws or erases the cursor line; the mouse is hidden only when the pointer is near the
// field.
static void cursor_line(Gstring& s, bool erase)
{
    viewporttype port;
    getviewsettings(&port);
    // The field's coordinates count from the screen's corner, so the caller's viewport is replaced
    // for the drawing and put back at the end.
    setviewport(0, 0, getmaxx(), getmaxy(), 1);
    setlinestyle(SOLID_LINE, 0, NORM_WIDTH);
    // Erasing is drawing the same line in the background colour, so it works only while cursor_x
    // still holds the column the line was drawn at.
    setcolor(erase ? s.bg : s.fg);
    the_mouse.get_status();
    if (s.x - 20 < _MX && _MX < s.x + s.width + 20 && s.y - 20 < _MY && _MY < s.y + 40)
        the_mouse.hide();
    line(s.cursor_x, s.y - 6, s.cursor_x, s.y + 6);
    if (erase) {
        setwritemode(COPY_PUT);
        setcolor(s.fg);
    }
    the_mouse.show();
    setviewport(port.left, port.top, port.right, port.bottom, port.clip);
}

void Gstring::showcurs() { cursor_line(*this, false); }
void Gstring::hidecurs() { cursor_line(*this, true); }

void Gstring::check_for_blink()
{
    uint32_t now = getticks();
    if (!blink_started) {
        blink_started = true;
        last_blink = now;
    }
    // Unsigned difference: the blink goes on when the tick count returns to 0 at midnight.
    if (now - last_blink >= 3) {
        if (cursor_on) {
            hidecurs();
            cursor_on = 0;
        } else {
            showcurs();
            cursor_on = 1;
        }
        // Three ticks at about 18.2 per second make each phase last roughly 165 ms.
        last_blink = now;
    }
}

// The "draw" of the edit table: the cursor line only in the visible blink phase.
static void draw_cursor(Gstring& s)
{
    if (s.cursor_on)
        s.showcurs();
}

// n is the text length before the key. Each move calls hidecurs() before changing cursor_x,
// otherwise the old line would stay on the screen.
static void edit_extended(Gstring& s, int scan, int n)
{
    switch (scan) {
    case 75:   // Left
        s.hidecurs();
        if (s.cursor > 0)
            s.cursor -= 1;
        s.cursor_x -= 8;
        // At index 0 the subtraction would put the line left of the first character, so it is held
        // at x - 1.
        if (s.cursor_x < s.x - 1)
            s.cursor_x = s.x - 1;
        draw_cursor(s);
        break;
    case 77:   // Right
        // The cursor can't pass the end of the text; there the key does nothing.
        if (s.cursor < n) {
            s.hidecurs();
            if (s.cursor < s.len)
                s.cursor += 1;
            s.cursor_x += 8;
            draw_cursor(s);
        }
        break;
    case 71:   // Home
        s.hidecurs();
        s.cursor = 0;
        s.cursor_x = s.x - 1;
        draw_cursor(s);
        break;
    case 79:   // End
        s.hidecurs();
        s.cursor = n < s.len ? n : s.len;
        // With x = 100 and five characters the line goes to column 139, just before the sixth
        // cell.
        s.cursor_x = s.x + 8 * n - 1;
        draw_cursor(s);
        break;
    case 72:   // Up
        // Up and Down change no text; they set flags that the form loops end on and get_input()
        // ignores.
        s.up_hit = 1;
        break;
    case 80:   // Down
        s.down_hit = 1;
        break;
    case 83:   // Delete
        if (s.cursor < n) {
            s.hidecurs();
            // strdel counts from 1, so cursor + 1 removes the character at the cursor: in "abcd"
            // with cursor 1 it takes out the b.
            strdel(s.text, s.cursor + 1);
            the_mouse.hide();
            // Drawing text does not erase what lies under it, so the area is cleared or the
            // shifted characters would overlap the old ones.
            clear_area(s);
            the_mouse.show();
            draw_text(s);
            draw_cursor(s);
        } else {
            beep();
        }
        break;
    default:   // Insert, PgUp, PgDn, function keys: the field always inserts
        break;
    }
}

static void edit_backspace(Gstring& s, int n)
{
    if (s.cursor == 0) {
        beep();
        return;
    }
    // At the end of the text, cutting the last character is enough: "abc" becomes "ab" and cursor
    // goes from 3 to 2. The redraw of the remaining text is left to input().
    if (s.cursor >= n) {
        s.hidecurs();
        s.text[n - 1] = '\0';
        widget::wait_retrace();
        the_mouse.hide();
        clear_area(s);
        the_mouse.show();
        s.cursor = n - 1;
        s.cursor_x -= 8;
        draw_cursor(s);
        return;
    }
    s.hidecurs();
    widget::wait_retrace();
    the_mouse.hide();
    clear_area(s);
    the_mouse.show();
    // Here the count from 1 means the character before the cursor, so the call must come before
    // cursor is lowered.
    strdel(s.text, s.cursor);
    draw_text(s);
    s.cursor -= 1;
    s.cursor_x -= 8;
    draw_cursor(s);
}

static void edit_character(Gstring& s, int c, int n)
{
    // A full field refuses the key. Past this test n is at most 79, so the new character and the
    // terminator fit in the 81 bytes.
    if (n >= s.len) {
        beep();
        return;
    }
    if (s.ucase == 1)
        c = std::toupper(static_cast<unsigned char>(c));
    s.hidecurs();
    // A character added at the end lands on an empty cell and needs no clearing; an insertion
    // shifts the tail, so the area is wiped before input() redraws it.
    if (s.cursor >= n) {
        s.text[n] = static_cast<char>(c);
        s.text[n + 1] = '\0';
    } else {
        strins(s.text, s.cursor, static_cast<char>(c));
        the_mouse.hide();
        clear_area(s);
        the_mouse.show();
    }
    s.cursor += 1;
    s.cursor_x += 8;
    draw_cursor(s);
}

void Gstring::input()
{
    if (!shown)
        show();
    setcolor(fg);
    check_for_blink();
    // The blink is checked first so that it goes on while no key waits. A key pressed with Alt or
    // Ctrl held is left in the keyboard buffer, where other code can read it.
    if (!kbhit() || altkey() || ctrlkey())
        return;
    int c = getch();
    if (c != 13 && c != 27 && c != 9) {
        int n = static_cast<int>(std::strlen(text));
        // An extended key arrives as 0 followed by its scan code, so a second getch() is needed to
        // take the whole key.
        if (c == 0)
            edit_extended(*this, getch(), n);
        else if (c == 8)
            edit_backspace(*this, n);
        else
            edit_character(*this, c, n);
        the_mouse.hide();
        // Adding at the end and cutting the last character rely on this redraw to put the changed
        // text on the screen.
        draw_text(*this);
        the_mouse.show();
    }
    if (c == 9)
        tab_hit = 1;
    else if (c == 27)
        escape_hit = 1;
    else if (c == 13)
        return_hit = 1;
}

void Gstring::get_input()
{
    // A flag left from an earlier edit would end the loop before the first key.
    return_hit = escape_hit = tab_hit = 0;
    if (cursor_on)
        showcurs();
    while (!returnhit() && !escapehit() && !tabhit()) {
        input();
        pass_pause();
    }
    if (cursor_on)
        hidecurs();
}

// Counts end_field_edits calls; an edit ends when it changes under it.
static unsigned edit_ends = 0;

void end_field_edits() { ++edit_ends; }

// Both form loops; `mouse` also ends the edit on a left press, read before any key.
static void form_input(Gstring& s, bool mouse)
{
    s.return_hit = s.escape_hit = s.tab_hit = s.up_hit = s.down_hit = 0;
    // Calls to end_field_edits() made before this point don't count: if the value is 7 here, the
    // loop ends once it reads 8.
    const unsigned ends = edit_ends;
    for (;;) {
        if (mouse && the_mouse.LBP())
            break;
        if (edit_ends != ends)
            break;
        s.input();
        if (s.returnhit() || s.escapehit() || s.uparrowhit() || s.dnarrowhit() || s.tabhit())
            break;
        pass_pause();
    }
    // The line is erased so that a field no longer being edited shows no cursor.
    if (s.cursor_on)
        s.hidecurs();
}

void Gstring::get_form_input() { form_input(*this, false); }
void Gstring::get_form_mouse_input() { form_input(*this, true); }

int Gstring::returnhit() { return return_hit; }
int Gstring::escapehit() { return escape_hit; }
int Gstring::tabhit() { return tab_hit; }
int Gstring::uparrowhit() { return up_hit; }
int Gstring::dnarrowhit() { return down_hit; }

// With x = 100 and width 82 the pointer counts as inside from column 97 to 185.
int Gstring::hit()
{
    the_mouse.get_status();
    return x - 4 < _MX && _MX < x + width + 4 && y - 9 < _MY && _MY < y + 10;
}

int Gstring::clicked()
{
    uint32_t now = getticks();
    return widget::count_click(now, hit(), last_click, clicks);
}

int Gstring::LBDCLK()
{
    uint32_t now = getticks();
    return widget::double_click(now, hit(), last_click, clicks);
}

void Gstring::outline(int c, int margin)
{
    widget::xor_outline(c, x - 4 - margin, y - 9 - margin, x + width + 6 + margin, y + 10 + margin);
    outlined = !outlined;
}

void Gstring::move(int nx, int ny)
{
    // The cursor line travels with the field.
    widget::relocate(*this, nx, ny, [this](int px, int py) {
        int old_x = x;
        // The frame starts 4 pixels left of x and 9 above y, so a request for (2, 3) becomes (4,
        // 9).
        x = px - 4 < 0 ? 4 : px;
        y = py - 9 < 0 ? 9 : py;
        if (x + width + 2 > getmaxx())
            x = getmaxx() - width - 6;
        if (y + 14 > getmaxy())
            y = getmaxy() - 10;
        // The shift uses the corrected x, not the requested one, so the cursor stays at its
        // character. On a 640-pixel screen a field of width 82 sent from 100 to 700 lands at 551,
        // and cursor_x goes from 123 to 574.
        cursor_x += x - old_x;
    });
}

void Gstring::elim() { Point::elim(); }
