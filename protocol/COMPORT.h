// SPDX-License-Identifier: GPL-3.0-or-later
// The supply's command set under the design's names: global functions named after their
// command words, each the window's supply's (PSU) command of that name (protocol/SUPPLY.h
// says what each does and returns). A program with other supplies calls their members.
#pragma once

#include "protocol/DEVICE.h"
#include "protocol/SUPPLY.h"

#include <cstdint>

// The result of the window's supply's last exchange.
extern int16_t& last_exchange;
// How many times the window's supply came back after a loss.
extern uint32_t& supply_returns;

int16_t SESS();
int16_t ENDS();
int16_t STOP();
int16_t SRST();
int16_t VOLT();
int16_t CURR();
int16_t GETD();
int16_t GMAX();
int16_t GEEP();
int16_t GETM0();
int16_t PROM(int i);
int16_t RUNM(int i);
int16_t GETP();
int16_t PROP(int i);
int16_t RUNP(char c);

// Where the program must end from inside an exchange (the display lost at a poll point):
// the command left half sent is finished (its rest and CR), and what the supply answers to
// it is thrown away, so that the STOP or ENDS after it is a command of its own.
void end_cut_command();
bool supply_absent();
void give_up_at_first_lost_echo(bool on);
