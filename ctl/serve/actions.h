// SPDX-License-Identifier: GPL-3.0-or-later
// The requests of serve's front ends beyond a new set-point: presets and the program, carried
// out on the supply in the core's turn, each value checked as the commands check it.
#pragma once

#include "ctl/serve/frontend.h"
#include "protocol/DEVICE.h"

#include <string>

// A program as the text of a .csv program file, checked against the supply's limits. 0 with
// out filled, else 1 with why set to one line.
int program_from_csv(const std::string& text, ProgRec& out, std::string& why);

namespace actions {

// Carries out r (any kind but set_point); the outcome says what now holds.
frontend::SetOutcome carry_out(const frontend::SetRequest& r);

} // namespace actions
