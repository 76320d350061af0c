// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/notify.h"

#include <chrono>
#include <cstdint>
#include <systemd/sd-daemon.h>

namespace notify {
namespace {

using clock = std::chrono::steady_clock;
bool watchdog_known = false;
uint64_t watchdog_us = 0;   // 0: no watchdog
clock::time_point next_ping;

} // namespace

void ready(const std::string& status) {
    sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
    alive();
}

// Meant to be called often: the first call asks for the watchdog interval and pings at once, later
// ones return until the next ping is due.
void alive() {
    if (!watchdog_known) {
        watchdog_known = true;
        if (sd_watchdog_enabled(0, &watchdog_us) <= 0)
            watchdog_us = 0;
        next_ping = clock::now();
    }
    if (watchdog_us == 0 || clock::now() < next_ping)
        return;
    sd_notify(0, "WATCHDOG=1");
    // Half the interval leaves room for a late call: with 30 s allowed, a ping goes out every 15
    // s.
    next_ping = clock::now() + std::chrono::microseconds(watchdog_us / 2);
}

int timeout_ms(int at_most) {
    if (!watchdog_known || watchdog_us == 0)
        return at_most;
    // Rounded up, so that a wait of this length does not end just before the ping is due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ping - clock::now()).count();
    return left < 0 ? 0 : left < at_most ? static_cast<int>(left) : at_most;
}

void status(const std::string& status) { sd_notifyf(0, "STATUS=%s", status.c_str()); }

void stopping() { sd_notify(0, "STOPPING=1"); }

} // namespace notify
