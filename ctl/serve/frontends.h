// SPDX-License-Identifier: GPL-3.0-or-later
// serve's front ends beside SCPI (Prometheus metrics, MQTT) and the service manager's
// notifications, as serve's loop calls them. Until the server has a core that owns the
// supply, this also holds the core's share for them: the poll at --interval that fills the
// snapshot, and the set requests carried out in turn. The front ends never touch the line.
#pragma once

#include "ctl/args.h"

#include <string>
#include <vector>

// Defined in ctl/wait.cpp: while set, the run-time library's waits (an exchange's fixed
// waits) go through it, so that the front ends answer from what they hold meanwhile.
extern void (*wait_hook)(bool (*done)(), unsigned milliseconds);

namespace frontends {

// Checks the options and takes the addresses and files (before the probe: a fault costs the
// supply nothing). 0, or the exit code after one line on stderr.
int open(const Args& a);
// SCPI's clients within an exchange's waits: handles appends theirs to the wait's, and serve
// is called after each wait (the line held: core::hold_line) with which handles are ready,
// SCPI's from first on. Set before start.
void serve_beside(void (*handles)(std::vector<int>&), void (*serve)(const std::vector<bool>& ready, size_t first));
// After the probe and SESS: the first poll, MQTT connects, the service manager is told the
// server is ready. status: what serve serves, for the service manager.
void start(const Args& a, const std::string& status);
// The handles to poll beside SCPI's, appended to handles.
void add_handles(std::vector<int>& handles);
// The longest wait for the loop: at most at_most ms.
int timeout_ms(int at_most);
// After the loop's wait, whatever woke it: answers scrapes, services MQTT, carries out one
// set request and polls the supply when due.
void service();
// STOPPING, "offline", the listeners closed.
void close();

} // namespace frontends
