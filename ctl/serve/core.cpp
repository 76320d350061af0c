// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/serve/core.h"

#include "ctl/serve/actions.h"
#include "ctl/cmd/link.h"
#include "ctl/value.h"
#include "protocol/COMPORT.h"
#include "protocol/OUTPUT.h"

#include <cstdlib>
#include <cstring>

namespace core {
namespace {

State s;
std::deque<Change> changes;
// A front end's request beside the level changes, in the same order of tickets.
struct Request {
    uint64_t ticket;
    frontend::SetRequest request;
    bool done = false;
    frontend::SetOutcome outcome;
};
std::deque<Request> requests;
bool lost_before = false;    // the last failed reading found the device gone
uint64_t next_ticket = 1;
double wanted_until = -1;    // readings kept fresh until then
double wanted_age = 0.15;
double last_try = -1;        // the last exchange tried while silent
bool lost_at_try = false;    // the device was gone when the supply last failed to answer
bool held = false;           // an exchange is under way: none may start from inside it

constexpr double interest_s = 5.0;
constexpr size_t max_changes = 64;   // older outcomes are forgotten

// An exchange is due unless the supply is silent and was tried a moment ago; a device that
// was gone and is there again is tried at once (the supply is probed again first).
bool due() {
    return s.answering || last_try < 0 || steady_now() - last_try >= silent_retry_s || (lost_at_try && !device_lost());
}
// ... and the line is not held by an exchange under way.
bool may_try() { return !held && due(); }

// Whether the supply answered the last exchange at all (a value refused after a re-probe,
// a wrong echo or reply are answers too).
bool answered() { return last_exchange != EXCHANGE_NO_ECHO; }

void take_limits();

void heard(bool answering) {
    ++s.exchanges;
    // A supply probed again after a loss may have come back with other limits.
    take_limits();
    last_try = steady_now();
    if (answering) {
        s.answering = true;
        s.silent_since = -1;
    } else {
        lost_at_try = device_lost();
        if (s.answering) {
            s.answering = false;
            s.silent_since = last_try;
        }
    }
}

void take_limits() {
    if (std::atoi(VOLTMAX) <= 0 || std::atoi(CURRMAX) <= 0)
        return;   // no limits told yet: the ones known hold
    s.voltage_max_code = std::atoi(VOLTMAX);
    s.current_max_code = std::atoi(CURRMAX);
    s.voltage_max_V = s.voltage_max_code / 10.0;
    s.current_max_A = s.current_max_code / 100.0;
}

void take_set_point_codes() {
    s.have_set_point = true;
    s.voltage_set_code = std::atoi(SVOLT);
    s.current_set_code = std::atoi(SCURR);
    s.voltage_set_V = s.voltage_set_code / 10.0;
    s.current_set_A = s.current_set_code / 100.0;
    s.set_point_at = steady_now();
}

bool one_word(int16_t (*exchange)()) {
    if (!may_try())
        return false;
    const bool ok = echoed(exchange, 5);
    heard(answered());
    if (!ok)
        ++s.failed_other;
    return ok;
}

} // namespace

const State& state() { return s; }

int start(const Args& a) {
    if (const int r = open_and_probe(a))
        return r;
    take_limits();
    // From SESS on, a signal ends the server through finish, with ENDS.
    catch_stop(true);
    heard(echoed(&SESS, 5));
    fresh_set_point(0);
    return EXIT_DONE;
}

int finish(const Args& a, int code) {
    if (!a.stay_remote && !echoed(&ENDS, 5) && code == EXIT_DONE)
        code = fail(EXIT_LOST, "the supply did not answer ENDS: it may still be under remote control");
    catch_stop(false);
    return code;
}

bool fresh_reading(double max_age_s) {
    if (s.reading_at >= 0 && steady_now() - s.reading_at < max_age_s)
        return true;
    if (!may_try())
        return false;
    const uint32_t before = readings_taken;
    with_reply(2, 5, GETD);
    const bool ok = readings_taken != before;
    heard(ok);
    if (!ok) {
        ++s.failed_readings;
        s.reading_fresh = false;
        s.device_lost_now = device_lost();
        if (s.device_lost_now && !lost_before)
            ++s.device_losses;
        lost_before = s.device_lost_now;
        return false;
    }
    const double v = std::atoi(NormData.volt) / 10.0, i = std::atoi(NormData.curr) / 100.0;
    const double now = steady_now();
    if (s.reading_fresh && s.have_reading) {
        const double dt = now - s.reading_at;
        s.charge_C += (s.current_A + i) / 2 * dt;
        s.energy_J += (s.voltage_V * s.current_A + v * i) / 2 * dt;
    }
    s.have_reading = s.reading_fresh = true;
    s.device_lost_now = lost_before = false;
    ++s.readings;
    s.voltage_V = v;
    s.current_A = i;
    s.constant_current = NormData.mode % 2 != 0;
    s.running = NormData.mode >= 2;
    s.reading_at = now;
    s.reading_unix_s = unix_now();
    return true;
}

bool reading_at_hand(double max_age_s) {
    return (s.reading_at >= 0 && steady_now() - s.reading_at < max_age_s) || !due();
}

bool set_point_at_hand(double max_age_s) {
    return (s.set_point_at >= 0 && steady_now() - s.set_point_at < max_age_s) || !due();
}

void hold_line(bool on) { held = on; }

bool fresh_set_point(double max_age_s) {
    if (s.set_point_at >= 0 && steady_now() - s.set_point_at < max_age_s)
        return true;
    if (!may_try())
        return false;
    SVOLT[0] = SCURR[0] = 0;
    with_reply(3, 5, GEEP);
    const bool ok = std::strlen(SVOLT) == 3 && std::strlen(SCURR) == 3;
    heard(ok);
    if (!ok) {
        ++s.failed_set_points;
        // What the core knows stays in the records for the window's code and the next try.
        if (s.have_set_point) {
            std::memcpy(SVOLT, value::code_text(s.voltage_set_code).c_str(), 4);
            std::memcpy(SCURR, value::code_text(s.current_set_code).c_str(), 4);
        }
        return false;
    }
    take_set_point_codes();
    return true;
}

Outcome set_level(int type, int code) {
    if (code < 0 || code > (type == 1 ? s.voltage_max_code : s.current_max_code) || (type == 2 && code < 1))
        return REFUSED;
    if (!may_try()) {
        ++s.failed_settings;
        return FAILED;
    }
    const std::string c = value::code_text(code);
    const bool ok = echoed_by([&] { return send_level(type == 1 ? CHECK_VOLT : CHECK_CURR, c.c_str()); }, 8);
    heard(answered());
    s.reading_at = -1;   // the output follows the new setting
    if (!ok) {
        // Beyond the limits of a supply that came back with others: refused, never sent.
        if (last_exchange == EXCHANGE_NOT_SENT)
            return REFUSED;
        ++s.failed_settings;
        s.set_point_at = -1;
        return FAILED;
    }
    if (s.have_set_point) {
        (type == 1 ? s.voltage_set_code : s.current_set_code) = code;
        s.voltage_set_V = s.voltage_set_code / 10.0;
        s.current_set_A = s.current_set_code / 100.0;
    }
    return APPLIED;
}

Outcome recall(int memory) {
    if (memory < 1 || memory > 9)
        return REFUSED;
    if (!may_try()) {
        ++s.failed_settings;
        return FAILED;
    }
    std::strcpy(PreSetData.loc, "123456789");
    const bool ok = echoed_by([memory] { RUNM(memory - 1); }, 6);
    heard(answered());
    s.set_point_at = s.reading_at = -1;
    if (!ok)
        ++s.failed_settings;
    return ok ? APPLIED : FAILED;
}

Outcome save(int memory) {
    if (memory < 1 || memory > 9)
        return REFUSED;
    if (!fresh_set_point(1.0))
        return FAILED;
    std::strcpy(PreSetData.loc, "123456789");
    std::memcpy(PreSetData.volt[memory - 1], SVOLT, 4);
    std::memcpy(PreSetData.curr[memory - 1], SCURR, 4);
    const bool ok = echoed_by([memory] { PROM(memory - 1); }, 12);
    heard(answered());
    if (!ok && last_exchange == EXCHANGE_NOT_SENT)
        return REFUSED;
    if (!ok)
        ++s.failed_settings;
    return ok ? APPLIED : FAILED;
}

Outcome local() { return one_word(&ENDS) ? APPLIED : FAILED; }
Outcome remote() { return one_word(&SESS) ? APPLIED : FAILED; }

uint64_t queue_level(int type, int code) {
    if (changes.size() >= max_changes)
        changes.pop_front();
    changes.push_back({next_ticket, type, code, PENDING});
    return next_ticket++;
}

Outcome outcome_of(uint64_t ticket) {
    for (const auto& c : changes)
        if (c.ticket == ticket)
            return c.outcome;
    return REFUSED;
}

namespace {

// The set-point that now holds, as the core knows it.
void set_point_now(frontend::SetOutcome& o) {
    o.voltage_V = s.have_set_point ? s.voltage_set_V : std::atoi(SVOLT) / 10.0;
    o.current_A = s.have_set_point ? s.current_set_A : std::atoi(SCURR) / 100.0;
}

// A new set-point from a front end: both values checked before either is sent.
frontend::SetOutcome carry_out_set_point(const frontend::SetRequest& r) {
    frontend::SetOutcome o;
    char vcode[4] = {}, ccode[4] = {};
    if (r.has_voltage && !check_value(r.voltage.substr(0, 32), 1, s.voltage_max_code, vcode, o.why))
        return o;
    if (r.has_current && !check_value(r.current.substr(0, 32), 2, s.current_max_code, ccode, o.why))
        return o;
    for (int type = 1; type <= 2; ++type) {
        if (!(type == 1 ? r.has_voltage : r.has_current))
            continue;
        const char* code = type == 1 ? vcode : ccode;
        const Outcome done = set_level(type, std::atoi(code));
        if (done == APPLIED)
            continue;
        const std::string word = std::string(type == 1 ? "VOLT" : "CURR") + code;
        o.why = done == REFUSED ? word + ": " + exchange_failure(EXCHANGE_NOT_SENT)
                                : last_exchange == EXCHANGE_NO_ECHO || !s.answering
                                      ? "the supply did not answer " + word
                                      : word + ": " + exchange_failure(last_exchange);
        set_point_now(o);
        return o;
    }
    if (device_lost()) {
        o.why = "the device was lost";
        return o;
    }
    o.ok = true;
    set_point_now(o);
    return o;
}

frontend::SetOutcome carry_out(const frontend::SetRequest& r) {
    if (r.kind == frontend::SetRequest::set_point)
        return carry_out_set_point(r);
    if (!may_try()) {
        ++s.failed_settings;
        frontend::SetOutcome o;
        o.why = "the supply does not answer";
        set_point_now(o);
        return o;
    }
    frontend::SetOutcome o = actions::carry_out(r);
    heard(answered());
    if (!o.ok)
        ++s.failed_settings;
    // What the change did to the setting and the output is read again when asked.
    s.reading_at = -1;
    if (std::strlen(SVOLT) == 3 && std::strlen(SCURR) == 3 && r.kind == frontend::SetRequest::preset_recall && o.ok)
        take_set_point_codes();
    else if (r.kind == frontend::SetRequest::preset_recall)
        s.set_point_at = -1;
    return o;
}

} // namespace

uint64_t queue_request(const frontend::SetRequest& r) {
    if (requests.size() >= max_changes)
        requests.pop_front();
    requests.push_back({next_ticket, r, false, {}});
    return next_ticket++;
}

bool take_outcome(uint64_t ticket, frontend::SetOutcome& o) {
    for (auto it = requests.begin(); it != requests.end(); ++it)
        if (it->ticket == ticket && it->done) {
            o = std::move(it->outcome);
            requests.erase(it);
            return true;
        }
    return false;
}

void run_queue() {
    // Oldest first, levels and requests alike.
    auto c = changes.begin();
    auto r = requests.begin();
    for (;;) {
        while (c != changes.end() && c->outcome != PENDING)
            ++c;
        while (r != requests.end() && r->done)
            ++r;
        const bool level_next = c != changes.end() && (r == requests.end() || c->ticket < r->ticket);
        if (level_next) {
            c->outcome = set_level(c->type, c->code);
            ++c;
        } else if (r != requests.end()) {
            r->outcome = carry_out(r->request);
            r->done = true;
            ++r;
        } else {
            break;
        }
    }
}

void fill(frontend::Snapshot& snap) {
    snap.have_reading = s.have_reading;
    snap.fresh = s.reading_fresh && s.answering;
    snap.reading_unix_s = s.reading_unix_s;
    snap.readings = s.readings;
    snap.voltage_V = s.voltage_V;
    snap.current_A = s.current_A;
    snap.constant_current = s.constant_current;
    snap.program_running = s.running;
    snap.have_set_point = s.have_set_point;
    snap.set_voltage_V = s.voltage_set_V;
    snap.set_current_A = s.current_set_A;
    snap.limit_voltage_V = s.voltage_max_V;
    snap.limit_current_A = s.current_max_A;
    snap.charge_C = s.charge_C;
    snap.energy_J = s.energy_J;
    snap.failed_readings = s.failed_readings;
    snap.failed_set_points = s.failed_set_points;
    snap.device_losses = s.device_losses;
    snap.device_lost_now = s.device_lost_now;
}

void interest(double max_age_s) {
    wanted_until = steady_now() + interest_s;
    wanted_age = max_age_s;
}

void poll() {
    if (wanted_until >= 0 && steady_now() < wanted_until && s.answering)
        fresh_reading(wanted_age);
}

} // namespace core
