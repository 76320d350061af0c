// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace keys {
namespace {

// Alt+digit and Alt+letter follow the PC BIOS; Alt on the editing keys gives 0 and the
// keypad's Alt codes; function keys have their own Shift, Ctrl and Alt rows.
const Key table[] = {
    {"Esc", 0x01, 27, 27, 27, 0, 0, 0x01},
    {"1", 0x02, '1', '!', 0, 0, 0, 0x78}, {"2", 0x03, '2', '@', 0, 0, 0x03, 0x79},
    {"3", 0x04, '3', '#', 0, 0, 0, 0x7A}, {"4", 0x05, '4', '$', 0, 0, 0, 0x7B},
    {"5", 0x06, '5', '%', 0, 0, 0, 0x7C}, {"6", 0x07, '6', '^', 30, 0, 0, 0x7D},
    {"7", 0x08, '7', '&', 0, 0, 0, 0x7E}, {"8", 0x09, '8', '*', 0, 0, 0, 0x7F},
    {"9", 0x0A, '9', '(', 0, 0, 0, 0x80}, {"0", 0x0B, '0', ')', 0, 0, 0, 0x81},
    {"-", 0x0C, '-', '_', 31, 0, 0, 0x82}, {"=", 0x0D, '=', '+', 0, 0, 0, 0x83},
    {"Backspace", 0x0E, 8, 8, 127, 0, 0, 0x0E},
    {"Tab", 0x0F, 9, 0, 0, 0x0F, 0x94, 0xA5},
    {"q", 0x10, 'q', 'Q', 17, 0, 0, 0x10}, {"w", 0x11, 'w', 'W', 23, 0, 0, 0x11},
    {"e", 0x12, 'e', 'E', 5, 0, 0, 0x12},  {"r", 0x13, 'r', 'R', 18, 0, 0, 0x13},
    {"t", 0x14, 't', 'T', 20, 0, 0, 0x14}, {"y", 0x15, 'y', 'Y', 25, 0, 0, 0x15},
    {"u", 0x16, 'u', 'U', 21, 0, 0, 0x16}, {"i", 0x17, 'i', 'I', 9, 0, 0, 0x17},
    {"o", 0x18, 'o', 'O', 15, 0, 0, 0x18}, {"p", 0x19, 'p', 'P', 16, 0, 0, 0x19},
    {"[", 0x1A, '[', '{', 27, 0, 0, 0x1A}, {"]", 0x1B, ']', '}', 29, 0, 0, 0x1B},
    {"Enter", 0x1C, 13, 13, 10, 0, 0, 0x1C},
    {"a", 0x1E, 'a', 'A', 1, 0, 0, 0x1E},  {"s", 0x1F, 's', 'S', 19, 0, 0, 0x1F},
    {"d", 0x20, 'd', 'D', 4, 0, 0, 0x20},  {"f", 0x21, 'f', 'F', 6, 0, 0, 0x21},
    {"g", 0x22, 'g', 'G', 7, 0, 0, 0x22},  {"h", 0x23, 'h', 'H', 8, 0, 0, 0x23},
    {"j", 0x24, 'j', 'J', 10, 0, 0, 0x24}, {"k", 0x25, 'k', 'K', 11, 0, 0, 0x25},
    {"l", 0x26, 'l', 'L', 12, 0, 0, 0x26}, {";", 0x27, ';', ':', 0, 0, 0, 0x27},
    {"'", 0x28, '\'', '"', 0, 0, 0, 0x28}, {"`", 0x29, '`', '~', 0, 0, 0, 0x29},
    {"\\", 0x2B, '\\', '|', 28, 0, 0, 0x2B},
    {"z", 0x2C, 'z', 'Z', 26, 0, 0, 0x2C}, {"x", 0x2D, 'x', 'X', 24, 0, 0, 0x2D},
    {"c", 0x2E, 'c', 'C', 3, 0, 0, 0x2E},  {"v", 0x2F, 'v', 'V', 22, 0, 0, 0x2F},
    {"b", 0x30, 'b', 'B', 2, 0, 0, 0x30},  {"n", 0x31, 'n', 'N', 14, 0, 0, 0x31},
    {"m", 0x32, 'm', 'M', 13, 0, 0, 0x32}, {",", 0x33, ',', '<', 0, 0, 0, 0x33},
    {".", 0x34, '.', '>', 0, 0, 0, 0x34},  {"/", 0x35, '/', '?', 0, 0, 0, 0x35},
    {"Space", 0x39, ' ', ' ', ' ', 0, 0, 0},
    {"F1", 0x3B, 0, 0, 0, 0x54, 0x5E, 0x68}, {"F2", 0x3C, 0, 0, 0, 0x55, 0x5F, 0x69},
    {"F3", 0x3D, 0, 0, 0, 0x56, 0x60, 0x6A}, {"F4", 0x3E, 0, 0, 0, 0x57, 0x61, 0x6B},
    {"F5", 0x3F, 0, 0, 0, 0x58, 0x62, 0x6C}, {"F6", 0x40, 0, 0, 0, 0x59, 0x63, 0x6D},
    {"F7", 0x41, 0, 0, 0, 0x5A, 0x64, 0x6E}, {"F8", 0x42, 0, 0, 0, 0x5B, 0x65, 0x6F},
    {"F9", 0x43, 0, 0, 0, 0x5C, 0x66, 0x70}, {"F10", 0x44, 0, 0, 0, 0x5D, 0x67, 0x71},
    {"Home", 0x47, 0, 0, 0, 0, 0x77, 0x97}, {"Up", 0x48, 0, 0, 0, 0, 0x8D, 0x98},
    {"PgUp", 0x49, 0, 0, 0, 0, 0x84, 0x99}, {"Left", 0x4B, 0, 0, 0, 0, 0x73, 0x9B},
    {"Right", 0x4D, 0, 0, 0, 0, 0x74, 0x9D}, {"End", 0x4F, 0, 0, 0, 0, 0x75, 0x9F},
    {"Down", 0x50, 0, 0, 0, 0, 0x91, 0xA0}, {"PgDn", 0x51, 0, 0, 0, 0, 0x76, 0xA1},
    {"Insert", 0x52, 0, 0, 0, 0, 0x92, 0xA2}, {"Delete", 0x53, 0, 0, 0, 0, 0x93, 0xA3},
};

} // namespace

