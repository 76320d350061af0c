// SPDX-License-Identifier: GPL-3.0-or-later
// Setting the supply's output: the one way every program sets its voltage and current.
#pragma once

#include "protocol/CHECKS.h"
#include "protocol/SUPPLY.h"

#include <cstdint>

// What came of setting the output. volt and curr are VOLT's and CURR's exchange results
// (EXCHANGE_OK for one not asked for); refused_text is 0 when both texts passed their check,
// else the ValueType of the first that did not, and then nothing was sent.
struct OutputResult {
    int refused_text = 0;
    int16_t volt = 0;
    int16_t curr = 0;
    bool read_back = false;   // GEEP was sent, so SVOLT and SCURR are what the supply holds
    // A value beyond the limits of a supply that came back with lower ones: not sent.
    bool refused_by_limits() const;
    bool ok() const;
};

// Sets the output from typed texts ("dd.d" volts, "d.dd" amperes; nullptr leaves that one as
// it is): both checked first as the Setting dialog's fields are (checking, against VMAX and
// CMAX), then the voltage into NormData.volt and SVOLT and VOLT sent, then the current into
// NormData.curr and SCURR and CURR sent. When the supply heard other digits or refused a value
// (EXCHANGE_BAD_ECHO, EXCHANGE_NOT_SENT), the set-points are read back with GEEP. The texts
// are not changed.
// The supply's, or under the design's name the window's.
OutputResult set_output(Supply& supply, const char* volt_text, const char* curr_text);
inline OutputResult set_output(const char* volt_text, const char* curr_text) { return set_output(PSU, volt_text, curr_text); }

// One level of the output, as every program sets it (the Setting dialog through set_output,
// zulctl's set, the server): the code ("ddd": 0.1 V for CHECK_VOLT, 0.01 A for CHECK_CURR)
// into the reading's field and the set-point, then VOLT or CURR sent. Its exchange result;
// the caller checked the code.
int16_t send_level(Supply& supply, ValueType type, const char* code);
