// SPDX-License-Identifier: GPL-3.0-or-later
// The poll point, the pass schedule and every sleep of the main line.
#include "platform/pacing.h"

#include "platform/console.h"
#include "platform/display.h"
#include "platform/input.h"
#include "platform/serline.h"
#include "platform/script.h"

#include <algorithm>

#include <poll.h>

namespace pacing {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::microseconds;

struct State {
    bool in_poll = false;
    // The pass schedule: the time the passes so far are owed up to.
    steady::time_point due{};
    steady::time_point last{};   // when the last pass pause ended
    bool started = false;
    unsigned long taken = 0;     // input::taken() at the last look
    unsigned long changes = 0;   // display::changes() at the last look
    microseconds step = min_sleep;
};
State s;

// Input was taken since the last look (true), or something was drawn: sleeps get short again,
// so that the passes after a change do not come in long bursts.
bool input_taken() {
    const unsigned long t = input::taken(), c = display::changes();
    const bool taken = t != s.taken;
    if (taken || c != s.changes)
        s.step = min_sleep;
    s.taken = t;
    s.changes = c;
    return taken;
}

// Sleeps until `until`, no later than the display or the script needs the program and no
// longer than the current step; the window's connection ends it early. Received bytes do not:
// they wait in the line until a look at it (wait_received), so a reply that
// lands during a pass pause wakes no one and keeps the step long.
void sleep_until(steady::time_point until) {
    const auto now = steady::now();
    until = std::min({until, now + s.step, display::due(), script::due()});
    const auto us = std::max<long>(std::chrono::duration_cast<microseconds>(until - now).count(),
                                   microseconds(min_sleep).count());
    display::wait(us);
    input::slept();
    // Woken early, the window's connection has data: its input is taken at the next poll
    // point, and what it starts (a held button release, a redraw) follows in short steps.
    // A sleep is kept in whole milliseconds, so one that ends within min_sleep of `until` ran
    // its course.
    if (input_taken() || steady::now() + min_sleep <= until)
        s.step = min_sleep;
    else
        s.step = std::min<microseconds>(s.step * 2, script::done() ? max_sleep : script_sleep);
}

// Each pass is owed pass_time; the pause sleeps only when the passes have run a whole step
// ahead of that schedule. Fresh input owes no sleep. A program back from elsewhere (away from
// its passes longer than resync_after) still owes the sleep its passes ran ahead by, so time
// spent away never shortens a count of passes; one behind its passes by more than that gets
// no burst of short passes: the schedule starts again from now.
void pace() {
    poll_point();
    const auto now = steady::now();
    const bool fresh = input_taken();
    if (!s.started || now - s.due > resync_after || fresh) {
        s.started = true;
        s.due = s.last = now;
        return;
    }
    if (now - s.last > resync_after)
        s.due = now + std::max(s.due - s.last, steady::duration::zero());
    s.due += pass_time;
    if (s.due - now >= s.step) {
        sleep_until(s.due);
        s.last = steady::now();
    } else {
        s.last = now;
    }
}

} // namespace

void poll_point() {
    if (s.in_poll)
        return;   // a close handler or a script action drawing from inside a poll
    s.in_poll = true;
    console::end_if_signalled();
    display::poll();
    script::step();
    input::take();
    s.in_poll = false;
}

void pass_pause() {
    input::busy_pass();
    script::idle_pass();
    pace();
}

void wait_pause() {
    input::busy_pass();
    script::busy();
    pace();
}

void getch_pause() {
    input::busy_pass();
    script::idle_pass();
    poll_point();
    if (!input::key_waiting())
        sleep_until(steady::time_point::max());
}

// On the steady clock, so midnight and clock changes do not matter.
void delay(unsigned milliseconds) {
    const auto end = steady::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        script::busy();
        poll_point();
        const auto now = steady::now();
        if (now >= end)
            return;
        sleep_until(end);
    }
}

// The script's schedule is not waited for: it moves on only at the idle passes, which an
// exchange is not.
void wait_received(serline::Port& port, const std::function<bool()>& done, unsigned max_milliseconds) {
    const auto start = steady::now();
    auto end = start + std::chrono::milliseconds(max_milliseconds);
    script::busy();
    // The wait below is the look: bytes that have already arrived end it at once. Only a
    // lost line is looked for first.
    if (port.is_lost())
        port.receive();
    bool watched = false;   // a wait watched the line
    while (!done()) {
        poll_point();
        if (display::close_asked() || (port.echo_may_yield() && input::operator_waiting()))
            end = std::min(end, start + closing_wait);
        const int fd = port.descriptor();
        if (fd < 0)
            return;   // lost (or closed): nothing can arrive
        const auto now = steady::now();
        if (now >= end) {
            // A wait that had no time for the line looks at it once.
            if (!watched)
                port.receive();
            return;
        }
        const auto until = std::min(end, display::due());
        const long us = std::max<long>(std::chrono::duration_cast<microseconds>(until - now).count(),
                                       microseconds(min_sleep).count());
        // The receiver off, what arrives stays in the line: only the window is waited on.
        const bool receiving = port.receiving();
        const int events = display::wait(us, receiving ? fd : -1);
        watched = receiving;
        if (events & POLLIN)
            port.receive();
        else if (events & (POLLHUP | POLLERR | POLLNVAL))
            port.hung_up();
    }
}

namespace {
class WindowWaits : public serline::Waiter {
public:
    void wait_received(serline::Port& port, const std::function<bool()>& done, unsigned max_milliseconds) override {
        pacing::wait_received(port, done, max_milliseconds);
    }
    void delay(unsigned milliseconds) override { pacing::delay(milliseconds); }
};
} // namespace

serline::Waiter& serial_waits() {
    static WindowWaits waits;
    return waits;
}

} // namespace pacing
