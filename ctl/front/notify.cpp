// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/notify.h"

#include "ctl/front/dynlib.h"
#include "ctl/say.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <systemd/sd-daemon.h>

namespace notify {
namespace {

using clock = std::chrono::steady_clock;
bool watchdog_known = false;
uint64_t watchdog_us = 0;   // 0: no watchdog
clock::time_point next_ping;

// libsystemd is loaded only under a service manager (NOTIFY_SOCKET set), where sd_notify has
// something to do: it brings five more libraries, which a one-shot command of zulctl would
// otherwise load for nothing.
struct Library {
    decltype(&::sd_notify) notify = nullptr;
    decltype(&::sd_notifyf) notifyf = nullptr;
    decltype(&::sd_watchdog_enabled) watchdog_enabled = nullptr;
};
Library sd;
constexpr const char* library_name = "libsystemd.so.0";

// Whether the service manager can be told; the first call loads the library, and says once
// on stderr when it cannot.
bool available() {
    static int state = -1;   // -1 not looked at, 0 no, 1 yes
    if (state >= 0)
        return state == 1;
    state = 0;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket)
        return false;
    std::string why;
    void* h = dynlib::open(library_name, why);
    Library l;
    if (h && !(dynlib::find(h, "sd_notify", l.notify) && dynlib::find(h, "sd_notifyf", l.notifyf) &&
               dynlib::find(h, "sd_watchdog_enabled", l.watchdog_enabled))) {
        dynlib::close(h);
        h = nullptr;
        why = library_name;
    }
    if (!h) {
        note(why + ": the service manager cannot be told the server's state");
        return false;
    }
    sd = l;
    state = 1;
    return true;
}

} // namespace

void ready(const std::string& status) {
    if (available())
        sd.notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
    alive();
}

void alive() {
    if (!watchdog_known) {
        watchdog_known = true;
        if (!available() || sd.watchdog_enabled(0, &watchdog_us) <= 0)
            watchdog_us = 0;
        next_ping = clock::now();
    }
    if (watchdog_us == 0 || clock::now() < next_ping)
        return;
    sd.notify(0, "WATCHDOG=1");
    next_ping = clock::now() + std::chrono::microseconds(watchdog_us / 2);
}

int timeout_ms(int at_most) {
    if (!watchdog_known || watchdog_us == 0)
        return at_most;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ping - clock::now()).count();
    return left < 0 ? 0 : left < at_most ? static_cast<int>(left) : at_most;
}

void status(const std::string& status) {
    if (available())
        sd.notifyf(0, "STATUS=%s", status.c_str());
}

void stopping() {
    if (available())
        sd.notify(0, "STOPPING=1");
}

} // namespace notify
