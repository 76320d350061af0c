// SPDX-License-Identifier: GPL-3.0-or-later
// serve's front ends beside SCPI (the Prometheus metrics, MQTT, the web page) and the
// service manager's notifications, as serve's loop calls them, for one supply or a bench of
// them. They answer from each supply's latest snapshot; the changes they are asked for go to
// that supply's device as jobs, one front end's at a time for each supply, and the outcomes
// come back to them on the loop. None of them ever waits.
#pragma once

#include "ctl/args.h"
#include "ctl/serve/device.h"
#include "platform/socket.h"

#include <string>
#include <vector>

namespace frontends {

// What is served: the server's name (the one supply's, or the bench's) and each supply's
// identity (name, device, version), in order.
struct Plan {
    std::string name;
    bool bench = false;
    std::vector<frontend::Snapshot> supplies;
};

// Checks the options and takes the addresses and files (before any probe: a fault costs the
// supplies nothing). 0, or the exit code after one line.
int open(const Args& a, const Plan& plan);
// After the probe: the first snapshots, MQTT connects, the service manager is told the
// server is ready. devices: in the plan's order, owned by the caller until close().
void start(const std::string& status, const std::vector<core::Device*>& devices);
// Whether any front end beside SCPI is open.
bool any();
// The handles to poll beside SCPI's, appended to watches.
void add_watches(std::vector<net::Watch>& watches);
// The longest wait for the loop: at most at_most ms.
int timeout_ms(int at_most);
// After the loop's wait, whatever woke it: answers scrapes, services MQTT, hands the
// requests to the devices and the outcomes back.
void service();
// A new snapshot of one supply (s.name): the page's events, MQTT's state, the metrics, the
// service manager's status and the journal's line when its link changed.
void snapshot(const frontend::Snapshot& s);
// STOPPING, "offline", the listeners closed.
void close();

} // namespace frontends
