// SPDX-License-Identifier: GPL-3.0-or-later
// serve --http: one page with the live plot and the controls, its event stream, its API and
// the session's readings as a log. It answers from what it holds; the changes it is asked
// for wait in its queue for the core, and each is answered with what the core applied.
#pragma once

#include "ctl/args.h"
#include "ctl/serve/frontend.h"

#include <string>
#include <vector>

namespace web {

// Checks --http and --token-file and listens (before the probe). 0, or the exit code after
// one line on stderr.
int open(const Args& a, const std::string& name);
bool enabled();
// After the probe: the session's log begins (its header from the supply's first snapshot),
// and the address is told on stderr.
void start(const std::string& port_name, const frontend::Snapshot& snap);
int handle();
// How long the loop may wait before service() has work: at most at_most ms.
int timeout_ms(int at_most);
// Answers what is there; never waits and never touches the line.
void service();
// After every poll of the core: the reading into the history and the session's log, and
// an event to every open page.
void polled(const frontend::Snapshot& snap);
// The next change a page asked for; answer() gives it the outcome.
bool take_request(frontend::SetRequest& r);
void answer(const frontend::SetOutcome& o, const frontend::Snapshot& snap);
void close();

// The token check, in time independent of where the texts differ.
bool same_secret(const std::string& a, const std::string& b);

} // namespace web
