// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-ins for the DOS run-time library and the PC's BIOS and ports, as the program uses
// them. They are the program's only way to the keyboard, the clock, the speaker, the mouse
// driver, the console break handler and the command interpreter. All are defined in
// runtime.cpp as forwards to the layer's pieces, which never call them.
#pragma once

#include "platform/serline.h"

#include <cstdint>

// Keyboard buffer (16 entries, like the BIOS's): plain keys as ASCII; extended keys as 0,
// then the PC scan code on the next getch.
int kbhit();
int getch();

// Millisecond and second waits. They keep the display presented and input flowing.
void delay(unsigned milliseconds);
void sleep_seconds(unsigned seconds);

// The serial line's waits for received bytes (the echo of a byte sent, the rest of a reply)
// and a command's fixed waits, for the port of a program with a window: like delay they keep
// the display presented and input flowing.
serline::Waiter& serial_waits();

// Pass pause: every busy-wait loop calls it once per pass, so that a pass lasts about
// 100 microseconds on average and an idle program leaves the processor alone.
void pass_pause();
// The pause of a timed busy wait (dlay): paces like pass_pause, but the program counts as
// busy meanwhile, so a script does not take it for idle.
void wait_pause();

// BIOS data area cells: clock ticks since local midnight (1193182/65536 per second),
// keyboard flags (bit 0 right Shift, 1 left Shift, 2 Ctrl, 3 Alt), video mode.
uint32_t bios_ticks();
uint8_t bios_shift_flags();
uint8_t bios_video_mode();

// VGA input status register, bit 3 (vertical retrace): always reads as in retrace, because
// the display is never shown half-drawn.
uint8_t vga_input_status();

// Speaker: a tone of the given frequency until nosound().
void sound(unsigned hertz);
void nosound();

// Mouse driver (software interrupt 33h) for the functions the program uses.
struct MouseRegs {
    uint16_t ax, bx, cx, dx;
};
void mouse_int33(MouseRegs& regs);                                  // functions 00h-08h, 20h
void mouse_set_graphics_cursor(int hot_x, int hot_y, const uint16_t masks[32]); // 09h
void mouse_conditional_off(int x1, int y1, int x2, int y2);          // 10h
void mouse_swap_handler(unsigned event_mask, void (*handler)());     // 14h

// Ctrl-Break / Ctrl-C handler (also SIGTERM and SIGHUP): called once; when it returns 0
// the program is aborted after the platform released the devices and the terminal.
void ctrlbrk(int (*handler)());

// Runs the command interpreter ($SHELL, else /bin/sh) on the terminal and waits for it;
// the terminal's settings and foreground process group are put back afterwards. Returns its
// exit status, or -1 when it could not be started.
int run_command_interpreter();

// Releases to run before an abort (break handler path, fatal signal): each platform piece
// that holds a device, a window or the terminal registers one. Run in reverse order, once.
// A main_line release touches what only the program's own thread may use (the window): on a
// signal it runs from the main line's next poll point, or is left to the end of the process
// when the main line does not come to one within a second.
void at_abort(void (*release)(), bool main_line = false);
void run_abort_releases();   // from the main line
// A poll point of the main line: ends the program here when a signal asked for its end.
void end_if_signalled();
