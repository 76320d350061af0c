// SPDX-License-Identifier: GPL-3.0-or-later
// The one owner of waiting: the poll point, the pass pause, the pauses of timed waits and
// getch, and every pacing figure of the layer, each named once here. The input layer, the
// display and the script are sources the pacing steps; none of them calls back into it.
#pragma once

#include "platform/serline.h"

#include <chrono>
#include <functional>

namespace pacing {

using namespace std::chrono_literals;

// Busy loops: each pass is owed pass_time on average. A program that was away longer than
// resync_after (busy elsewhere) starts the schedule again from now.
inline constexpr auto pass_time = 100us;
inline constexpr auto resync_after = 20ms;
// Sleeps come in steps of at least min_sleep; while nothing happens (no input taken, nothing
// drawn, no sleep ended early) each step doubles, up to max_sleep. A source that needs the
// program (the window's connection, a frame, a script's next command) ends a sleep early.
// Received bytes do not: they wait in the line until the program looks at it (its waits for
// them, wait_received below), so only the waits for them wake for them.
inline constexpr auto min_sleep = 1ms;
inline constexpr auto max_sleep = 64ms;
// While a script runs, steps stop growing at script_sleep: a scripted run's moments (input
// taken, its effect drawn, the quiet time) follow each other closely, and a long step that
// begins just before one of them delays every command after it.
inline constexpr auto script_sleep = 4ms;

// Input gates: a gate that the program does not read opens after both of these.
inline constexpr unsigned long gate_passes = 50;
inline constexpr auto gate_time = 100ms;

// Presenting: at most one frame per frame_time; a program that draws on without sleeping is
// shown once its changes have waited present_after. Window events are fetched at most once
// per pump_time, and from the X server at least once per upkeep_time for SDL's own upkeep.
inline constexpr auto frame_time = 16667us;
inline constexpr auto present_after = 4ms;
inline constexpr auto pump_time = 1ms;
// Between waits, with nothing to show, poll points come a microsecond or so apart: the clock
// that rations fetching is read at every pump_check_polls-th of them only.
inline constexpr unsigned long pump_check_polls = 32;
inline constexpr auto upkeep_time = 250ms;

// Once the window's close button was pressed, a wait for received bytes (an echo, the rest
// of a reply) lasts at most closing_wait: a supply that answers does so within a few
// milliseconds, and a silent one must not hold the way out for seconds. So does a wait for
// an echo after a lost one while a key or a click waits for the program (Esc, Stop): the
// supply may have just fallen silent, and an echo comes within a few milliseconds or not at
// all (a reply may come late, and is waited for in full).
inline constexpr auto closing_wait = 40ms;

// Scripts: idle means quiet for quiet_time (the `quiet` command changes it) and quiet_passes
// passes; a program not idle within idle_timeout ends the run.
inline constexpr auto quiet_time = 50ms;
inline constexpr unsigned long quiet_passes = 20;
inline constexpr auto idle_timeout = 30s;

// The poll point every waiting or reading function of the layer passes through: a signal's
// end, the window's events and presenting, the script, the input gates.
void poll_point();

// One pass of a loop that waits for input (the program counts as idle for a script).
void pass_pause();
// One pass of a timed busy wait (the program counts as busy).
void wait_pause();
// One pass of getch while no key waits: poll point, then a sleep until a source wakes it.
void getch_pause();
// Waits `milliseconds` on the steady clock, in the sleep steps above, polling between them.
void delay(unsigned milliseconds);
// The serial line's wait: until done() holds, at most max_milliseconds (closing_wait once
// the close button was pressed, or for an echo after a lost one while the operator waits),
// on the port and the window's connection at once. Bytes are taken from the port as they
// arrive; window events are taken, frames presented and the close button heard at the poll
// points between. Returns at once when the port is lost. The program counts as busy meanwhile.
void wait_received(serline::Port& port, const std::function<bool()>& done, unsigned max_milliseconds);
// The waits above and delay() as a port's waiter: the window's serial line keeps the window
// served while it waits.
serline::Waiter& serial_waits();

} // namespace pacing
