// SPDX-License-Identifier: GPL-3.0-or-later
// Keyboard flags, clock, busy waits, string editing at a cursor, Alt+letter decoding, the
// beep, the out-of-memory reaction.
#pragma once

#include <cstdint>

uint32_t getticks();            // BIOS clock ticks since midnight, about 18.2 per second
void dlay(int n);               // busy-waits n ticks (correct across midnight)
int altkey();
int ctrlkey();
int lshiftkey();
int rshiftkey();
int shiftkey();
void flushkeys();               // discards every waiting keystroke (both codes of extended keys)
unsigned char getvidmode();

// strdel: removes the character at index n-1 (1 <= n <= length). strins: inserts c before
// index n (0 <= n <= length). Both return s.
char* strdel(char* s, int n);
char* strins(char* s, int n, char c);

char alt_to_asc(unsigned char scan);   // Alt+letter scan code -> upper-case letter, else 0
void beep();                           // 440 Hz then 880 Hz, 100 ms each
[[noreturn]] void OUT_OF_MEMORY();     // leaves graphics, prints the message, exit code 1
void setup();                          // makes OUT_OF_MEMORY the reaction to a failed new
