// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/OUTPUT.h"

#include "protocol/CHECKS.h"
#include "protocol/SUPPLY.h"

#include <cstring>
#include <string>

namespace {

// A checked text in its normal form, and the same as a code.
struct Value {
    char text[88] = {};
    bool valid = false;
    Value(const char* typed, ValueType type, const Limits& limits)
    {
        // Checked in a copy, since checking rewrites its argument; at most 81 typed characters are
        // kept.
        copy_text(text, 82, typed);
        valid = checking(text, type, limits) == 0;
    }
    // The text as a code ("ddd").
    std::string code(DotType to_code) const
    {
        // Converted in a second copy, so text keeps its display form: "12.5" gives "125".
        char buf[88];
        std::memcpy(buf, text, sizeof buf);
        add_del_dot(buf, to_code);
        return std::string(buf, strnlen(buf, 3));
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

OutputResult set_output(Supply& supply, const char* volt_text, const char* curr_text)
{
    OutputResult r;
    const Limits limits{supply.VMAX, supply.CMAX};
    // A null text becomes "" only so that a Value can be built; its validity is ignored below,
    // where the pointer is tested first.
    const Value volt(volt_text ? volt_text : "", CHECK_VOLT, limits);
    const Value curr(curr_text ? curr_text : "", CHECK_CURR, limits);
    if (volt_text && !volt.valid) {
        r.refused_text = CHECK_VOLT;
        return r;
    }
    // Both texts are checked before either is sent, so a bad current cannot leave a new voltage
    // already set.
    if (curr_text && !curr.valid) {
        r.refused_text = CHECK_CURR;
        return r;
    }
    if (volt_text)
        r.volt = send_level(supply, CHECK_VOLT, volt.code(VOLT_TEXT_TO_CODE).c_str());
    // The current is sent even when the voltage exchange failed; each result is kept separately.
    if (curr_text)
        r.curr = send_level(supply, CHECK_CURR, curr.code(CURR_TEXT_TO_CODE).c_str());
    if (r.refused_by_limits() || r.volt == EXCHANGE_BAD_ECHO || r.curr == EXCHANGE_BAD_ECHO) {
        supply.GEEP();
        r.read_back = true;
    }
    return r;
}

int16_t send_level(Supply& supply, ValueType type, const char* code)
{
    const bool volt = type == CHECK_VOLT;
    // VOLT and CURR take no value, so the code is stored before the call. One sizeof serves both
    // fields, as volt and curr have equal sizes.
    copy_text(volt ? supply.NormData.volt : supply.NormData.curr, sizeof supply.NormData.volt, code);
    copy_text(volt ? supply.SVOLT : supply.SCURR, sizeof supply.SVOLT, code);
    return volt ? supply.VOLT() : supply.CURR();
}
