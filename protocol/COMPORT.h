// The supply's command set. Each function builds its command, sends it byte by byte with the
// echo wait, waits the command's fixed time, drains every line that has arrived and stores
// the fields of the lines it uses in the device records. A command without a usable reply
// leaves the records as they were; only GMAX reports.
#pragma once

#include "protocol/DEVICE.h"

#include <cstdint>

void SESS();     // remote control on
void ENDS();     // remote control off
void STOP();     // stops a running program
void SRST();     // supply reset (waits 13 s)
void VOLT();     // sends NormData.volt as the voltage set-point
void CURR();     // sends NormData.curr as the current set-point
void GETD();     // reading and mode -> NormData
int16_t GMAX();  // limits -> VOLTMAX, CURRMAX, VMAX, CMAX; 0 usable limits, 1 otherwise
void GEEP();     // stored setting -> SVOLT, SCURR

void GETM0();    // the nine presets -> PreSetData
void PROM(int i);    // stores preset i (0-8) in the supply's memory PreSetData.loc[i]
void RUNM(int i);    // makes memory PreSetData.loc[i] the supply's setting
void GETP();     // the ten program steps -> ProgData
void PROP(int i);    // stores program step i (0-9); nothing unless ten digits within the limits
void RUNP(char c);   // runs the stored program for c ('0'-'9') cycles; '0' until STOP

// How long the drain waits for the rest of a line whose CR has not come yet, in ms; after
// that the partial line is dropped.
constexpr unsigned LINE_WAIT_MS = 200;
// Bounds of every drain, whatever keeps arriving (a noisy line, a wrong baud rate, another
// device on the cable): it ends DRAIN_LIMIT_MS after it started, or after the lines the
// command expects (its echo included) and EXTRA_LINES more. What is left stays in the ring
// for the next exchange. So each command ends within its bytes' echo waits, its fixed wait
// and DRAIN_LIMIT_MS (plus GEEP's 20 ms after each of its lines).
constexpr unsigned DRAIN_LIMIT_MS = 300;
constexpr int EXTRA_LINES = 4;
