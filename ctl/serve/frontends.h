// SPDX-License-Identifier: GPL-3.0-or-later
// serve's front ends beside SCPI (the Prometheus metrics, MQTT, the web page) and the
// service manager's notifications, as serve's loop calls them. They answer from the
// supply's latest snapshot; the changes they are asked for go to the supply's device as
// jobs, and the outcomes come back to them on the loop. None of them ever waits.
#pragma once

#include "ctl/args.h"
#include "ctl/serve/device.h"
#include "platform/socket.h"

#include <string>
#include <vector>

namespace frontends {

// Checks the options and takes the addresses and files (before the probe: a fault costs the
// supply nothing). name and device: the supply's. 0, or the exit code after one line.
int open(const Args& a, const std::string& name, const std::string& device);
// After the probe: the first snapshot, MQTT connects, the service manager is told the
// server is ready. status: what serve serves, for the service manager.
void start(const Args& a, const std::string& status, core::Device& device);
// Whether any front end beside SCPI is open.
bool any();
// The handles to poll beside SCPI's, appended to watches.
void add_watches(std::vector<net::Watch>& watches);
// The longest wait for the loop: at most at_most ms.
int timeout_ms(int at_most);
// After the loop's wait, whatever woke it: answers scrapes, services MQTT, hands the
// requests to the device and the outcomes back.
void service(core::Device& device);
// A new snapshot of the supply: the page's events, MQTT's state, the service manager's status.
void snapshot(const frontend::Snapshot& s);
// STOPPING, "offline", the listeners closed.
void close();

} // namespace frontends
