// SPDX-License-Identifier: GPL-3.0-or-later
// The one number grammar and the one rounding: tables of text -> value, text -> fault.
#include "ctl/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using value::AMPERES;
using value::VOLTS;

// Each text goes through parse() alone, and an accepted one is printed back with decimal_text().
// That compares the exact decimal and not a binary approximation: "125E-1" has to come back as
// "12.5", "007" as "7" and "0.000" as "0".
TEST(Value, TheGrammarTakesDigitsOnePointAnExponentAndALeadingPlusOnly) {
    struct Case {
        const char* text;
        bool ok;
        const char* exact;   // the exact decimal it reads as
    };
    // strtod() would take several of the refused texts, among them " 12", "0x10", "inf" and "nan",
    // so a parser resting on it alone fails here. A point needs a digit on at least one side (".5"
    // and "5." pass, "." does not), and an exponent needs digits both before and after its letter.
    const std::vector<Case> cases = {
        {"12.5", true, "12.5"},     {"+12.5", true, "12.5"},   {".5", true, "0.5"},
        {"5.", true, "5"},          {"007", true, "7"},        {"0", true, "0"},
        {"0.000", true, "0"},       {"1e1", true, "10"},       {"125E-1", true, "12.5"},
        {"1.5e+1", true, "15"},     {"12.345", true, "12.345"}, {"1e-3", true, "0.001"},
        {"", false, ""},            {"-", false, ""},          {".", false, ""},
        {"+", false, ""},           {"-1", false, ""},         {"12,5", false, ""},
        {"12 5", false, ""},        {" 12", false, ""},        {"12 ", false, ""},
        {"1-2", false, ""},         {"1..2", false, ""},       {"1.2.3", false, ""},
        {"++1", false, ""},         {"1e", false, ""},         {"1e+", false, ""},
        {"e5", false, ""},          {"0x10", false, ""},       {"inf", false, ""},
        {"nan", false, ""},         {"12V", false, ""},        {"\xd9\xa1", false, ""},
        {"\xef\xbc\x91", false, ""}, {"1\t", false, ""},       {"1\n", false, ""},
        {"11111111111111111111111111111111111111111111111111111111111111111", false, ""},   // 65 digits
    };
    for (const auto& c : cases) {
        value::Decimal d;
        const bool ok = value::parse(c.text, d) == value::OK;
        EXPECT_EQ(ok, c.ok) << "'" << c.text << "'";
        // The printed text is compared when both sides agree on success. After a refusal d has no
        // agreed content, so it is not looked at.
        if (ok && c.ok) {
            EXPECT_EQ(value::decimal_text(d), c.exact) << "'" << c.text << "'";
        }
    }
}

// A code counts steps, 0.1 for VOLTS and 0.01 for AMPERES. 1.255 A is 125.5 steps and goes up to
// 126, while 1.2549 A is 125.49 steps and stays at 125.
TEST(Value, OneRoundingToTheStepAHalfStepUpAndTheLimits) {
    struct Case {
        const char* text;
        value::Quantity q;
        int max_code;
        value::Fault fault;
        int code;
    };
    // The lower limit looks at the value before rounding: 0.05 V would round up to code 1, yet it
    // is TOO_LOW. The upper limit looks at the rounded code: 30.04 V becomes 300 and passes, 30.05
    // V becomes 301 and does not. Zero is a level for volts but not for amperes. The exponents of
    // seven nines must end in a fault, without overflow.
    const std::vector<Case> cases = {
        {"12.345", VOLTS, 300, value::OK, 123},   // rounded once: not 12.35 and then 12.4
        {"12.349", VOLTS, 300, value::OK, 123},
        {"12.35", VOLTS, 300, value::OK, 124},
        {"12.3499999999999", VOLTS, 300, value::OK, 123},
        {"9.96", VOLTS, 300, value::OK, 100},
        {"0", VOLTS, 300, value::OK, 0},
        {"0.1", VOLTS, 300, value::OK, 1},
        {"0.05", VOLTS, 300, value::TOO_LOW, 0},
        {"0.099", VOLTS, 300, value::TOO_LOW, 0},
        {"30.04", VOLTS, 300, value::OK, 300},
        {"30.05", VOLTS, 300, value::TOO_HIGH, 0},
        {"1e9", VOLTS, 300, value::TOO_HIGH, 0},
        {"1e9999999", VOLTS, 999, value::TOO_HIGH, 0},
        {"1e-9999999", VOLTS, 999, value::TOO_LOW, 0},
        {"99.94", VOLTS, 999, value::OK, 999},
        {"99.95", VOLTS, 999, value::TOO_HIGH, 0},
        {"1.255", AMPERES, 250, value::OK, 126},
        {"1.2549", AMPERES, 250, value::OK, 125},
        {"0.01", AMPERES, 250, value::OK, 1},
        {"0.009", AMPERES, 250, value::TOO_LOW, 0},
        {"0", AMPERES, 250, value::TOO_LOW, 0},
        {"2.504", AMPERES, 250, value::OK, 250},
        {"2.505", AMPERES, 250, value::TOO_HIGH, 0},
    };
    for (const auto& c : cases) {
        value::Decimal d;
        ASSERT_EQ(value::parse(c.text, d), value::OK) << c.text;
        // No level has code -1, so a level() that returns OK without storing a code shows up in
        // the comparison below.
        int code = -1;
        EXPECT_EQ(value::level(d, c.q, c.max_code, code), c.fault) << c.text;
        if (c.fault == value::OK) {
            EXPECT_EQ(code, c.code) << c.text;
        }
    }
}

