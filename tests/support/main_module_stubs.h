// SPDX-License-Identifier: GPL-3.0-or-later
// What an in-process test of the dialogs' library (zulan_app) needs beside it: the serial
// object, which lives in app/shell.cpp with the other global objects, and the status window's
// redraws, which stand in for app/status.cpp (never drawn in such a test, so never redrawn).
// Include this header in exactly one source of such a test program. The serial object is
// never set up: nothing is sent.
#pragma once

#include "app/status.h"
#include "protocol/SUPPLY.h"
#include "serial/SERIAL.h"

Supply PSU;   // the supply of this program: Ser_Com and the design's names are its
void Update_Volt_Data() {}
void Update_Curr_Data() {}
void Update_Mode() {}
void Clear_Readouts() {}
