// zulctl's way to the supply: the port, the probe, the session, readings, Ctrl-C, and what
// the commands print. The serial class and the command set are ZULAN's own.
#pragma once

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
// SESS: the supply under remote control.
void begin_session();
// ENDS unless --stay-remote; then the exit code: code, or EXIT_LOST when the device is lost
// now.
int end_session(const Args& a, int code);

bool device_lost();

// A command the supply did not take (protocol/COMPORT.h's result e): one line on stderr
// naming it ("zulctl: VOLT120: the echo differed from the bytes sent"), then end_session with
// EXIT_LOST, or EXIT_REFUSED for a value beyond the supply's limits (after a re-probe).
int exchange_failed(const Args& a, const char* word, const char* fields, int16_t e);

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

// A plain decimal number as a person types one: digits and, when point_allowed, at most
// one point; at most 12 characters.
bool plain_number(const std::string& s, bool point_allowed);

// Checks a typed voltage (type 1) or current (type 2) with the Setting dialog's check.
// true with code (3 digits) set; false with why set to one line.
bool check_value(const std::string& typed, int type, char (&code)[4], std::string& why);
// Why checking refused a text, in words, for the message (the decision is checking's).
std::string why_refused(const std::string& typed, int type);