// The multiplier applies before the one rounding: 1255 mA is 1.255 A and so code 126. Case does
// not matter, and "MV" is milli, so "12000 MV" is 12.0 V. In "1E3mV" the E belongs to the number,
// giving 1000 mV and code 10. A good number with the wrong unit is BAD_SUFFIX; a bad or absent
// number is MALFORMED.
TEST(Value, ScpiUnitsAndTheirMultipliers) {
    struct Case {
        const char* text;
        value::Quantity q;
        value::Fault fault;
        int code;   // after the rounding, limits 999
    };
    const std::vector<Case> cases = {
        {"12.5V", VOLTS, value::OK, 125},    {"12.5 V", VOLTS, value::OK, 125},
        {"12000mV", VOLTS, value::OK, 120},  {"12000 MV", VOLTS, value::OK, 120},
        {"0.0125kV", VOLTS, value::OK, 125}, {"500mA", AMPERES, value::OK, 50},
        {"1.5a", AMPERES, value::OK, 150},   {"1255 mA", AMPERES, value::OK, 126},
        {"12.5A", VOLTS, value::BAD_SUFFIX, 0}, {"500mV", AMPERES, value::BAD_SUFFIX, 0},
        {"12X", VOLTS, value::BAD_SUFFIX, 0},  {"1kA", AMPERES, value::BAD_SUFFIX, 0},
        {"V", VOLTS, value::MALFORMED, 0},     {"12,5V", VOLTS, value::MALFORMED, 0},
        {"1 2V", VOLTS, value::MALFORMED, 0},  {"-5V", VOLTS, value::MALFORMED, 0},
        {"1e", VOLTS, value::MALFORMED, 0},    {"1E3mV", VOLTS, value::OK, 10},
    };
    for (const auto& c : cases) {
        value::Decimal d;
        value::Fault f = value::parse_with_unit(c.text, c.q, d);
        int code = -1;
        // level() runs after a successful parse only, so f keeps the first fault and a BAD_SUFFIX
        // is not overwritten.
        if (f == value::OK)
            f = value::level(d, c.q, 999, code);
        EXPECT_EQ(f, c.fault) << c.text;
        if (c.fault == value::OK) {
            EXPECT_EQ(code, c.code) << c.text;
        }
    }
}

// whole() judges the value, not its spelling: "3.0" and "1e1" are whole, and 3.5 is refused
// instead of rounded. "1e99" is far outside a long and has to fail the cap without overflowing.
TEST(Value, WholeNumbersAndTheTextsOfALevel) {
    struct Case {
        const char* text;
        long cap;
        bool ok;
        long n;
    };
    const std::vector<Case> cases = {
        {"3", 9, true, 3}, {"+3", 9, true, 3}, {"3.0", 9, true, 3}, {"3.5", 9, false, 0},
        {"10", 9, false, 0}, {"1e1", 99, true, 10}, {"0", 9, true, 0}, {"1e99", 9, false, 0},
    };
    for (const auto& c : cases) {
        value::Decimal d;
        ASSERT_EQ(value::parse(c.text, d), value::OK) << c.text;
        long n = -1;
        EXPECT_EQ(value::whole(d, c.cap, n), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(n, c.n) << c.text;
        }
    }
    // The number of decimals follows the step, so a trailing zero stays: code 50 is "0.50 A".
    // code_text() pads to three digits.
    EXPECT_EQ(value::level_text(5, VOLTS), "0.5 V");
    EXPECT_EQ(value::level_text(125, VOLTS), "12.5 V");
    EXPECT_EQ(value::level_text(50, AMPERES), "0.50 A");
    EXPECT_EQ(value::code_text(7), "007");
}

} // namespace
