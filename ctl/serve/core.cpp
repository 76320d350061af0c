// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/serve/core.h"

#include "ctl/say.h"
#include "ctl/serve/actions.h"
#include "ctl/value.h"
#include "protocol/OUTPUT.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace core {

namespace {
constexpr double interest_s = 5.0;   // a client's question keeps readings fresh this long
// While the device is gone it is looked for at least this often.
constexpr double lost_look_s = 0.25;
} // namespace

// The line's failures and notices, named by the supply in a bench; while the supply is not
// started, the same failure again (a retry's) is not told again.
void Core::tell_line(void* core, const serline::Error& e) {
    Core& c = *static_cast<Core*>(core);
    if (!c.started_ && e.text == c.last_told_)
        return;
    if (!c.started_)
        c.last_told_ = e.text;
    note(c.c_.label + e.text);
}

int Core::start(bool tell) {
    z_.port.lead_to(c_.where);
    z_.port.line.set_teller(&Core::tell_line, this);
    // A command whose first byte gets no echo has found nobody: it fails after one echo
    // wait. The fixed waits end once a reply is complete.
    z_.give_up_at_first_lost_echo(true);
    z_.end_waits_at_reply(true);
    Welcome again;
    again.set_point = true;
    again.sess = true;
    z_.set_welcome(again);
    if (z_.port.setup(1, 9600, 0, 8, 1) != 0)
        return EXIT_OPEN;   // told, in one line
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt)
        found = z_.GMAX() == 0;
    if (!found) {
        z_.port.teardown();
        return tell ? fail(EXIT_NO_SUPPLY, c_.label + c_.port + ": no supply answered (3 probes)") : EXIT_NO_SUPPLY;
    }
    started_ = true;
    last_told_.clear();
    returns_seen_ = z_.supply_returns;
    remote_ = z_.SESS() == EXCHANGE_OK;
    heard(answered());
    fresh_set_point(0);
    return EXIT_DONE;
}

int Core::finish(int code) {
    if (started_ && !c_.stay_remote && z_.ENDS() != EXCHANGE_OK && code == EXIT_DONE)
        code = fail(EXIT_LOST, c_.label + c_.port + ": the supply did not answer ENDS: it may still be under remote control");
    z_.port.teardown();
    started_ = false;
    return code;
}

// An exchange is due unless the supply is silent and was tried a moment ago; a device that
// was gone and is there again is tried at once (the supply is probed again first).
bool Core::due() const {
    return answering_ || last_try_ < 0 || steady_now() - last_try_ >= silent_retry_s || lost_at_try_;
}

bool Core::silent_not_due() const { return !due(); }

// A supply back after a loss may be another one: what the old one told is no longer known.
void Core::returned_if_so() {
    if (z_.supply_returns == returns_seen_)
        return;
    returns_seen_ = z_.supply_returns;
    reading_fresh_ = false;
    reading_at_ = -1;
}

// A refused or damaged reply is an answer: the supply is there. Only a missing echo is silence.
void Core::heard(bool answering) {
    returned_if_so();
    last_try_ = steady_now();
    if (answering) {
        if (!answering_)
            link_since_unix_s_ = unix_now();
        answering_ = true;
        silent_since_ = -1;
        lost_at_try_ = false;
    } else {
        lost_at_try_ = z_.device_lost();
        if (answering_) {
            answering_ = false;
            silent_since_ = last_try_;
            link_since_unix_s_ = unix_now();
        }
    }
}

bool Core::fresh_reading(double max_age_s) {
    if (reading_at_ >= 0 && steady_now() - reading_at_ < max_age_s)
        return true;
    if (!started_ || !due())
        return false;
    const uint32_t before = z_.readings_taken;
    z_.GETD();
    const bool ok = z_.readings_taken != before;
    heard(answered());
    const bool lost = z_.device_lost();
    if (lost != device_lost_now_)
        link_since_unix_s_ = unix_now();
    device_lost_now_ = lost;
    if (!ok) {
        ++failed_readings_;
        reading_fresh_ = false;
        if (device_lost_now_ && !lost_before_)
            ++device_losses_;
        lost_before_ = device_lost_now_;
        return false;
    }
    const double v = std::atoi(z_.NormData.volt) / 10.0, i = std::atoi(z_.NormData.curr) / 100.0;
    const double now = steady_now();
    if (reading_fresh_ && have_reading_) {
        const double dt = now - reading_at_;
        charge_C_ += (current_A_ + i) / 2 * dt;
        energy_J_ += (voltage_V_ * current_A_ + v * i) / 2 * dt;
    }
    have_reading_ = reading_fresh_ = true;
    lost_before_ = false;
    ++readings_;
    voltage_V_ = v;
    current_A_ = i;
    constant_current_ = z_.NormData.mode % 2 != 0;
    running_ = z_.NormData.mode >= 2;
    reading_at_ = now;
    reading_unix_s_ = unix_now();
    return true;
}

