// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/OUTPUT.h"

#include "protocol/CHECKS.h"
#include "protocol/COMPORT.h"

#include <cstring>

namespace {

// Copies at most size-1 characters and always terminates.
void copy_text(char* dst, size_t size, const char* src)
{
    size_t n = std::strlen(src);
    if (n > size - 1) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A checked text in its normal form, and the same as a code.
struct Value {
    char text[88] = {};
    bool valid = false;
    Value(const char* typed, ValueType type)
    {
        copy_text(text, 82, typed);
        valid = checking(text, type) == 0;
    }
    template <size_t N>
    void store(char (&slot)[N], DotType to_code) const
    {
        char buf[88];
        std::memcpy(buf, text, sizeof buf);
        add_del_dot(buf, to_code);
        copy_text(slot, N, buf);
    }
};

} // namespace

bool OutputResult::refused_by_limits() const
{
    return volt == EXCHANGE_NOT_SENT || curr == EXCHANGE_NOT_SENT;
}

bool OutputResult::ok() const
{
    return refused_text == 0 && volt == EXCHANGE_OK && curr == EXCHANGE_OK;
}

OutputResult set_output(const char* volt_text, const char* curr_text)
{
    OutputResult r;
    const Value volt(volt_text ? volt_text : "", CHECK_VOLT);
    const Value curr(curr_text ? curr_text : "", CHECK_CURR);
    if (volt_text && !volt.valid) {
        r.refused_text = CHECK_VOLT;
        return r;
    }
    if (curr_text && !curr.valid) {
        r.refused_text = CHECK_CURR;
        return r;
    }
    if (volt_text) {
        volt.store(NormData.volt, VOLT_TEXT_TO_CODE);
        volt.store(SVOLT, VOLT_TEXT_TO_CODE);
        r.volt = VOLT();
    }
    if (curr_text) {
        curr.store(NormData.curr, CURR_TEXT_TO_CODE);
        curr.store(SCURR, CURR_TEXT_TO_CODE);
        r.curr = CURR();
    }
    if (r.refused_by_limits() || r.volt == EXCHANGE_BAD_ECHO || r.curr == EXCHANGE_BAD_ECHO) {
        GEEP();
        r.read_back = true;
    }
    return r;
}
