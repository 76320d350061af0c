// SPDX-License-Identifier: GPL-3.0-or-later
// A one-line text entry field of a fixed number of characters in a sunken frame, with a
// blinking insertion cursor. x is the left edge of the first character, y the row the text
// is centred on. The edit loops end on Enter, Esc, Tab (and Up, Down, a left press in the
// form variants) and leave the ending key in the flags.
#pragma once

#include <cstdint>

#include "gui/point.h"

class Gstring : public Point {
public:
    int cursor;         // index 0 .. len of the cell the insertion cursor stands in front of
    int width;          // text area width in pixels: 8 x len + 2
    int len;            // maximum characters, 1 to 80
    int ucase;          // 1: typed letters are turned to upper case
    char text[81];
    int shown;
    int was_shown;
    int outlined;
    int was_outlined;
    int escape_hit;
    int return_hit;
    int tab_hit;
    int up_hit;
    int down_hit;
    int fg;             // text and cursor colour, 0 unless setincolors
    int bg;             // text area colour, 7 unless setincolors
    int cursor_x;       // pixel column of the cursor line: x + 8 x cursor - 1
    int cursor_on;      // blink phase: 1 while the cursor line is drawn
    uint32_t last_click;   // BIOS ticks
    int clicks;

    static uint32_t last_blink;   // BIOS ticks of the last blink toggle of any field

    ~Gstring();         // frees the saved area; draws nothing

    void init(int x, int y, int len, int ucase, int save);   // an empty field; draws nothing
    void reinit(int x, int y, int len, int ucase);           // keeps the Tab flag and the saving
    void preset(const char* text);   // at most 80 characters; cursor after the text; draws nothing
    void show();
    void hide();                     // puts back the saved area, if any
    int isshown();
    void reset();                    // empty, default colours, flags but Tab cleared; draws nothing
    void setincolors(int fg, int bg);
    char* getstring();
    int Getlength();                 // len
    int Getx();
    int Gety();
    int is_ucase();
    void input();                    // at most one key
    void get_input();                // until Enter, Esc or Tab
    void get_form_input();           // until Enter, Esc, Up, Down or Tab
    void get_form_mouse_input();     // the same, or a left press (left for the caller to see)
    int returnhit();
    int escapehit();
    int tabhit();
    int uparrowhit();
    int dnarrowhit();
    void showcurs();
    void hidecurs();
    void check_for_blink();          // toggles the cursor every 3 ticks
    int hit();                       // open bounds around the frame
    int clicked();
    int LBDCLK();
    void outline(int color, int margin);
    void move(int x, int y);         // kept on the screen
    void elim();
};

// Ends every field edit in progress as a left press would (the window's close button: the
// dialog must get to its own Close). An edit that starts afterwards is not affected.
void end_field_edits();
