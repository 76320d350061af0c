// SPDX-License-Identifier: GPL-3.0-or-later
// printf-style text on the graphics screen.
#include "gui/gprint.h"

#include "platform/graphics.h"
#include "platform/runtime.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Longer text is cut at 139 characters.
void format(char (&buffer)[140], const char* fmt, va_list args) {
    // The array is taken by reference, so sizeof gives 140 and not the size of a pointer;
    // vsnprintf stops there and still terminates the text.
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
}

void wait_retrace() {
    // Bit 3 of the VGA input status is set during vertical retrace; if it is set already, the loop
    // ends at once.
    while (!(vga_input_status() & 0x08)) {
    }
}

} // namespace

void gprintf(int* x, int* y, const char* fmt, ...) {
    char buffer[140];
    va_list args;
    va_start(args, fmt);
    format(buffer, fmt, args);
    va_end(args);
    textsettingstype settings;
    gettextsettings(&settings);
    wait_retrace();
    outtextxy(*x, *y, buffer);
    // Horizontal text moves y on by its height plus 2, so 8-pixel text gives 10; otherwise the
    // next line lies beside it and x moves.
    if (settings.direction == HORIZ_DIR)
        *y += textheight(buffer) + 2;
    else
        *x += textheight(buffer) + 2;
}

// The coordinates are read but not advanced, unlike in gprintf.
void gprintc(int* x, int* y, const char* fmt, ...) {
    char buffer[140];
    va_list args;
    va_start(args, fmt);
    format(buffer, fmt, args);
    va_end(args);
    wait_retrace();
    outtextxy(*x, *y, buffer);
}

void gprintxy(int x, int y, const char* fmt, ...) {
    char buffer[140];
    va_list args;
    va_start(args, fmt);
    format(buffer, fmt, args);
    va_end(args);
    wait_retrace();
    outtextxy(x, y, buffer);
}
