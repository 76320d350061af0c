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

// A code as the supply and the program files carry it: 0 when code is exactly its digits
// (3 for type 1 voltage and 2 current, 2 for type 3 minutes and 4 seconds) and its value
// passes the check above; 1 otherwise.
int16_t checking_code(const char* code, int type);
