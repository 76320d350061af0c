// SPDX-License-Identifier: GPL-3.0-or-later
// serve --http: one page with the live plot, the state and the controls, its event stream,
// its API and the readings of the last day as a log. It answers from what it holds; the
// changes it is asked for wait in its queue for the core, and each is answered with what the
// core applied. What it keeps from one run to the next (the sessions of a token, the
// readings) is in the state folder (ctl/front/web_auth.h, ctl/front/web_log.h).
#pragma once

#include "ctl/args.h"
#include "ctl/serve/frontend.h"

#include <string>
#include <vector>

namespace web {

// Checks --http, --token-file and --keep-readings, listens and takes the state folder (before
// the probe). 0, or the exit code after one line on stderr.
int open(const Args& a, const std::string& name);
bool enabled();
// After the probe: this run's block of readings begins (its header from the supply's first
// snapshot), and the address is told on stderr.
void start(const std::string& port_name, const frontend::Snapshot& snap);
int handle();
// How long the loop may wait before service() has work: at most at_most ms.
int timeout_ms(int at_most);
// Answers what is there; never waits and never touches the line.
void service();
// After every poll of the core: the reading into the history and the readings kept, and
// an event to every open page; sessions that have ended close their pages' streams.
void polled(const frontend::Snapshot& snap);
// The next change a page asked for; answer() gives it the outcome.
bool take_request(frontend::SetRequest& r);
void answer(const frontend::SetOutcome& o, const frontend::Snapshot& snap);
void close();

} // namespace web
