// SPDX-License-Identifier: GPL-3.0-or-later
// Keyboard flags, the clock, busy waits, string editing, Alt+letter decoding, the beep and
// the reaction to exhausted memory.
#include "gui/general.h"

#include "platform/graphics.h"
#include "platform/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Ticks in a day of the BIOS clock, whose count returns to 0 at midnight.
constexpr uint32_t ticks_per_day = 0x1800B0;

// Before main, after the command line is taken (priority 101).
__attribute__((constructor(102))) void startup() { setup(); }

} // namespace

uint32_t getticks() { return bios_ticks(); }

// Counts elapsed ticks rather than comparing with an end value, so a wait that spans
// midnight lasts n ticks like any other.
void dlay(int n) {
    const uint32_t t0 = getticks();
    for (;;) {
        const uint32_t now = getticks();
        const uint32_t elapsed = now >= t0 ? now - t0 : now + ticks_per_day - t0;
        if (int64_t(elapsed) >= n)
            return;
        wait_pause();
    }
}

int altkey() { return bios_shift_flags() & 0x08 ? 1 : 0; }
int ctrlkey() { return bios_shift_flags() & 0x04 ? 1 : 0; }
int lshiftkey() { return bios_shift_flags() & 0x02 ? 1 : 0; }
int rshiftkey() { return bios_shift_flags() & 0x01 ? 1 : 0; }
int shiftkey() { return bios_shift_flags() & 0x03 ? 1 : 0; }

void flushkeys() {
    while (kbhit())
        getch();
}

unsigned char getvidmode() { return bios_video_mode(); }

// Outside 1 <= n <= length the string is left as it is.
char* strdel(char* s, int n) {
    const int len = int(std::strlen(s));
    if (n < 1 || n > len)
        return s;
    std::memmove(s + n - 1, s + n, size_t(len - n) + 1);
    return s;
}

// Outside 0 <= n <= length, or with a tail of 82 characters or more, the string is left as
// it is. The caller's buffer must hold one more character.
char* strins(char* s, int n, char c) {
    const int len = int(std::strlen(s));
    if (n < 0 || n > len || len - n >= 82)
        return s;
    char tail[82];
    std::memcpy(tail, s + n, size_t(len - n) + 1);
    s[n] = c;
    s[n + 1] = '\0';
    std::strcat(s, tail);
    return s;
}

char alt_to_asc(unsigned char scan) {
    static const char top[] = "QWERTYUIOP", middle[] = "ASDFGHJKL", bottom[] = "ZXCVBNM";
    if (scan >= 0x10 && scan <= 0x19)
        return top[scan - 0x10];
    if (scan >= 0x1E && scan <= 0x26)
        return middle[scan - 0x1E];
    if (scan >= 0x2C && scan <= 0x32)
        return bottom[scan - 0x2C];
    return 0;
}

void beep() {
    sound(440);
    delay(100);
    sound(880);
    delay(100);
    nosound();
}

void OUT_OF_MEMORY() {
    closegraph();
    std::printf("Could not allocate requested memory\n");
    std::fflush(stdout);
    std::exit(1);
}

void setup() { std::set_new_handler(OUT_OF_MEMORY); }
