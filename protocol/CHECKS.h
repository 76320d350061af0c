// The checks of a typed voltage, current, minutes or seconds value, shared by the dialogs
// and every program that sends values to the supply: one rule for all of them. Pure: no
// screen, no message box; the caller says what was wrong.
#pragma once

#include <cstdint>

// 0 valid (the text rewritten in place in its normal form: "dd.d" for a voltage, "d.dd"
// for a current), 1 invalid (the text unchanged). type 1 voltage, 2 current; any other
// type is valid and leaves the text alone. The limits are VMAX and CMAX. text has room for
// at least 5 bytes.
int16_t checking(char* text, int type);
// 0 valid (the text rewritten as the two digits of its value), 1 invalid (unchanged).
// type 1 minutes (0-99), 2 seconds (0-59); any other type is valid. Room for 3 bytes.
int16_t checking_time(char* text, int type);

// The check Run makes of every step field before anything goes to the supply: the rules of a
// typed field, limits included, on the field's text (type 1 voltage "dd.d", 2 current
// "d.dd", 3 minutes, 4 seconds, each two digits); a current of 0.00 passes, as the supply
// holds it in the steps it was never given. step_field_fails takes a record's content
// (voltage and current as codes). 1 when the field would put a wrong value on the wire.
int step_text_fails(const char* text, int type);
int step_field_fails(const char* stored, int type);
