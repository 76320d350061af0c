// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace value {
namespace {

constexpr size_t max_text = 64;   // no number a user means is longer
constexpr int max_exp = 9999;     // beyond it every value saturates

// Plain ASCII ranges keep the locale out of the grammar and take a negative char without the cast
// std::isdigit would need.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The exponent of ten a step of q is.
int step_exp(Quantity q) { return q == VOLTS ? -1 : -2; }

} // namespace

// Collects the digits without their point, counts those after it, and turns that count and the
// written exponent into one power of ten, so no binary rounding occurs. d is written only on
// success.
Fault parse(const std::string& text, Decimal& d) {
    if (text.empty() || text.size() > max_text)
        return MALFORMED;
    size_t i = 0;
    if (text[0] == '+')
        ++i;
    std::string all;
    int fraction = 0, points = 0;
    for (; i < text.size() && (digit(text[i]) || text[i] == '.'); ++i) {
        if (text[i] == '.') {
            // A second point does not stop the scan; the count refuses it afterwards.
            ++points;
            continue;
        }
        all += text[i];
        if (points)
            ++fraction;
    }
    if (all.empty() || points > 1)
        return MALFORMED;
    long e = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            negative = text[i++] == '-';
        const size_t first = i;
        // Once e passes max_exp further digits are consumed but not added, so e stays at or below
        // 99999 however long the exponent is.
        for (; i < text.size() && digit(text[i]); ++i)
            if (e <= max_exp)
                e = e * 10 + (text[i] - '0');
        if (i == first)
            return MALFORMED;
        if (negative)
            e = -e;
    }
    if (i != text.size())
        return MALFORMED;
    // "12.50" arrives as digits 1250 with two after the point, so exp is -2; dropping the trailing
    // zero gives 125 and -1. Later tests rely on this shortest form: a negative exp then always
    // means a real fraction.
    long exp = e - fraction;
    const size_t lead = all.find_first_not_of('0');
    all = lead == std::string::npos ? "" : all.substr(lead);
    while (!all.empty() && all.back() == '0') {
        all.pop_back();
        ++exp;
    }
    if (exp > max_exp)
        exp = max_exp;
    if (exp < -max_exp)
        exp = -max_exp;
    d.digits = all;
    d.exp = all.empty() ? 0 : static_cast<int>(exp);
    return OK;
}

// Splits at the trailing run of letters: "500 mV" becomes "500" and "MV". A blank after the unit
// stays in the number part and makes it malformed.
Fault parse_with_unit(const std::string& text, Quantity q, Decimal& d) {
    size_t end = text.size();
    while (end > 0 && letter(text[end - 1]))
        --end;
    std::string number = text.substr(0, end), unit;
    for (size_t i = end; i < text.size(); ++i)
        unit += upper(text[i]);
    while (!number.empty() && (number.back() == ' ' || number.back() == '\t'))
        number.pop_back();
    // The number is judged before the unit, so BAD_SUFFIX is returned only when the number itself
    // is good.
    if (parse(number, d) != OK)
        return MALFORMED;
    if (unit.empty())
        return OK;
    struct Suffix {
        const char* text;
        Quantity q;
        int exp;
    };
    static const Suffix suffixes[] = {
        {"V", VOLTS, 0}, {"MV", VOLTS, -3}, {"KV", VOLTS, 3}, {"A", AMPERES, 0}, {"MA", AMPERES, -3},
    };
    for (const auto& s : suffixes)
        if (s.q == q && unit == s.text) {
            // The unit only shifts the exponent: 500 mV is 5 with exp 2, then -1, which is 0.5 V.
            // Zero keeps exp 0.
            if (!d.digits.empty())
                d.exp += s.exp;
            return OK;
        }
    // "1e": an exponent without its digits, not a unit.
    return unit == "E" ? MALFORMED : BAD_SUFFIX;
}

long rounded(const Decimal& d, long cap) {
    if (d.digits.empty())
        return 0;
    const long size = static_cast<long>(d.digits.size());
    if (d.exp >= 0) {
        // Up to 18 digits fit a 64-bit long. A longer number returns cap without being multiplied
        // out, which is right only for caps below that size.
        if (size + d.exp > 18)
            return cap;
        long n = 0;
        for (char c : d.digits)
            n = n * 10 + (c - '0');
        for (int k = 0; k < d.exp; ++k)
            n *= 10;
        return n < cap ? n : cap;
    }
    const long whole_digits = size + d.exp;   // digits before the point
    if (whole_digits > 18)
        return cap;
    long n = 0;
    for (long k = 0; k < whole_digits; ++k)
        n = n * 10 + (d.digits[static_cast<size_t>(k)] - '0');
    // The first digit after the point decides alone, because the digits are exact. 123.45 has
    // three whole digits and next is 4, giving 123; 123.5 gives 124. With a negative count the
    // value is below 0.1, so a zero stands in and nothing is rounded up.
    const char next = whole_digits >= 0 ? d.digits[static_cast<size_t>(whole_digits)] : '0';
    if (next >= '5')
        ++n;
    return n < cap ? n : cap;
}

bool whole(const Decimal& d, long cap, long& n) {
    if (d.exp < 0 && !d.digits.empty())
        return false;
    // Saturating one above cap lets a value that is too large be told from cap itself. n is
    // overwritten even when the result is false, and cap + 1 must not overflow.
    n = rounded(d, cap + 1);
    return n <= cap;
}

double as_double(const Decimal& d) {
    if (d.digits.empty())
        return 0;
    // The string handed to strtod has digits only, so the locale's decimal point does not matter.
    // Exponents beyond a double's range give infinity or 0.
    return std::strtod(d.digits.c_str(), nullptr) * std::pow(10.0, d.exp);
}

