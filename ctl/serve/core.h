// SPDX-License-Identifier: GPL-3.0-or-later
// The core of one supply of zulctl serve: it owns the supply (the probe, the session, every
// exchange) for all front ends, which are thin adapters around it (SCPI, the metrics, MQTT,
// the web page). It runs on its device's thread only (ctl/serve/device.h): the front ends see
// it through the snapshots it fills and reach it through the device's queue.
#pragma once

#include "ctl/front/frontend.h"
#include "protocol/SUPPLY.h"

#include <cstdint>
#include <string>

namespace core {

// While the supply is silent, an exchange is tried at most once in this many seconds; the
// answers meanwhile come at once from what is known.
constexpr double silent_retry_s = 2.0;
// Readings are kept fresh to this age while a client has asked for one lately.
constexpr double asked_age_s = 0.15;

enum Outcome { APPLIED, REFUSED, FAILED };

struct Config {
    std::string name;            // the supply's name (--name, or from its device)
    std::string port;            // as the operator gave it, for messages ("simulated supply")
    std::string label;           // before each of its messages: "NAME: " in a bench, else ""
    serline::Endpoint where;     // the line
    bool stay_remote = false;    // no ENDS at the end
    double interval_s = 1;       // the poll's pace
};

class Core {
public:
    explicit Core(const Config& c) : c_(c) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Opens the port, probes (GMAX up to three times), SESS and the set-point. EXIT_DONE,
    // or the exit code, after one line when tell is set.
    int start(bool tell = true);
    // ENDS (unless --stay-remote), whole even to a supply found absent; the exit code.
    int finish(int code);
    bool started() const { return started_; }

    // A reading no older than max_age_s: the last one, or one exchange now. false when the
    // supply did not answer (or is silent and not due to be tried).
    bool fresh_reading(double max_age_s);
    // The set-point this supply confirmed, no older than max_age_s (GEEP when it is older).
    bool fresh_set_point(double max_age_s);
    // The supply is silent and was tried a moment ago: answers come from what is known.
    bool silent_not_due() const;

    // A set-point change now: type 1 voltage, 2 current, code in steps (0.1 V, 0.01 A), held
    // to the limits (REFUSED beyond them, or while no limits are known); FAILED when the
    // supply did not echo it. A setting takes a supply handed back to its front panel under
    // remote control first (SESS).
    Outcome set_level(int type, int code);
    Outcome recall(int memory);   // 1-9: RUNM
    Outcome save(int memory);     // 1-9: PROM with the present set-point
    Outcome local();              // ENDS: the supply stays in local until a setting
    Outcome remote();             // SESS
    Outcome stop_program();       // STOP
    // The front ends' requests (MQTT's set messages, the page's changes), every value
    // checked by the one grammar and rounding first.
    frontend::SetOutcome carry_out(const frontend::SetRequest& r);

    // Readings kept fresh while a front end asked for one in the last few seconds.
    void interest(double max_age_s);
    // The poll due now, if any: a reading at --interval (faster while asked for), a lost
    // device looked for, a silent supply tried again.
    void poll();
    // Seconds until poll() has something to do.
    double next_poll_in() const;

    // What the core knows, in the front ends' snapshot.
    void fill(frontend::Snapshot& snap) const;

    // Facts the SCPI adapter asks.
    bool running() const { return have_reading_ && running_; }
    bool limits(int& volt_code, int& curr_code) const;
    bool set_point(double& volts, double& amperes) const;
    double voltage() const { return voltage_V_; }
    double current() const { return current_A_; }
    bool constant_current() const { return constant_current_; }

    Supply& supply() { return z_; }

private:
    static void tell_line(void* core, const serline::Error& e);
    bool due() const;
    void heard(bool answering);
    bool answered() const { return z_.last_exchange != EXCHANGE_NO_ECHO; }
    bool ensure_remote();
    void returned_if_so();

    Config c_;
    Supply z_;
    bool started_ = false;
    bool remote_ = false;
    uint32_t returns_seen_ = 0;
    // What is known.
    bool have_reading_ = false, reading_fresh_ = false;
    double voltage_V_ = 0, current_A_ = 0;
    bool constant_current_ = false, running_ = false;
    double reading_at_ = -1, reading_unix_s_ = 0;
    bool answering_ = true;
    double silent_since_ = -1, link_since_unix_s_ = 0;
    double last_try_ = -1;
    bool lost_at_try_ = false, lost_before_ = false, device_lost_now_ = false;
    uint64_t failed_readings_ = 0, failed_set_points_ = 0, failed_settings_ = 0, failed_other_ = 0;
    uint64_t readings_ = 0, device_losses_ = 0;
    double charge_C_ = 0, energy_J_ = 0;
    double wanted_until_ = -1, wanted_age_ = asked_age_s;
    double next_poll_ = 0;
    std::string last_told_;      // the line's last failure told while not started (a retry's is not)
};

} // namespace core
