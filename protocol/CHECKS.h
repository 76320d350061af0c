// SPDX-License-Identifier: GPL-3.0-or-later
// The checks of a typed voltage, current, minutes or seconds value, shared by the dialogs
// and every program that sends values to the supply: one rule for all of them. Pure: no
// screen, no message box; the caller says what was wrong.
#pragma once

#include "protocol/DEVICE.h"

#include <cstdint>

// The field types of the checks; the values are the design's, and a type outside them is
// valid for every check.
enum ValueType : int { CHECK_VOLT = 1, CHECK_CURR = 2 };   // checking
enum TimeType : int { CHECK_MIN = 1, CHECK_SEC = 2 };      // checking_time
enum StepField : int { STEP_VOLT = 1, STEP_CURR = 2, STEP_MIN = 3, STEP_SEC = 4 };   // step_text_fails

// 0 valid (the text rewritten in place in its normal form: "dd.d" for a voltage, "d.dd"
// for a current), 1 invalid (the text unchanged). type a ValueType; any other type is
// valid and leaves the text alone. The limits are a supply's VMAX and CMAX (the design's
// names: the window's). text has room for at least 5 bytes.
struct Limits {
    float volts = 0, amperes = 0;
};
int16_t checking(char* text, int type, const Limits& limits);
inline int16_t checking(char* text, int type) { return checking(text, type, Limits{VMAX, CMAX}); }
// 0 valid (the text rewritten as the two digits of its value), 1 invalid (unchanged).
// type CHECK_MIN (0-99) or CHECK_SEC (0-59); any other type is valid. Room for 3 bytes.
int16_t checking_time(char* text, int type);

// The check Run makes of every step field before anything goes to the supply: the rules of a
// typed field, limits included, on the field's text (a StepField: voltage "dd.d", current
// "d.dd", minutes and seconds two digits each); a current of 0.00 passes, as the supply
// holds it in the steps it was never given. step_field_fails takes a record's content
// (voltage and current as codes). 1 when the field would put a wrong value on the wire.
int step_text_fails(const char* text, int type, const Limits& limits);
int step_field_fails(const char* stored, int type, const Limits& limits);
inline int step_text_fails(const char* text, int type) { return step_text_fails(text, type, Limits{VMAX, CMAX}); }
inline int step_field_fails(const char* stored, int type) { return step_field_fails(stored, type, Limits{VMAX, CMAX}); }
