// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl's way to the supply: the port, the probe, the session, readings, Ctrl-C, and what
// the commands print. The serial class and the command set are ZULAN's own.
#pragma once

#include "protocol/COMPORT.h"

#include "ctl/args.h"

#include <cstdint>
#include <string>

// Exit codes.
enum {
    EXIT_DONE = 0,
    EXIT_LOST = 1,      // the device was lost (or stopped answering) during the command
    EXIT_USAGE = 2,
    EXIT_NO_SUPPLY = 3,
    EXIT_REFUSED = 4,   // a value refused
    EXIT_OPEN = 5,      // the device cannot be opened
};

// The device path the command line and the environment name.
std::string port_path(const Args& a);

// Opens the port (or the simulated supply) and probes like ZULAN: GMAX up to three times.
// EXIT_DONE with the limits in VOLTMAX/CURRMAX/VMAX/CMAX, else the exit code after one line
// on stderr. Sends nothing else.
int open_and_probe(const Args& a);
// One command's session with the supply: open and probe, SESS, the command's exchanges,
// then STOP (when a signal ends a run this command started) and ENDS (not with
// --stay-remote). From begin() a first SIGINT, SIGTERM or SIGHUP only asks the command to
// stop: it lets the exchange in progress finish, and end() then sends what is due and
// returns 128+N after one line; a second one ends the program at once. watch, log and
// program run --follow take the signal as their normal end (stop_is_end).
class Session {
public:
    explicit Session(const Args& a, bool stop_is_end = false) : a_(a), stop_is_end_(stop_is_end) {}
    // EXIT_DONE when the supply answered the probe; else the exit code, said in one line.
    int open();
    // SESS; false (said in one line) when the supply did not echo it.
    bool begin();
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
    std::string undone_;
};

// Says how many lines the reply of the command about to be sent has, its echo included (0:
// none said), and how many bytes the command has: the command's fixed wait then ends once
// its echo and the rest of its lines have arrived.
void expect_reply(int lines, int sent = 0);

// Carries out one exchange (a command function of the command set) of sent bytes: true
// when the exchange succeeded (echoed and answered; its result stays in last_exchange).
bool echoed(int16_t (*exchange)(), int sent);
template <class F>
bool echoed_by(F&& exchange, int sent) {
    expect_reply(1, sent);
    exchange();
    expect_reply(0);
    return last_exchange == EXCHANGE_OK;
}
// A command of sent bytes with reply lines (the echo included), e.g. with_reply(2, 5, GETD).
template <class F>
void with_reply(int lines, int sent, F&& exchange) {
    expect_reply(lines, sent);
    exchange();
    expect_reply(0);
}

// Messages. Every one is one line on stderr, "zulctl: TEXT"; with --json an error is one
// object {"error":TEXT,"exit_code":N} and a note {"note":TEXT}. fail returns code.
void json_messages(bool on);
int fail(int code, const std::string& text);
void note(const std::string& text);

bool device_lost();

// A command the supply did not take (last_exchange): one line naming it and what is left
// undone ("the supply did not answer VOLT120; CURR100 not sent", "VOLT120: the echo differed
// from the bytes sent"), then the session's end with EXIT_LOST, or EXIT_REFUSED for a value
// beyond the supply's limits (after a re-probe), nothing sent.
int exchange_failed(Session& s, const std::string& word, const std::string& rest = "");

// GETD until a reply is taken, at most tries times: true with the reading in NormData.
bool take_reading(int tries = 3);
// GEEP: true with the stored setting in SVOLT and SCURR.
bool take_set_point();

// Ctrl-C, SIGTERM and SIGHUP: from catch_stop(true) the first one only asks the command to
// stop (stop_requested()); a second one, or any outside that, ends the program at once
// (the device released, nothing more sent).
void install_break_handler();
void catch_stop(bool on);
bool stop_requested();
// Sleeps up to seconds, in short steps; false when a stop was asked meanwhile.
bool nap(double seconds);

// A Unix time as ISO 8601 in UTC with milliseconds: "2026-12-24T21:05:00.123Z".
std::string iso_time(double unix_seconds);

// Unix time and steady time in seconds.
double unix_now();
double steady_now();

// A code as a number (0.1 V or 0.01 A units).
double volts(const char* code);
double amperes(const char* code);
const char* mode_name(int mode);   // "CV" or "CC"

// Prints one line of output and flushes it. false when standard output is gone (a closed
// pipe, a full disk): the command then ends with EXIT_LOST.
bool put_line(const std::string& line);

// One reading (NormData) as a text line or a JSON object with the status keys t,
// voltage_V, current_A, power_W, mode.
std::string reading_text(double t);
std::string reading_json(double t);

// A number of the one grammar (ctl/value.h): false when it is none; v its value.
bool plain_number(const std::string& s, double& v);
// A whole number of the grammar, 0 to cap.
bool whole_number(const std::string& s, long cap, long& n);

// Checks a typed voltage (type 1) or current (type 2): the grammar, one rounding to the
// supply's step, at least one step (a voltage may be 0) and at most max_code. true with code
// (3 digits) set and, when rounding is given, a note when the value was rounded ("" when it
// was exact); false with why set to one line.
bool check_value(const std::string& typed, int type, int max_code, char (&code)[4], std::string& why,
                 std::string* rounding = nullptr);
// The supply's limit code for type 1 (VOLTMAX) or 2 (CURRMAX); 999 before the probe.
int max_code(int type);
