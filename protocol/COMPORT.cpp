// SPDX-License-Identifier: GPL-3.0-or-later
// The design's command functions: the window's supply's commands.
#include "protocol/COMPORT.h"

// Forwards each command to PSU's member of the same name and returns its result unchanged where
// there is one, keeping no state of its own. The two references are bound to PSU's fields, so a
// read sees PSU's current value and a write through them changes PSU itself.
int16_t& last_exchange = PSU.last_exchange;
uint32_t& supply_returns = PSU.supply_returns;

int16_t SESS() { return PSU.SESS(); }
int16_t ENDS() { return PSU.ENDS(); }
int16_t STOP() { return PSU.STOP(); }
int16_t SRST() { return PSU.SRST(); }
int16_t VOLT() { return PSU.VOLT(); }
int16_t CURR() { return PSU.CURR(); }
int16_t GETD() { return PSU.GETD(); }
int16_t GMAX() { return PSU.GMAX(); }
int16_t GEEP() { return PSU.GEEP(); }
int16_t GETM0() { return PSU.GETM0(); }
int16_t PROM(int i) { return PSU.PROM(i); }
int16_t RUNM(int i) { return PSU.RUNM(i); }
int16_t GETP() { return PSU.GETP(); }
int16_t PROP(int i) { return PSU.PROP(i); }
int16_t RUNP(char c) { return PSU.RUNP(c); }
void end_cut_command() { PSU.end_cut_command(); }
bool supply_absent() { return PSU.supply_absent(); }
void give_up_at_first_lost_echo(bool on) { PSU.give_up_at_first_lost_echo(on); }
