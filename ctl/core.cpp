/*
 * Keeps one shared picture of the supply in a State and refreshes or changes it through exchanges
 * on the serial line. start must come first: it probes the supply, takes the limits that set_level
 * checks against, and sends SESS. After that, readings and set-points are asked for again only
 * when older than the caller allows, and may_try holds back exchanges with a silent supply.
 * Protocol functions pass their values through global text records such as NormData and SVOLT,
 * which are filled before a send and parsed after a reply. Queued changes wait until run_queue
 * sends them, and finish gives the supply back.
 */
#include "ctl/core.h"

#include "ctl/link.h"
#include "ctl/value.h"
#include "protocol/COMPORT.h"

#include <cstdlib>
#include <cstring>

namespace core {
namespace {

State s;
std::deque<Change> changes;
uint64_t next_ticket = 1;
// Negative until interest() is first called, so poll() does nothing before then.
double wanted_until = -1;    // readings kept fresh until then
double wanted_age = 0.15;
double last_try = -1;        // the last exchange tried while silent

constexpr double interest_s = 5.0;
constexpr size_t max_changes = 64;   // older outcomes are forgotten

// An exchange is due unless the supply is silent and was tried a moment ago.
bool may_try() { return s.answering || last_try < 0 || steady_now() - last_try >= silent_retry_s; }

// silent_since is set only on the change from answering to silent, so it keeps the time of the
// first miss however many follow. last_try moves on each call and starts the retry wait anew.
void heard(bool answered) {
    ++s.exchanges;
    last_try = steady_now();
    if (answered) {
        s.answering = true;
        s.silent_since = -1;
    } else if (s.answering) {
        s.answering = false;
        s.silent_since = last_try;
    }
}

// Voltage codes count tenths of a volt and current codes hundredths of an ampere: "305" is 30.5 V
// or 3.05 A. The whole numbers are kept too, so that set_level compares exactly.
void take_limits() {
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

bool one_word(void (*exchange)()) {
    if (!may_try())
        return false;
    const bool ok = echoed(exchange, 5);
    heard(ok);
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
    // A missing echo does not stop the start: the silence is recorded in the state and EXIT_DONE
    // is still returned.
    heard(echoed(&SESS, 5));
    // An age of 0 rules out any stored value, as no age is below 0.
    fresh_set_point(0);
    return EXIT_DONE;
}

int finish(const Args& a, int code) {
    // With stay_remote the ENDS is not sent at all. An earlier failure keeps its own code; only
    // EXIT_DONE is replaced.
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
    // Success is judged by whether the counter moved during the exchange. On failure the old
    // values and their time stay in the state.
    const uint32_t before = readings_taken;
    with_reply(2, 5, GETD);
    const bool ok = readings_taken != before;
    heard(ok);
    if (!ok) {
        ++s.failed_readings;
        return false;
    }
    s.have_reading = true;
    s.voltage_V = std::atoi(NormData.volt) / 10.0;
    s.current_A = std::atoi(NormData.curr) / 100.0;
    // Odd modes are constant current, and 2 or more means a program runs: mode 3 is both, mode 2 a
    // program without constant current.
    s.constant_current = NormData.mode % 2 != 0;
    s.running = NormData.mode >= 2;
    s.reading_at = steady_now();
    s.reading_unix_s = unix_now();
    return true;
}

bool fresh_set_point(double max_age_s) {
    if (s.set_point_at >= 0 && steady_now() - s.set_point_at < max_age_s)
        return true;
    if (!may_try())
        return false;
    // Emptied first, so that codes left from an earlier exchange cannot pass for a reply.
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
    // Voltage may be 0, but current must be at least 1, which is 0.01 A. With a limit code of 305,
    // 305 passes and 306 is refused, and nothing is sent.
    if (code < 0 || code > (type == 1 ? s.voltage_max_code : s.current_max_code) || (type == 2 && code < 1))
        return REFUSED;
    if (!may_try()) {
        ++s.failed_settings;
        return FAILED;
    }
    const std::string c = value::code_text(code);
    if (type == 1) {
        std::memcpy(NormData.volt, c.c_str(), 4);
        std::memcpy(SVOLT, c.c_str(), 4);
    } else {
        std::memcpy(NormData.curr, c.c_str(), 4);
        std::memcpy(SCURR, c.c_str(), 4);
    }
    const bool ok = echoed(type == 1 ? &VOLT : &CURR, 8);
    heard(ok);
    s.reading_at = -1;   // the output follows the new setting
    if (!ok) {
        ++s.failed_settings;
        // Without an echo it is unknown whether the supply took the value, so the next
        // fresh_set_point must ask.
        s.set_point_at = -1;
        return FAILED;
    }
    // Before the first GEEP reply the other half of the pair is unknown, so neither is recorded.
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
    heard(ok);
    // A recall replaces the setting and so the output. Both ages are dropped even on failure, as
    // the supply may have acted without its echo arriving.
    s.set_point_at = s.reading_at = -1;
    if (!ok)
        ++s.failed_settings;
    return ok ? APPLIED : FAILED;
}

Outcome save(int memory) {
    if (memory < 1 || memory > 9)
        return REFUSED;
    // What is stored is the supply's own set-point, at most a second old, so SVOLT and SCURR must
    // be confirmed before they are copied.
    if (!fresh_set_point(1.0))
        return FAILED;
    std::strcpy(PreSetData.loc, "123456789");
    std::memcpy(PreSetData.volt[memory - 1], SVOLT, 4);
    std::memcpy(PreSetData.curr[memory - 1], SCURR, 4);
    const bool ok = echoed_by([memory] { PROM(memory - 1); }, 12);
    heard(ok);
    if (!ok)
        ++s.failed_settings;
    return ok ? APPLIED : FAILED;
}

Outcome local() { return one_word(&ENDS) ? APPLIED : FAILED; }
Outcome remote() { return one_word(&SESS) ? APPLIED : FAILED; }

uint64_t queue_level(int type, int code) {
    // At 64 entries the oldest makes room, and outcome_of then answers REFUSED for its ticket, as
    // for one never given.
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

void run_queue() {
    // Changes go out in the order queued. set_level does not return PENDING, so each is tried once
    // and then stays only for outcome_of.
    for (auto& c : changes)
        if (c.outcome == PENDING)
            c.outcome = set_level(c.type, c.code);
}

void interest(double max_age_s) {
    wanted_until = steady_now() + interest_s;
    wanted_age = max_age_s;
}

void poll() {
    // A silent supply is not polled from here; a direct call such as fresh_reading has to find it
    // answering again.
    if (wanted_until >= 0 && steady_now() < wanted_until && s.answering)
        fresh_reading(wanted_age);
}

} // namespace core
