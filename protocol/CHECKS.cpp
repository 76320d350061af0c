// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/CHECKS.h"

#include "protocol/DEVICE.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int has_letter(const char* text)
{
    for (const char* p = text; *p; ++p)
        if (is_letter(static_cast<unsigned char>(*p))) return 1;
    return 0;
}

} // namespace

int16_t checking(char* text, int type, const Limits& limits)
{
    if (type != CHECK_VOLT && type != CHECK_CURR) return 0;
    if (has_letter(text)) return 1;
    // Comparisons in float against the double constants, as the limits are floats.
    float v = static_cast<float>(std::atof(text));
    char out[32];
    if (type == CHECK_VOLT) {
        if (v < 0) return 1;
        if (v > limits.volts) return 1;
        if (v > 0 && v < 0.1) return 1;
        v += 0.0f;   // "-0" reads as negative zero: it is written as 0
        std::snprintf(out, sizeof out, "%2.1f", v);
        if (out[1] == '.') std::snprintf(out, sizeof out, "0%01.1f", v);
    } else {
        if (v <= 0) return 1;
        if (v > limits.amperes) return 1;
        if (v <= 0.009) return 1;
        std::snprintf(out, sizeof out, "%01.2f", v);
    }
    copy_text(text, 5, out);
    return 0;
}

int16_t checking_time(char* text, int type)
{
    if (type != CHECK_MIN && type != CHECK_SEC) return 0;
    if (has_letter(text)) return 1;
    long n = std::atol(text);
    long top = type == CHECK_MIN ? 99 : 59;
    if (n < 0 || n > top) return 1;
    // Every accepted text becomes the two digits of its value, as the file and PROP need.
    char out[24];
    std::snprintf(out, sizeof out, "%02ld", n);
    copy_text(text, 3, out);
    return 0;
}

// A step field's content as a record holds it (codes for voltage and current), checked as
// Run checks the editor's fields.
int step_field_fails(const char* stored, int type, const Limits& limits)
{
    if (type == STEP_VOLT || type == STEP_CURR) {
        // A code in display form, as a field shows it.
        char text[24] = {};
        copy_text(text, 20, stored);
        add_del_dot(text, type == STEP_VOLT ? VOLT_CODE_TO_TEXT : CURR_CODE_TO_TEXT);
        return step_text_fails(text, type, limits);
    }
    return step_text_fails(stored, type, limits);
}

int step_text_fails(const char* text, int type, const Limits& limits)
{
    char t[81];
    copy_text(t, sizeof t, text);
    switch (type) {
    case STEP_VOLT:
        return checking(t, CHECK_VOLT, limits) != 0 || std::strcmp(t, text) != 0;
    case STEP_CURR:
        // 0.00 A is what the supply itself holds in the steps it was never given.
        if (std::strcmp(text, "0.00") == 0) return 0;
        return checking(t, CHECK_CURR, limits) != 0 || std::strcmp(t, text) != 0;
    case STEP_MIN:
    case STEP_SEC:
        if (!is_digit(static_cast<unsigned char>(text[0])) ||
            !is_digit(static_cast<unsigned char>(text[1])) || text[2] != '\0')
            return 1;
        return checking_time(t, type == STEP_MIN ? CHECK_MIN : CHECK_SEC);
    default:
        return 0;
    }
}