Fault level(const Decimal& d, Quantity q, int max_code, int& code) {
    // Dividing by the step is just an exponent shift on a copy: 12.35 V becomes 123.5 steps and
    // rounds to 124. The caller's d keeps the typed value.
    Decimal steps = d;
    if (!steps.digits.empty())
        steps.exp -= step_exp(q);
    // Below one step: the digits all lie after the point.
    const bool below_one = steps.digits.empty() || static_cast<long>(steps.digits.size()) + steps.exp <= 0;
    // Tested before rounding, so 0.05 V is TOO_LOW although half a step would round up to one. A
    // voltage of exactly zero passes.
    if (below_one && !(q == VOLTS && steps.digits.empty()))
        return TOO_LOW;
    // The cap of 1000 is one more than three digits can hold, so a saturated value still exceeds
    // any max_code up to 999.
    const long n = rounded(steps, 1000);
    if (n > max_code)
        return TOO_HIGH;
    code = static_cast<int>(n);
    return OK;
}

std::string code_text(int code) {
    // Each place is taken modulo ten, so a code outside 0 to 999 would silently lose its higher
    // digits.
    char c[4] = {static_cast<char>('0' + code / 100 % 10), static_cast<char>('0' + code / 10 % 10),
                 static_cast<char>('0' + code % 10), 0};
    return c;
}

std::string level_text(int code, Quantity q) {
    const std::string c = code_text(code);
    std::string t = q == VOLTS ? c.substr(0, 2) + "." + c.substr(2) : c.substr(0, 1) + "." + c.substr(1);
    // Volts have two places before the point, so code 050 gives "05.0" and loses one zero, while
    // 005 keeps one and reads "0.5".
    if (q == VOLTS && t[0] == '0')
        t.erase(0, 1);
    return t + (q == VOLTS ? " V" : " A");
}

std::string decimal_text(const Decimal& d) {
    if (d.digits.empty())
        return "0";
    if (d.exp >= 0)
        return d.exp > 12 ? d.digits + "e" + std::to_string(d.exp) : d.digits + std::string(static_cast<size_t>(d.exp), '0');
    // Counts the digits before the point; zero or less means leading zeros are needed. Digits 5
    // with exp -3 give -2 and print as 0.005.
    const long point = static_cast<long>(d.digits.size()) + d.exp;
    if (point < -12)
        return d.digits + "e" + std::to_string(d.exp);
    if (point <= 0)
        return "0." + std::string(static_cast<size_t>(-point), '0') + d.digits;
    return d.digits.substr(0, static_cast<size_t>(point)) + "." + d.digits.substr(static_cast<size_t>(point));
}

std::string why(Fault f, const std::string& typed, Quantity q, int max_code) {
    const std::string what = std::string(q == VOLTS ? "voltage " : "current ") + typed;
    switch (f) {
    case MALFORMED: {
        Decimal d;
        // The grammar has no minus sign, so the rest is parsed again: "-5" is reported as
        // negative, "-x" as not a number.
        if (!typed.empty() && typed[0] == '-' && parse(typed.substr(1), d) == OK)
            return what + " is negative";
        return (typed.empty() ? std::string(q == VOLTS ? "voltage ''" : "current ''") : what) +
               " is not a number (digits with at most one '.', e.g. " + (q == VOLTS ? "12.5)" : "1.25)");
    }
    case BAD_SUFFIX:
        return what + (q == VOLTS ? " has a unit other than V, mV, kV" : " has a unit other than A, mA");
    case NOT_WHOLE:
        return what + " is not a whole number";
    case TOO_LOW:
        return what + (q == VOLTS ? " is below 0.1 V (0 is allowed)" : " is below 0.01 A");
    case TOO_HIGH:
        return what + " is above the limit " + level_text(max_code, q);
    case OK:
        break;
    }
    return what;
}

} // namespace value

double volts(const char* code) { return std::atoi(code) / 10.0; }
double amperes(const char* code) { return std::atoi(code) / 100.0; }
const char* mode_name(int mode) { return mode % 2 ? "CC" : "CV"; }

bool plain_number(const std::string& s, double& v) {
    value::Decimal d;
    if (value::parse(s, d) != value::OK)
        return false;
    v = value::as_double(d);
    return true;
}

bool whole_number(const std::string& s, long cap, long& n) {
    value::Decimal d;
    return value::parse(s, d) == value::OK && value::whole(d, cap, n);
}

bool check_value(const std::string& typed, int type, int max_code, char (&code)[4], std::string& why,
                 std::string* rounding) {
    const auto q = type == 1 ? value::VOLTS : value::AMPERES;
    value::Decimal d;
    value::Fault f = value::parse(typed, d);
    int steps = 0;
    if (f == value::OK)
        f = value::level(d, q, max_code, steps);
    if (f != value::OK) {
        why = value::why(f, typed, q, max_code);
        return false;
    }
    // Four bytes are the three digits and the terminating zero. On a fault the function has
    // already returned with code untouched.
    std::memcpy(code, value::code_text(steps).c_str(), 4);
    if (rounding) {
        rounding->clear();
        const int places = type == 1 ? 1 : 2;
        // Exact when the typed value has no more places than the step.
        if (!d.digits.empty() && d.exp < -places)
            *rounding = std::string(type == 1 ? "voltage " : "current ") + value::decimal_text(d) +
                        (type == 1 ? " V" : " A") + " rounded to " + value::level_text(steps, q);
    }
    return true;
}
