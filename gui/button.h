// SPDX-License-Identifier: GPL-3.0-or-later
// A push button: light grey face, black frame, white highlight, dark grey shadow; a caption
// in the 8x8 font or a 20x20 picture read from NAME.btn.
#pragma once

#include <cstdint>

#include "gui/point.h"

class Button : public Point {
public:
    int w;                    // the button occupies x .. x+w-1
    int h;                    // the button occupies y .. y+h-1
    char text[40];            // caption, or the picture's file name without ".btn"
    int format;               // 0 text button, non-zero picture button
    unsigned char* picture;   // owned image block of the 20x20 picture; null when none
    int outlined;
    int was_outlined;
    int shown;
    int was_shown;
    uint32_t last_click;      // BIOS ticks
    int clicks;

    Button();                 // no picture; draws nothing
    virtual ~Button();        // frees the picture; draws nothing
    Button(const Button&) = delete;
    Button& operator=(const Button&) = delete;

    // text: at most 39 characters are kept. Sets the text style to the 8x8 font, size 1.
    void init(int x, int y, const char* text, int format, int save);
    void reinit(int x, int y, const char* text, int format);   // does not hide a shown button
    void resize(int w, int h, int save);                       // no clamping; draws nothing
    virtual void show();
    virtual void press();     // the pressed look over a shown button
    void hide();              // puts back the saved area, if any
    // Loads NAME.btn; a missing, short or malformed file leaves no picture (a plain face).
    void getpic(const char* name);
    void freepicture();
    int hit();                // x..x+w-1, y..y+h-1
    int pressed();            // on a left press: waits for the release; 1 when it began on x..x+w-2, y..y+h-2
    int clicked();
    int LBDCLK();
    void outline(int color, int margin);
    void move(int x, int y);
    int Getw();
    int Geth();
    int Getformat();
    char* Getcontents();
};
