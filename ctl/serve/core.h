// SPDX-License-Identifier: GPL-3.0-or-later
// The core of zulctl serve: it owns the supply (the probe, the session, every exchange) for
// all front ends, which are thin adapters around it (SCPI, the metrics, MQTT, the web page). Its state is plain data a
// front end reads; changes go through its calls or its queue. One thread: the server loop's.
#pragma once

#include "ctl/args.h"
#include "ctl/serve/frontend.h"

#include <cstdint>
#include <deque>

namespace core {

// What the core knows, as plain data. Times are steady-clock seconds (steady_now()), -1 for
// never; unix_s beside them for front ends that print wall time.
struct State {
    // The last fresh reading.
    bool have_reading = false;
    double voltage_V = 0, current_A = 0;
    bool constant_current = false;   // else constant voltage
    bool running = false;            // a program runs
    double reading_at = -1, reading_unix_s = 0;
    // The set-point (GEEP, or what the core last sent) and the limits (the probe's GMAX).
    bool have_set_point = false;
    double voltage_set_V = 0, current_set_A = 0;
    int voltage_set_code = 0, current_set_code = 0;
    double set_point_at = -1;
    double voltage_max_V = 0, current_max_A = 0;
    int voltage_max_code = 0, current_max_code = 0;
    // Whether the supply answered its last exchange; since when it has not.
    bool answering = true;
    double silent_since = -1;
    // Failed exchanges by kind, since the start.
    uint64_t failed_readings = 0, failed_set_points = 0, failed_settings = 0, failed_other = 0;
    uint64_t exchanges = 0;
    // The last reading tried got one; fresh readings since the start; the device went away
    // (counted once an outage) and is away now.
    bool reading_fresh = false;
    uint64_t readings = 0;
    uint64_t device_losses = 0;
    bool device_lost_now = false;
    // Integrated over consecutive fresh readings (trapezoids; not across a failed one),
    // coulombs and joules since the start.
    double charge_C = 0, energy_J = 0;
};

const State& state();

// While the supply is silent, an exchange is tried at most once in this many seconds; the
// answers meanwhile come at once from what is known.
constexpr double silent_retry_s = 2.0;

// Opens the port, probes, SESS and the set-point. EXIT_DONE, or the exit code after one
// line. From SESS on a signal only asks the server to stop (stop_requested()).
int start(const Args& a);
// ENDS (unless --stay-remote) and the exit code.
int finish(const Args& a, int code);

// A reading no older than max_age_s: the last one, or one exchange now. false when the
// supply did not answer (or is silent and not due to be tried).
bool fresh_reading(double max_age_s);
bool fresh_set_point(double max_age_s);
// Whether fresh_reading / fresh_set_point would answer now without an exchange: what is
// known is young enough, or the supply is silent and not due to be tried.
bool reading_at_hand(double max_age_s);
bool set_point_at_hand(double max_age_s);
// While the line is held (an exchange under way, its waits answering other clients), no
// call starts another exchange: it answers as for a silent supply not due to be tried.
void hold_line(bool held);

enum Outcome { PENDING, APPLIED, REFUSED, FAILED };

// A set-point change now: type 1 voltage, 2 current, code in steps (0.1 V, 0.01 A), held to
// the limits (REFUSED beyond them); FAILED when the supply did not echo it.
Outcome set_level(int type, int code);
Outcome recall(int memory);   // 1-9: RUNM
Outcome save(int memory);     // 1-9: PROM with the present set-point
Outcome local();              // ENDS
Outcome remote();             // SESS

// The queue for front ends that do not wait: a change with its ticket; its outcome is
// PENDING until run_queue carried it out.
struct Change {
    uint64_t ticket;
    int type;    // 1 voltage, 2 current
    int code;
    Outcome outcome;
};
uint64_t queue_level(int type, int code);
Outcome outcome_of(uint64_t ticket);   // REFUSED for a ticket no longer known
// Carries out every queued change, oldest first. Called by the server loop.
void run_queue();

// The front ends' requests (MQTT's set messages, the web page's changes): queued with the
// level changes and carried out in turn by run_queue, every value checked by the one
// grammar and rounding first. take_outcome gives the outcome once, when it is done.
uint64_t queue_request(const frontend::SetRequest& r);
bool take_outcome(uint64_t ticket, frontend::SetOutcome& o);

// What the core knows, in the front ends' snapshot: the reading (fresh or stale) and its
// time, set-point, limits, program, charge and energy, failures by kind. name, device and
// version are the front ends' own and left alone.
void fill(frontend::Snapshot& snap);

// Readings kept fresh between client lines when a front end asked for one in the last
// few seconds: interest(max_age) notes the want, poll() takes a reading when due.
void interest(double max_age_s);
void poll();

} // namespace core
