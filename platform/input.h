// SPDX-License-Identifier: GPL-3.0-or-later
// The input layer: what the window (or a script) reports, handed to the program's polling
// in the order it happened, across keyboard and mouse. Keys go into the 16-entry BIOS buffer
// at once (they wait only while it is full), each with the shift state it was typed with:
// the shift byte shows that state while the key waits and once more after it was read, so a
// loop that asks for Alt around an Alt+letter sees Alt whatever the timing. Shift never holds
// a key back; Alt or Ctrl going down holds what comes after it until the program has read
// the shift state once (the loops that take Alt+letter ask for Alt before they look at the
// keyboard), or the gate time and passes (pacing.h) went by. A button change waits for the keys typed before it to be
// read (unless the program reads no keys), and stops what comes after it until the program
// has read the mouse once (or, after the gate time and passes, without). Pointer motion is
// coalesced. No key, click or Alt+letter is lost or reordered.
#pragma once

#include <cstdint>

namespace input {

// Sources report events in the order they happened.
void key(uint8_t ascii, uint8_t scan);   // one keystroke; ascii 0 means an extended key
void modifiers(uint8_t flags);           // the whole shift-state byte after a change
void motion(int x, int y);               // pointer position in screen pixels of the mode
void buttons(int mask);                  // bit 0 left, bit 1 right, bit 2 middle
// Buttons let go (the mask after it) where a press may have come in the same moment: the
// release waits until the program has read the press and then slept once (a pass pause that
// waits, a delay, getch), so the press looks held to code that reads the button several
// times on its way into the loop that waits for the release, as a person's press does. A
// release long after its press passes at once.
void release(int mask);

// Reads by the program: the shift state (it shows the next state, above), the mouse (it lets
// the events after a button change through).
void shift_state_read();
void mouse_state_read();

// A pass of one of the program's busy loops (the gate's timeout counts them).
void busy_pass();
// The program slept (the pacing's sleeps): a press it has read counts as taken in.
void slept();

// Takes what the rules let through into the BIOS buffer, the shift byte and the driver.
void take();

// True while events wait in a queue or keystrokes in the BIOS buffer.
bool pending();
// What the idle rule waits for: pending input the program is still to take. Keystrokes in
// the BIOS buffer (and keys held back only because it is full) count only when the program
// looked at the keyboard (kbhit, getch) since `looks` was read from keyboard_looks(): a loop
// that never looks leaves them for later, as on the PC.
bool unread(unsigned long looks);
unsigned long keyboard_looks();   // count of kbhit and getch calls so far
void look();                      // kbhit or getch was called
// Count of events taken so far; it changes whenever the program was handed something.
unsigned long taken();

// One byte of the next keystroke without waiting (getch's order: an extended key gives 0,
// then its scan code); -1 when none is waiting.
int read_key();
bool key_waiting();
// The operator waits for the program: a keystroke or a button change it has not read yet
// (taken or still queued; pointer motion alone is not).
bool operator_waiting();

// Keystrokes waiting in the BIOS buffer (each one entry, extended ones included).
int buffered();
// The BIOS shift-state byte as the program sees it.
uint8_t shift_flags();

// Empties every queue, the buffer and the shift state (tests).
void reset();

} // namespace input
