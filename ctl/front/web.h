// SPDX-License-Identifier: GPL-3.0-or-later
// serve --http: one page with the live plot, the state and the controls, its event stream,
// its API and the readings of the last day as a log. It answers from what it holds; the
// changes it is asked for wait in its queue for the core, and each is answered with what the
// core applied. What it keeps from one run to the next (the sessions of a token, the
// readings) is in the state folder (ctl/front/web_auth.h, ctl/front/web_log.h).
#pragma once

#include "ctl/args.h"
#include "ctl/front/frontend.h"

#include <string>
#include <vector>

namespace web {

// What the page serves: one supply of the old command line (its page at /, as it always
// was), or a bench (the bench's page at /, showing every supply; each supply's own page, event
// stream, API and download under /NAME/).
struct Plan {
    std::string name;                    // the server's: the supply's, or the bench's (--name)
    std::vector<std::string> supplies;   // by name, in the order given
    bool bench = false;
};

// Checks --http, --token-file and --keep-readings, listens and takes the state folder (before
// the probe). 0, or the exit code after one line on stderr.
int open(const Args& a, const Plan& plan);
bool enabled();
// After the probe: each supply's block of readings begins (its header from the supply's
// first snapshot; snaps in the plan's order), and the address is told on stderr.
void start(const std::vector<frontend::Snapshot>& snaps);
int handle();
// How long the loop may wait before service() has work: at most at_most ms.
int timeout_ms(int at_most);
// Answers what is there; never waits and never touches the line.
void service();
// After every poll of a supply's core (snap.name says which): the reading into its history and
// its readings kept, and an event to every open page that shows it; sessions that have ended
// close their pages' streams.
void polled(const frontend::Snapshot& snap);
// The next change a page asked of a supply whose change before is answered; answer() gives
// it the outcome. Each supply's changes are taken in the order asked, one at a time.
struct Request {
    std::string supply;
    frontend::SetRequest set;
};
bool take_request(Request& r);
void answer(const std::string& supply, const frontend::SetOutcome& o, const frontend::Snapshot& snap);
void close();

} // namespace web