bool Core::fresh_set_point(double max_age_s) {
    if (z_.set_point_known() && steady_now() - z_.set_point_at < max_age_s)
        return true;
    if (!started_ || !due())
        return false;
    z_.GEEP();
    heard(answered());
    if (z_.last_exchange != EXCHANGE_OK) {
        ++failed_set_points_;
        return false;
    }
    return true;
}

bool Core::limits(int& volt_code, int& curr_code) const {
    if (!z_.limits_known())
        return false;
    volt_code = std::atoi(z_.VOLTMAX);
    curr_code = std::atoi(z_.CURRMAX);
    return volt_code > 0 && curr_code > 0;
}

bool Core::set_point(double& volts, double& amperes) const {
    if (!z_.set_point_known())
        return false;
    volts = std::atoi(z_.SVOLT) / 10.0;
    amperes = std::atoi(z_.SCURR) / 100.0;
    return true;
}

// A supply handed back to its front panel (SYST:LOC, local) is taken under remote control
// again before a setting is sent to it, as an instrument addressed again returns to remote.
// A setting always tries the supply, silent a moment ago or not.
bool Core::ensure_remote() {
    if (remote_)
        return true;
    const int16_t r = z_.SESS();
    heard(answered());
    if (r != EXCHANGE_OK)
        return false;
    remote_ = true;
    Welcome again;
    again.set_point = true;
    again.sess = true;
    z_.set_welcome(again);
    return true;
}

Outcome Core::set_level(int type, int code) {
    int vmax = 0, cmax = 0;
    if (!limits(vmax, cmax) || code < 0 || code > (type == 1 ? vmax : cmax) || (type == 2 && code < 1))
        return REFUSED;
    if (!ensure_remote()) {
        ++failed_settings_;
        return FAILED;
    }
    const std::string c = value::code_text(code);
    const int16_t r = send_level(z_, type == 1 ? CHECK_VOLT : CHECK_CURR, c.c_str());
    heard(answered());
    reading_at_ = -1;   // the output follows the new setting
    if (r == EXCHANGE_OK)
        return APPLIED;
    // Beyond the limits of a supply that came back with others: refused, never sent.
    if (r == EXCHANGE_NOT_SENT)
        return REFUSED;
    ++failed_settings_;
    return FAILED;
}

Outcome Core::recall(int memory) {
    if (memory < 1 || memory > 9)
        return REFUSED;
    if (!ensure_remote()) {
        ++failed_settings_;
        return FAILED;
    }
    std::strcpy(z_.PreSetData.loc, "123456789");
    const int16_t r = z_.RUNM(memory - 1);
    heard(answered());
    reading_at_ = -1;
    // What the memory made the setting (or what a wrong echo did): from the supply itself.
    if (r != EXCHANGE_NO_ECHO)
        fresh_set_point(0);
    if (r != EXCHANGE_OK)
        ++failed_settings_;
    return r == EXCHANGE_OK ? APPLIED : FAILED;
}

Outcome Core::save(int memory) {
    if (memory < 1 || memory > 9)
        return REFUSED;
    if (!fresh_set_point(1.0) || !ensure_remote())
        return FAILED;
    std::strcpy(z_.PreSetData.loc, "123456789");
    std::memcpy(z_.PreSetData.volt[memory - 1], z_.SVOLT, 4);
    std::memcpy(z_.PreSetData.curr[memory - 1], z_.SCURR, 4);
    const int16_t r = z_.PROM(memory - 1);
    heard(answered());
    if (r == EXCHANGE_NOT_SENT)
        return REFUSED;
    if (r != EXCHANGE_OK)
        ++failed_settings_;
    return r == EXCHANGE_OK ? APPLIED : FAILED;
}

Outcome Core::local() {
    const int16_t r = z_.ENDS();
    heard(answered());
    if (r != EXCHANGE_OK) {
        ++failed_other_;
        return FAILED;
    }
    // A supply that comes back after a loss stays in local.
    remote_ = false;
    Welcome again;
    again.set_point = true;
    again.sess = false;
    z_.set_welcome(again);
    return APPLIED;
}

Outcome Core::remote() {
    remote_ = false;
    return ensure_remote() ? APPLIED : FAILED;
}

Outcome Core::stop_program() {
    if (!ensure_remote())
        return FAILED;
    const int16_t r = z_.STOP();
    heard(answered());
    reading_at_ = -1;
    return r == EXCHANGE_OK ? APPLIED : FAILED;
}

namespace {
void set_point_now(const Core& core, frontend::SetOutcome& o) {
    double v = 0, i = 0;
    if (core.set_point(v, i)) {
        o.voltage_V = v;
        o.current_A = i;
    }
}
} // namespace

