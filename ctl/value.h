// SPDX-License-Identifier: GPL-3.0-or-later
// The one grammar for every number a user gives zulctl (options, words, program CSV files,
// SCPI parameters) and the one rounding to the supply's steps.
//
// A number is ASCII digits with at most one '.', an optional leading '+' and an optional
// exponent (e or E, an optional sign, digits): "12.5", "+.5", "1e1", "125E-1". Nothing else:
// no comma, no blank inside, no '-' (no value of the supply is negative), no empty text.
// SCPI parameters may add a unit after it, with or without blanks: V, mV, kV for volts,
// A, mA for amperes, in any case.
//
// A voltage goes to the supply in steps of 0.1 V, a current in steps of 0.01 A: the exact
// decimal value is rounded once to the nearest step, a half step up (12.345 V is 12.3 V,
// 12.35 V is 12.4 V, 1.255 A is 1.26 A).
#pragma once

#include <string>

namespace value {

enum Fault {
    OK = 0,
    MALFORMED,     // not a number of the grammar
    BAD_SUFFIX,    // a number with a unit that is not the quantity's
    NOT_WHOLE,     // a fraction where only whole numbers are taken
    TOO_LOW,       // below the smallest step (a voltage may be 0)
    TOO_HIGH,      // above the limit, after rounding
};

enum Quantity { VOLTS = 1, AMPERES = 2 };

// An exact decimal: digits (no leading zeros, "" for zero) times ten to the power exp.
struct Decimal {
    std::string digits;
    int exp = 0;
};

// The grammar, without units. OK with d filled, else MALFORMED.
Fault parse(const std::string& text, Decimal& d);
// The grammar with an SCPI unit of quantity q after the number (none means the base unit).
Fault parse_with_unit(const std::string& text, Quantity q, Decimal& d);

// d rounded to the nearest whole number, a half up; saturates at cap.
long rounded(const Decimal& d, long cap);
// d in whole numbers: false when it has a fraction or exceeds cap.
bool whole(const Decimal& d, long cap, long& n);
// d as a double (for seconds of intervals).
double as_double(const Decimal& d);

// A level of quantity q as the supply takes it: rounded once to its step, then held to
// 0 (volts) or 1 step (amperes) and max_code. OK with code set (the step count, 0-999).
Fault level(const Decimal& d, Quantity q, int max_code, int& code);

// The supply's three-digit code of a step count ("125"); the display form ("12.5 V",
// "0.50 A"); the exact typed value in the same units ("12.345 V").
std::string code_text(int code);
std::string level_text(int code, Quantity q);
std::string decimal_text(const Decimal& d);

// Why a fault refused typed, in words, for one line on stderr: "voltage 12,5 is not a
// number", "current 3 is above the limit 2.50 A".
std::string why(Fault f, const std::string& typed, Quantity q, int max_code);

} // namespace value

// The grammar as zulctl's commands and front ends use it, on the supply's codes.

// A code as a number (0.1 V or 0.01 A units).
double volts(const char* code);
double amperes(const char* code);
const char* mode_name(int mode);   // "CV" or "CC"

// A number of the one grammar: false when it is none; v its value.
bool plain_number(const std::string& s, double& v);
// A whole number of the grammar, 0 to cap.
bool whole_number(const std::string& s, long cap, long& n);

// Checks a typed voltage (type 1) or current (type 2): the grammar, one rounding to the
// supply's step, at least one step (a voltage may be 0) and at most max_code. true with code
// (3 digits) set and, when rounding is given, a note when the value was rounded ("" when it
// was exact); false with why set to one line.
bool check_value(const std::string& typed, int type, int max_code, char (&code)[4], std::string& why,
                 std::string* rounding = nullptr);
