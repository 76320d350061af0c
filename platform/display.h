// SPDX-License-Identifier: GPL-3.0-or-later
// The display: the framebuffer the drawing library draws into, and the backend that shows
// it (an SDL2 window, or nothing with --display=headless). The backend is chosen once, from
// --display, when graphics mode is first switched on.
#pragma once

#include <chrono>
#include <cstdint>

namespace display {

// The framebuffer of the mode in use: width() * height() colour numbers, row by row.
// Valid while graphics mode is on.
uint8_t* pixels();
int width();
int height();

// Writes the framebuffer as an RGB PNG in the standard palette; false on failure. The mouse
// cursor is not part of the framebuffer and so not part of the picture.
bool write_png(const char* path);

// RGB of a colour number: the standard 16 colours, then a grey ramp for the 256-colour mode.
void palette_rgb(int colour, uint8_t rgb[3]);

// Graphics mode on in a width x height mode with the given number of colours (16 or 256):
// the window opens (or the headless framebuffer is made), all black. False when the backend
// cannot start; it has then said why in one line on stderr, and graphics stays off.
bool open(int width, int height, int colours);
void close();          // back to text mode: the window closes, the framebuffer goes
bool is_open();
bool failed();         // the last open failed: no display to show graphics on
int colours();         // 16 or 256 while open
// The BIOS's number of the mode in use (0x12 for 640x480 in 16 colours; 0x03, text, while
// graphics is off): runtime.h's bios_video_mode.
uint8_t bios_mode();
const char* backend(); // "window" or "headless"

// The framebuffer changed: present it at the next due poll point.
void touch();
unsigned long changes();   // count of touches so far: a script's idle rule watches it

// A poll point: takes the window's events into the input layer and presents the frame when
// something changed, at most 60 times a second (force: now, if anything changed).
void poll(bool force = false);

// Presents what is due, then sleeps at most `microseconds`, waking early when the window has
// input, or when the descriptor `also` (the serial line; -1 for none) has input or hung up.
// Returns poll's events of `also` (0 when none came).
int wait(long microseconds, int also = -1);
// When a poll point is next needed to present what was drawn; time_point::max() when none.
std::chrono::steady_clock::time_point due();

// The window's close button: the main module registers the function that ends the program
// the way the menu's Exit does; it is called from a poll point. Without one, closing the
// window ends the program with exit code 0 after the abort releases.
void set_close_handler(void (*handler)());
void request_close();  // what the close button does (also the script's "close")
// The close button was pressed at least once: the program is on its way out, and the waits
// for a silent supply's echoes get short.
bool close_asked();

// The display lost under the program (the window destroyed from outside, the X server gone):
// the backend calls lost(), which says so in one line on stderr, calls the handler the main
// module registered (it ends the program; it must not draw), and otherwise runs the abort
// releases and ends the program with exit code 1. Never returns. After it the backend does
// not touch the display again.
void set_lost_handler(void (*handler)());
[[noreturn]] void lost();
bool is_lost();

} // namespace display
