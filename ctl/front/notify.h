// SPDX-License-Identifier: GPL-3.0-or-later
// The service manager's notifications (systemd's sd_notify): ready once the server serves,
// the watchdog's keep-alive from its loop, stopping at the end. Without a service manager
// (no NOTIFY_SOCKET) each call does nothing.
#pragma once

#include <string>

namespace notify {

void ready(const std::string& status);
// Call from every pass of the loop: pings the watchdog at half its interval.
void alive();
// How long the loop may wait until the next ping is due: at most at_most ms.
int timeout_ms(int at_most);
void status(const std::string& status);
void stopping();

} // namespace notify
