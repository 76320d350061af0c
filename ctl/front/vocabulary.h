// SPDX-License-Identifier: GPL-3.0-or-later
// The one vocabulary of the front ends' JSON (the page's state and answers, MQTT's state and
// results): what is written of a supply and how a set-point is read, in one place. Each
// function writes object members without the braces, each member led by a comma, so that a
// front end puts its own members around them. The keys of the last release are written
// beside the new ones where a front end had them (old_keys) and go in 1.2.0.
#pragma once

#include "ctl/front/frontend.h"

#include <map>
#include <string>

namespace vocabulary {

// A number as the front ends write it (printf's format; "%.1f" for volts).
std::string number(const char* format, double v);

// The last reading: t (Unix s), time (ISO 8601 UTC), voltage_V, current_A, power_W, mode
// ("CV"/"CC"), running.
std::string reading(const frontend::Snapshot& s);
// The set-point: voltage_set_V, current_set_A (old: set_voltage_V, set_current_A).
std::string set_point(double volts, double amperes, bool old_keys);
// The limits: voltage_max_V, current_max_A (old: limit_voltage_V, limit_current_A).
std::string limits(double volts, double amperes, bool old_keys);
// What was delivered since the server started: charge_Ah, energy_Wh.
std::string totals(const frontend::Snapshot& s);

// A set-point change as every front end takes it: a flat JSON object with voltage_set_V (or
// the older voltage) and/or current_set_A (or current), each a number or a string of plain
// text (null: not given). The values are kept as text; the core checks them as every other
// value. Any other key is refused. false with why (one line).
bool read_set_point(const std::string& body, frontend::SetRequest& r, std::string& why);
// The same for members already read (json::members with the strings' flags).
bool read_set_point(const std::map<std::string, std::string>& members, const std::map<std::string, bool>& strings,
                    frontend::SetRequest& r, std::string& why);

} // namespace vocabulary
