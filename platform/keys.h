// SPDX-License-Identifier: GPL-3.0-or-later
// The one key-mapping table: PC keys by name with their scan codes and the BIOS codes they
// give plain, with Shift, with Ctrl and with Alt. The window backend and scripts use it.
#pragma once

#include <cstdint>

namespace keys {

enum Modifier : uint8_t { RSHIFT = 0x01, LSHIFT = 0x02, CTRL = 0x04, ALT = 0x08 };

struct Key {
    const char* name;   // "a", "1", "Enter", "F1", "Up", ...
    uint8_t scan;       // PC scan code
    uint8_t plain;      // ASCII given alone; 0: an extended key (0 then the scan code)
    uint8_t shifted;    // ASCII with Shift; 0: extended
    uint8_t ctrl;       // ASCII with Ctrl; 0: none (then the key gives nothing)
    uint8_t shift_scan, ctrl_scan, alt_scan;   // extended codes; 0: the plain scan code
};

// The entry for a name (case-insensitive for names longer than one character; "a" and "A"
// are the same key), or null.
const Key* find(const char* name);

// The key and whether Shift is needed to type character c, or null.
const Key* for_char(char c, bool* shift);

// The BIOS code (ASCII, scan) of a key with the given shift-state byte; false when that
// combination gives no keystroke.
bool code(const Key& k, uint8_t modifiers, uint8_t* ascii, uint8_t* scan);

} // namespace keys
