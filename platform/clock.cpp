// SPDX-License-Identifier: GPL-3.0-or-later
// The BIOS clock, on the real-time clock in local time.
#include "platform/clock.h"

#include <ctime>

namespace bios_clock {

uint32_t ticks() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    const long long sec = local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    const long long ns = sec * 1000000000LL + ts.tv_nsec;
    return static_cast<uint32_t>(ns / 1000000000.0L * 1193182.0L / 65536.0L);
}

} // namespace bios_clock
