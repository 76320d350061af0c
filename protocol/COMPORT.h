// SPDX-License-Identifier: GPL-3.0-or-later
// The supply's command set. Each function builds its command, sends it byte by byte with the
// echo wait, waits the command's fixed time, drains every line that has arrived and, when
// the drain has the command's shape (line 0 the echo of the bytes sent, then exactly its
// reply lines, each of the right length, form and range), stores their fields in the device
// records. Any other drain leaves every record as it was. Each returns the exchange's
// result (also in last_exchange); GMAX returns 0 for usable limits, 1 otherwise.
#pragma once

#include "protocol/DEVICE.h"

#include <cstdint>

// Results of an exchange.
enum : int16_t {
    EXCHANGE_OK = 0,
    EXCHANGE_NO_ECHO = 1,     // no echo came (or, to an absent supply, the first byte had
                              // none and the rest was not sent), or a command without reply
                              // lines missed one of its echoes
    EXCHANGE_BAD_ECHO = 2,    // line 0 differs from the bytes sent: the supply heard others
    EXCHANGE_BAD_REPLY = 3,   // the reply lines are missing, too many, or of the wrong form
    EXCHANGE_NOT_SENT = 4,    // the record holds no value the command may carry: nothing sent
};
extern int16_t last_exchange;
// A result in words for a message, e.g. "the echo differed from the bytes sent".
const char* exchange_failure(int16_t result);

int16_t SESS();     // remote control on
int16_t ENDS();     // remote control off
int16_t STOP();     // stops a running program
// Where the program must end from inside an exchange (the display lost at a poll point): a
// command sent only in part gets its CR, and what the supply answers to it is thrown away,
// so that the STOP or ENDS after it is a command of its own, not the rest of that one
// ("GEENDS").
void end_cut_command();
int16_t SRST();     // supply reset (waits 13 s)
int16_t VOLT();     // sends NormData.volt as the voltage set-point; nothing above VOLTMAX
int16_t CURR();     // sends NormData.curr as the current set-point; nothing above CURRMAX
int16_t GETD();     // reading and mode (0-3, at most 110 % of the limits) -> NormData
int16_t GMAX();     // limits -> VOLTMAX, CURRMAX, VMAX, CMAX; 0 usable limits, 1 otherwise
int16_t GEEP();     // stored setting (lines V and C, within the limits) -> SVOLT, SCURR

int16_t GETM0();    // the nine presets -> PreSetData, all known; a failure marks all unread
int16_t PROM(int i);    // stores preset i (0-8); nothing unless two codes within the limits
int16_t RUNM(int i);    // makes memory PreSetData.loc[i] the supply's setting
int16_t GETP();     // the ten steps -> ProgData, all known; a failure marks all unread
int16_t PROP(int i);    // stores program step i (0-9); nothing unless ten digits within the limits
int16_t RUNP(char c);   // runs the stored program for c ('0'-'9') cycles; '0' until STOP

// A supply that stops answering (not one echo of a command came back, or the device is
// gone) is absent until it answers the probe again: from then on every exchange gives up at
// its first byte without an echo (nobody is listening; each further byte would wait 400 ms
// more), and every command but ENDS and STOP first probes the supply as at start-up (GMAX up
// to three times, no further once one finds nobody, nothing printed). When it answers, its
// limits replace the old ones, SESS takes it under remote control, supply_returns counts one
// more, and then the command is sent; while it does not, the command is not sent
// (EXCHANGE_NO_ECHO). A supply that is there gets every byte of a command, a lost echo or not.
// VOLT, CURR, PROM and PROP check their values after that probe, against the new limits.
bool supply_absent();
extern uint32_t supply_returns;
// For a program that need not carry on through lost echoes (zulctl): an exchange whose first
// byte gets no echo ends there, nothing more sent, and the supply counts as absent; a query
// to a supply fallen silent then fails after one echo wait, not one a byte. The window keeps
// sending every byte (false, the default).
void give_up_at_first_lost_echo(bool on);

// How long the drain waits for the rest of a line whose CR has not come yet, or for a reply
// line the command still expects, in ms; after that the partial line is dropped and the
// exchange has failed.
constexpr unsigned LINE_WAIT_MS = 200;
// Bounds of every drain, whatever keeps arriving (a noisy line, a wrong baud rate, another
// device on the cable): it ends DRAIN_LIMIT_MS after it started, or after the lines the
// command expects (its echo included) and EXTRA_LINES more. What is left stays in the ring
// for the next exchange, which throws it away before it sends (up to 200 ms, until the line
// is quiet for 30 ms), as a failed exchange does at its end. So each command ends within one
// echo wait per byte, its fixed wait, DRAIN_LIMIT_MS and twice that time (plus GEEP's 20 ms
// after each of its lines).
constexpr unsigned DRAIN_LIMIT_MS = 300;
constexpr int EXTRA_LINES = 4;
