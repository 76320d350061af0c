// The DOS run-time library's and the BIOS's entry points that reach the keyboard, the waits
// and the mouse driver: short forwards to the layer's pieces, in one place.
#include "platform/runtime.h"

#include "platform/mousedrv.h"
#include "platform/input.h"
#include "platform/pacing.h"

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

void delay(unsigned milliseconds) { pacing::delay(milliseconds); }
void sleep_seconds(unsigned seconds) { pacing::delay(seconds * 1000u); }
void pass_pause() { pacing::pass_pause(); }
void wait_pause() { pacing::wait_pause(); }

void mouse_int33(MouseRegs& regs) {
    const bool read = regs.ax == 0x03;
    if (read)
        pacing::poll_point();
    mousedrv::interrupt(regs);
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
