// SPDX-License-Identifier: GPL-3.0-or-later
// The Prometheus front end: GET /metrics in the text exposition format, answered from the
// last snapshot (never an exchange with the supply per scrape).
#pragma once

#include "ctl/front/frontend.h"
#include "ctl/front/http.h"

#include <string>
#include <vector>

namespace metrics {

// The exposition text of a snapshot. A stale reading is not current: zulan_up is 0 and the
// reading's gauges (voltage, current, power, mode, program) are left out; so are the
// set-point's and the limits' while the supply does not answer or they are not known from
// the supply that is there.
// A bench: every supply's samples, each with its name label, under one HELP and TYPE a family.
std::string exposition(const std::vector<frontend::Snapshot>& supplies);
std::string exposition(const frontend::Snapshot& s);

// "bench \"1\"" -> "bench \\\"1\\\"": a label value as the text format escapes it.
std::string label_value(const std::string& text);

// The HTTP answer for one request against the snapshot: /metrics, / (a pointer to it),
// 404 elsewhere, 405 for anything but GET and HEAD.
http::Response answer(const std::vector<frontend::Snapshot>& supplies, const std::string& method,
                      const std::string& path);

} // namespace metrics
