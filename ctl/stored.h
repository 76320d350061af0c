// SPDX-License-Identifier: GPL-3.0-or-later
// A supply's stored memories and program steps as zulctl and the server take them. The
// protocol has no checksum, so a damaged digit can pass every check of a reply's shape: a
// read is taken only when two in a row agree; when they differ a third decides, and when it
// agrees with neither, nothing is taken and why names the field. (The window keeps the
// design's single read.)
#pragma once

#include "protocol/SUPPLY.h"

#include <string>

// GETM0 until two reads agree: true with the supply's PreSetData holding them (its loc
// "123456789"). false with why in words ("memory 6 voltage differed in three reads: 5.0 V,
// 6.0 V, 7.0 V", or the exchange's failure).
bool read_presets(Supply& supply, std::string& why);
// GETP the same way: true with the supply's ProgData holding the ten steps; steps are named
// 1-10, as zulctl prints them.
bool read_program(Supply& supply, std::string& why);
