// SPDX-License-Identifier: GPL-3.0-or-later
// The front ends' changes beyond a set-point: the memories read, recalled and stored, the
// program read, put, run and stopped. Each value is checked as zulctl's commands check it;
// a supply's memories and program are taken only when two reads agree (ctl/stored.h).
#pragma once

#include "ctl/front/frontend.h"
#include "protocol/CHECKS.h"
#include "protocol/SUPPLY.h"

#include <string>

// A program as the text of a .csv program file, checked against the limits. 0 with out
// filled, else 1 with why set to one line.
int program_from_csv(const std::string& text, ProgRec& out, std::string& why, const Limits& limits);

namespace actions {

// Carries out one request on the supply (not a set-point: the core does those). The outcome
// with what was read or done as JSON members.
frontend::SetOutcome carry_out(Supply& supply, const frontend::SetRequest& r);

} // namespace actions
