// The BIOS clock.
#include "platform/runtime.h"

#include <ctime>

// Ticks since local midnight at the PC timer's 1193182/65536 Hz; 0 again at midnight.
uint32_t bios_ticks() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    const long long sec = local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    const long long ns = sec * 1000000000LL + ts.tv_nsec;
    return static_cast<uint32_t>(ns / 1000000000.0L * 1193182.0L / 65536.0L);
}
