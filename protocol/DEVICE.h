// SPDX-License-Identifier: GPL-3.0-or-later
// The program's picture of the supply: every quantity as a short string of ASCII digits
// with an implied decimal point, as on the wire. The records belong to a supply object
// (protocol/SUPPLY.h) and start as all zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Present reading. volt: 3 digits in 0.1 V; curr: 3 digits in 0.01 A; mode: 0 C.V.,
// 1 C.C., 2 or more while a downloaded program runs (mode % 2 still tells C.V. from C.C.).
struct NormRec {
    char volt[4];
    char curr[4];
    int16_t mode;
};

// Ten-step program; every loop over steps runs voltages, currents, minutes, seconds.
struct ProgRec {
    char volt[10][4];
    char curr[10][4];
    char min[10][3];   // 00 to 99
    char sec[10][3];   // 00 to 59
};

// Nine presets; preset i is the supply's memory named by character i of loc ("123456789").
struct PreSetRec {
    char volt[9][4];
    char curr[9][4];
    char loc[10];
};

// The design's names of the records are the window's supply's (PSU, protocol/SUPPLY.h): the
// same objects, so the design's code reads as it was written. A program with other
// supplies (zulctl, the server) uses its Supply objects' members instead.
extern NormRec& NormData;
extern NormRec temp_normdata;     // the reading before the last status poll (the window's)
extern ProgRec& ProgData;
extern ProgRec temp_progdata;     // staging copy on the way to a program file (the window's)
extern PreSetRec& PreSetData;

// The supply's limits, from the probe (GMAX): codes, and the same in volts and amperes.
extern char (&VOLTMAX)[4];
extern char (&CURRMAX)[4];
extern float& VMAX;
extern float& CMAX;

// The supply's stored setting (GEEP), as codes.
extern char (&SVOLT)[20];
extern char (&SCURR)[20];

extern int16_t edited;            // 1 while a dialog holds changes not yet stored

// Which stored values came from a good reply or from the operator (a dialog, a program
// file): bit KNOWN_VOLT, KNOWN_CURR (and for steps KNOWN_MIN, KNOWN_SEC) per preset or
// step. A failed GETM0 or GETP clears them; what is not known is never sent. The _given
// bits: which of them the operator gave, so they stay the operator's when the supply comes
// back (it may be another one) while the rest is read again.
enum : uint8_t { KNOWN_VOLT = 1, KNOWN_CURR = 2, KNOWN_MIN = 4, KNOWN_SEC = 8 };
constexpr uint8_t KNOWN_ALL_PRESET = KNOWN_VOLT | KNOWN_CURR;
constexpr uint8_t KNOWN_ALL_STEP = KNOWN_VOLT | KNOWN_CURR | KNOWN_MIN | KNOWN_SEC;
extern uint8_t (&preset_known)[9];
extern uint8_t (&step_known)[10];
extern uint8_t (&preset_given)[9];
extern uint8_t (&step_given)[10];

// The window's serial object (serial/SERIAL.h), its supply's port.
class serial;
extern serial& Ser_Com;
// Break handler for ctrlbrk: masks Ser_Com's receive interrupt; returns 0 (abort the program).
int c_break();

// Counts the GETD replies taken into NormData, so that a caller can tell a fresh reading
// from one kept because the supply did not answer.
extern uint32_t& readings_taken;

// add_del_dot's conversions (the values are the design's; any other converts nothing).
enum DotType : int {
    VOLT_CODE_TO_TEXT = 0,   // voltage code -> "dd.d"
    CURR_CODE_TO_TEXT = 1,   // current code -> "d.dd"
    VOLT_TEXT_TO_CODE = 2,   // "dd.d" -> voltage code
    CURR_TEXT_TO_CODE = 3,   // "d.dd" -> current code
};

// Converts a code in place, by position only (a DotType); buf has room for 5 bytes.
void add_del_dot(char* buf, int type);

// Copies at most size-1 characters of src into a record's slot dst and always terminates it.
void copy_text(char* dst, size_t size, const char* src);