frontend::SetOutcome Core::carry_out(const frontend::SetRequest& r) {
    frontend::SetOutcome o;
    if (r.kind == frontend::SetRequest::set_point) {
        // Both values checked before either is sent.
        int vmax = 0, cmax = 0;
        if (!limits(vmax, cmax)) {
            o.why = "the supply's limits are not known: it does not answer";
            return o;
        }
        char vcode[4] = {}, ccode[4] = {};
        if (r.has_voltage && !check_value(r.voltage.substr(0, 32), 1, vmax, vcode, o.why))
            return o;
        if (r.has_current && !check_value(r.current.substr(0, 32), 2, cmax, ccode, o.why))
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
                    : z_.last_exchange == EXCHANGE_NO_ECHO || !answering_ ? "the supply did not answer " + word
                                                                          : word + ": " + exchange_failure(z_.last_exchange);
            set_point_now(*this, o);
            return o;
        }
        if (z_.device_lost()) {
            o.why = "the device was lost";
            return o;
        }
        o.ok = true;
        set_point_now(*this, o);
        return o;
    }
    using K = frontend::SetRequest;
    const bool changes = r.kind != K::preset_read && r.kind != K::program_read;
    // A question may be answered from what is known while the supply is silent; a change
    // always tries it.
    if (changes ? !ensure_remote() : !due()) {
        ++failed_settings_;
        o.why = "the supply does not answer";
        set_point_now(*this, o);
        return o;
    }
    if (r.kind == K::program_run && !r.replace_running) {
        // Whoever started the run that goes on: it is not replaced without being asked.
        fresh_reading(asked_age_s);
        if (running_ && reading_fresh_) {
            o.why = "a program is running: stop it first, or ask to replace it";
            set_point_now(*this, o);
            return o;
        }
    }
    o = actions::carry_out(z_, r);
    heard(answered());
    if (!o.ok)
        ++failed_settings_;
    // What the change did to the setting and the output is read again.
    reading_at_ = -1;
    if (r.kind == K::preset_recall || r.kind == K::program_run || r.kind == K::program_stop)
        fresh_set_point(0);
    set_point_now(*this, o);
    return o;
}

void Core::interest(double max_age_s) {
    wanted_until_ = steady_now() + interest_s;
    wanted_age_ = max_age_s;
    next_poll_ = std::min(next_poll_, steady_now() + max_age_s);
}

void Core::poll() {
    const double now = steady_now();
    if (!started_ || now < next_poll_)
        return;
    const bool asked = wanted_until_ >= 0 && now < wanted_until_;
    const double pace = asked ? std::min(c_.interval_s, wanted_age_) : c_.interval_s;
    fresh_reading(std::min(pace, asked_age_s));
    // The pace is kept from each poll's start, never in bursts to catch up; a lost device is
    // looked for often, so that it is probed again within moments of its return.
    next_poll_ = now + (device_lost_now_ ? std::min(pace, lost_look_s) : pace);
}

double Core::next_poll_in() const { return std::max(0.0, next_poll_ - steady_now()); }

void Core::fill(frontend::Snapshot& snap) const {
    using L = frontend::Snapshot;
    snap.link = !started_ ? L::starting : device_lost_now_ ? L::lost : answering_ ? L::answering : L::silent;
    snap.since_unix_s = link_since_unix_s_;
    snap.quiet_until_unix_s = due() ? 0 : unix_now() + (silent_retry_s - (steady_now() - last_try_));
    snap.have_reading = have_reading_;
    snap.fresh = reading_fresh_ && answering_;
    snap.reading_unix_s = reading_unix_s_;
    snap.readings = readings_;
    snap.voltage_V = voltage_V_;
    snap.current_A = current_A_;
    snap.constant_current = constant_current_;
    snap.program_running = running_;
    snap.changed_since_reading = reading_at_ < 0;
    double v = 0, i = 0;
    snap.have_set_point = set_point(v, i);
    snap.set_voltage_V = v;
    snap.set_current_A = i;
    snap.set_point_unix_s = snap.have_set_point ? unix_now() - (steady_now() - z_.set_point_at) : 0;
    int vc = 0, cc = 0;
    snap.have_limits = limits(vc, cc);
    snap.limit_voltage_V = vc / 10.0;
    snap.limit_current_A = cc / 100.0;
    snap.remote = remote_;
    snap.returns = z_.supply_returns;
    snap.interval_s = c_.interval_s;
    snap.charge_C = charge_C_;
    snap.energy_J = energy_J_;
    snap.failed_readings = failed_readings_;
    snap.failed_set_points = failed_set_points_;
    snap.device_losses = device_losses_;
    snap.device_lost_now = device_lost_now_;
}

} // namespace core
