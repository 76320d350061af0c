// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl's way to the supply: the port, the probe, the session, readings, Ctrl-C. The
// command's supply is one Supply object (the serial class and the command set are
// ZULAN's own), made and let go by its Session.
#pragma once

#include "protocol/SUPPLY.h"

#include "ctl/args.h"
#include "ctl/say.h"
#include "ctl/value.h"

#include <cstdint>
#include <string>

// The device path the command line and the environment name.
std::string port_path(const Args& a);
// The line the command line names: the device, tcp://HOST:PORT or the simulated supply.
serline::Endpoint endpoint_of(const Args& a);

// Opens the port (or the simulated supply) of supply and probes like ZULAN: GMAX up to three
// times. EXIT_DONE with the limits in its records, else the exit code after one line on
// stderr. Sends nothing else. The supply then ends its fixed waits once a reply is complete,
// gives up at the first lost echo, and welcomes a returning supply with SESS.
int open_and_probe(const Args& a, Supply& supply);

// One command's session with the supply: open and probe, SESS, the command's exchanges,
// then STOP (when a signal ends a run this command started) and ENDS (not with
// --stay-remote). From open() a first SIGINT, SIGTERM or SIGHUP only asks the command to
// stop: it lets the exchange in progress finish, and end() then sends what is due and
// returns 128+N after one line; a second one cuts every wait short: the command in progress
// is finished at once (its rest and CR, no echo waited for), and end() follows as after the
// first; a third ends the program at once. watch, log and program run --follow take the
// signal as their normal end (stop_is_end).
class Session {
public:
    explicit Session(const Args& a, bool stop_is_end = false) : a_(a), stop_is_end_(stop_is_end) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The device is let go.
    ~Session() { supply_.port.teardown(); }

    Supply& supply() { return supply_; }
    // EXIT_DONE when the supply answered the probe; else the exit code, said in one line.
    int open();
    // SESS; false (said in one line) when the supply did not echo it.
    bool begin();
    // open() and begin(): EXIT_DONE once the supply is under remote control; else the
    // command's exit code, its end already done.
    int start();
    // A signal asked the command to stop: it sends nothing more of its own.
    bool stopping() const;
    void run_started() { run_ = true; }
    // From now on a signal is the command's normal end (program run --follow, once running).
    void stop_ends_normally() { stop_is_end_ = true; }
    // What a stop left undone, for end()'s one line ("CURR100 not sent").
    void left_undone(const std::string& what) { undone_ = what; }
    // STOP if due, ENDS unless --stay-remote; the exit code: code, EXIT_LOST when the device
    // is lost or ENDS was not echoed, 128+N after a signal (unless stop_is_end).
    int end(int code);

private:
    const Args& a_;
    bool stop_is_end_;
    bool run_ = false;
    bool began_ = false;   // SESS was sent
    std::string undone_;
    Supply supply_;
};

// A command the supply did not take (its last_exchange): one line naming it and what is left
// undone ("the supply did not answer VOLT120; CURR100 not sent", "VOLT120: the echo differed
// from the bytes sent"), then the session's end with EXIT_LOST, or EXIT_REFUSED for a value
// beyond the supply's limits (after a re-probe), nothing sent.
int exchange_failed(Session& s, const std::string& word, const std::string& rest = "");

// GETD until a reply is taken, at most tries times: true with the reading in NormData.
bool take_reading(Supply& supply, int tries = 3);
// GEEP: true with the stored setting in SVOLT and SCURR.
bool take_set_point(Supply& supply);

// The line's failures and notices told as zulctl's ("zulctl: /dev/ttyUSB0: device lost").
void install_line_teller();

// Ctrl-C, SIGTERM and SIGHUP: from catch_stop(true) the first one only asks the command to
// stop (stop_requested()), a second one cuts every wait short; a third, or any outside
// catch_stop, ends the program at once (the device released, nothing more sent).
void install_break_handler();
void catch_stop(bool on);
bool stop_requested();
// A second signal came: the command in progress was finished at once.
bool stop_hurried();
// Readable once a stop was asked: a loop that waits on handles wakes for it.
int stop_handle();
// Sleeps up to seconds, in short steps; false when a stop was asked meanwhile.
bool nap(double seconds);

// One reading (supply's NormData) as a text line or a JSON object with the status keys t,
// voltage_V, current_A, power_W, mode.
std::string reading_text(const Supply& supply, double t);
std::string reading_json(const Supply& supply, double t);

// The supply's limit code for type 1 (VOLTMAX) or 2 (CURRMAX); 999 before the probe.
int max_code(const Supply& supply, int type);