// The pointer returned points into the static table, so it stays valid for the whole run and is
// never freed. A null or empty name gives null.
const Key* find(const char* name) {
    if (!name || !*name)
        return nullptr;
    // One-character names are compared by their lowered character, so "A" finds the entry "a". The
    // names hold the unshifted characters: "!" finds nothing here, though for_char finds its key.
    // The cast is needed because tolower is undefined for negative char values.
    if (!name[1]) {
        const char c = char(std::tolower(static_cast<unsigned char>(name[0])));
        for (const Key& k : table)
            if (k.name[1] == '\0' && k.name[0] == c)
                return &k;
        return nullptr;
    }
    for (const Key& k : table)
        if (strcasecmp(k.name, name) == 0)
            return &k;
    // Other spellings are tried only after the whole table failed. Each call passes a name the
    // table holds, so the recursion ends one level down.
    if (strcasecmp(name, "Escape") == 0) return find("Esc");
    if (strcasecmp(name, "Return") == 0) return find("Enter");
    if (strcasecmp(name, "Del") == 0) return find("Delete");
    if (strcasecmp(name, "Ins") == 0) return find("Insert");
    if (strcasecmp(name, "PageUp") == 0) return find("PgUp");
    if (strcasecmp(name, "PageDown") == 0) return find("PgDn");
    return nullptr;
}

// Control characters give null: the tests against 32 skip the 13 of Enter, the 9 of Tab and the
// like, which callers reach by name through find. When the result is null, *shift is left as it
// was.
const Key* for_char(char c, bool* shift) {
    for (const Key& k : table) {
        if (k.plain && k.plain == static_cast<unsigned char>(c) && k.plain >= 32) {
            *shift = false;
            return &k;
        }
    }
    // Reached only when no key gives c alone: 'A' matches nothing above, then the "a" entry here,
    // with *shift true. Space has the same character in both columns and is already found above,
    // without Shift.
    for (const Key& k : table) {
        if (k.shifted && k.shifted == static_cast<unsigned char>(c) && k.shifted >= 32) {
            *shift = true;
            return &k;
        }
    }
    return nullptr;
}

// One modifier decides, in the order Alt, Ctrl, Shift, so Ctrl+Alt counts as Alt. Other bits of
// the shift byte are ignored. The outputs are written only when the result is true.
bool code(const Key& k, uint8_t modifiers, uint8_t* ascii, uint8_t* scan) {
    const auto extended = [&](uint8_t s) {
        *ascii = 0;
        *scan = s ? s : k.scan;
        return true;
    };
    // An Alt code of 0 means no keystroke, as with Space.
    if (modifiers & ALT)
        return k.alt_scan ? extended(k.alt_scan) : false;
    // The ASCII column comes first, then the extended one: Ctrl+C gives 3 with scan 0x2E, Ctrl+2
    // gives 0 with 0x03, and Ctrl+1 has neither and gives false.
    if (modifiers & CTRL) {
        if (k.ctrl) {
            *ascii = k.ctrl;
            *scan = k.scan;
            return true;
        }
        return k.ctrl_scan ? extended(k.ctrl_scan) : false;
    }
    if (modifiers & (LSHIFT | RSHIFT)) {
        if (k.shifted) {
            *ascii = k.shifted;
            *scan = k.scan;
            return true;
        }
        // Shift always gives a keystroke: Shift+F1 is 0 with 0x54, while Shift+Up has no code of
        // its own and falls back to its plain scan 0x48.
        return extended(k.shift_scan);
    }
    if (k.plain) {
        *ascii = k.plain;
        *scan = k.scan;
        return true;
    }
    // Passing 0 selects the key's own scan code: F1 alone gives 0 with 0x3B.
    return extended(0);
}

} // namespace keys
