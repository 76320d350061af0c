// The BIOS clock, the run-time library's waits and the pass pause that paces busy loops.
#include "platform/runtime.h"

#include "platform/display.h"
#include "platform/input.h"
#include "platform/script.h"

#include <chrono>
#include <ctime>

namespace {

using steady = std::chrono::steady_clock;

// Each pass of a busy loop is owed 100 us; the pause sleeps (in steps of at least 1 ms) only
// when the passes have run ahead of that schedule. A program that was busy elsewhere does not
// get a burst of short passes afterwards: the schedule starts again from now.
struct Pace {
    steady::time_point due{};
    bool started = false;
    unsigned long taken = 0;
};
Pace pace;

} // namespace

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

namespace {

void pause_pass() {
    input::poll_point();
    const auto now = steady::now();
    if (!pace.started || now - pace.due > std::chrono::milliseconds(20) ||
        input::taken() != pace.taken) {
        // First pass, a program back from elsewhere, or fresh input: no sleep owed.
        pace.started = true;
        pace.due = now;
        pace.taken = input::taken();
        return;
    }
    pace.due += std::chrono::microseconds(100);
    const auto ahead = pace.due - now;
    if (ahead >= std::chrono::milliseconds(1))
        display::wait(long(std::chrono::duration_cast<std::chrono::microseconds>(ahead).count()));
}

} // namespace

void pass_pause() {
    input::busy_pass();
    script::idle_pass();
    pause_pass();
}

void wait_pause() {
    input::busy_pass();
    script::busy();
    pause_pass();
}

// Waits on the steady clock, so midnight and clock changes do not matter; the display keeps
// being presented and input keeps being taken meanwhile.
void delay(unsigned milliseconds) {
    const auto end = steady::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        script::busy();
        input::poll_point();
        const auto now = steady::now();
        if (now >= end)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
        display::wait(left < 2000 ? long(left) : 2000L);
    }
}

void sleep_seconds(unsigned seconds) { delay(seconds * 1000u); }
