// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS run-time library's and the BIOS's entry points: short forwards to the layer's
// pieces, in one place. Nothing in the layer calls back into them.
#include "platform/runtime.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/display.h"
#include "platform/input.h"
#include "platform/mousedrv.h"
#include "platform/pacing.h"
#include "platform/speaker.h"

// Keyboard.

int kbhit() {
    input::look();
    input::busy_pass();
    pacing::poll_point();
    return input::key_waiting() ? 1 : 0;
}

int getch() {
    input::look();
    for (;;) {
        const int c = input::read_key();
        if (c >= 0)
            return c;
        pacing::getch_pause();
    }
}

uint8_t bios_shift_flags() {
    pacing::poll_point();
    const uint8_t flags = input::shift_flags();
    input::shift_state_read();
    return flags;
}

// Waits.

void delay(unsigned milliseconds) { pacing::delay(milliseconds); }
void sleep_seconds(unsigned seconds) { pacing::delay(seconds * 1000u); }
serline::Waiter& serial_waits() { return pacing::serial_waits(); }
void pass_pause() { pacing::pass_pause(); }
void wait_pause() { pacing::wait_pause(); }

// Clock, display and speaker.

uint32_t bios_ticks() { return bios_clock::ticks(); }
uint8_t bios_video_mode() { return display::bios_mode(); }
// Bit 3, vertical retrace: the display is presented whole, never half-drawn.
uint8_t vga_input_status() { return 0x08; }
void sound(unsigned hertz) { speaker::sound(hertz); }
void nosound() { speaker::nosound(); }

// Mouse driver.

void mouse_int33(MouseRegs& regs) {
    const bool read = regs.ax == 0x03;
    if (read)
        pacing::poll_point();
    mousedrv::Regs r{regs.ax, regs.bx, regs.cx, regs.dx};
    mousedrv::interrupt(r);
    regs = MouseRegs{r.ax, r.bx, r.cx, r.dx};
    if (read)
        input::mouse_state_read();
}

void mouse_set_graphics_cursor(int hot_x, int hot_y, const uint16_t masks[32]) {
    mousedrv::set_graphics_cursor(hot_x, hot_y, masks);
}
void mouse_conditional_off(int x1, int y1, int x2, int y2) {
    mousedrv::conditional_off(x1, y1, x2, y2);
}
void mouse_swap_handler(unsigned event_mask, void (*handler)()) {
    mousedrv::swap_handler(event_mask, handler);
}

// Break handler, aborts and the command interpreter.

void ctrlbrk(int (*handler)()) { console::set_break_handler(handler); }
void at_abort(void (*release)(), bool main_line) { console::at_abort(release, main_line); }
void run_abort_releases() { console::run_abort_releases(); }
void end_if_signalled() { console::end_if_signalled(); }
int run_command_interpreter() { return console::run_command_interpreter(); }
