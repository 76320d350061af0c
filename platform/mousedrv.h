// SPDX-License-Identifier: GPL-3.0-or-later
// The mouse driver stand-in: the interrupt 33h functions the program uses, on the pointer
// and buttons the input layer hands over. Positions are the driver's: screen pixels, except
// in the 320-wide mode, where x runs 0-639 as on the PC.
#pragma once

#include <cstdint>

namespace mousedrv {

// The registers of an interrupt 33h call: the function in ax, its arguments and results.
struct Regs {
    uint16_t ax, bx, cx, dx;
};

struct Cursor {
    int x, y;               // screen pixels of the hot spot
    int hot_x, hot_y;
    const uint16_t* masks;  // 16 AND words, then 16 XOR words
};

// The cursor when the driver shows it; false while hidden.
bool cursor(Cursor& out);

// From the display: the screen in use, 0 x 0 while graphics is off; no_display when the last
// switch to graphics failed (the reset then reports no driver).
void set_screen(int width, int height, bool no_display);
// Counts the changes to the cursor as drawn: the display presents again when it moves on.
unsigned long cursor_changes();

// From the input layer: pointer in screen pixels, button mask (bit 0 left, bit 1 right).
void motion(int x, int y);
void buttons(int mask);

// The window's real pointer is put where the driver puts the drawn one (the reset, function
// 04h), so that a click without a move acts where the pointer is seen. The window backend
// registers how (screen pixels); null: nothing to move.
void set_pointer_follower(void (*follow)(int x, int y));

// The interrupt 33h functions behind runtime.h's mouse calls.
void interrupt(Regs& regs);   // 00h-08h, 20h; 03h is the caller's read of the mouse
void set_graphics_cursor(int hot_x, int hot_y, const uint16_t masks[32]);
void conditional_off(int x1, int y1, int x2, int y2);
void swap_handler(unsigned event_mask, void (*handler)());

// Driver state for tests and the backends.
int x();
int y();
int button_mask();
bool visible();

} // namespace mousedrv
