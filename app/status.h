// SPDX-License-Identifier: GPL-3.0-or-later
// The live status window (the read-outs of the supply's voltage and current, the C.V./C.C.
// marks) and the status poll that keeps it fresh, shared by the main loop and every dialog's
// wait loop. The window's widgets are globals for the whole run; it is drawn by Read_Now before
// the first poll.
#pragma once

#include "protocol/RECORD.h"

#include <cstdint>

extern int32_t timer_count;     // idle passes until the next status poll

// One status poll: the reading aside, GETD, and the status window redrawn where the voltage,
// the current or the mode changed. Only a fresh reading is shown: after a second of failed
// polls (two at least) both read-outs are empty until one comes. 1 when the poll got a fresh
// reading.
int poll_status();

// The log of the running program (zulan --log): open while it records, else file null.
extern Record Poll_Log;
// One status poll's row into Poll_Log when it is open; a failed write is told once on
// stderr and the log closed.
void record_poll();

void Read_Now();                // draws the whole window from the records
void Update_Volt_Data();        // redraws the voltage field from NormData.volt
void Update_Curr_Data();        // redraws the current field and the C.V./C.C. marks
void Update_Mode();             // the marks from NormData.mode, redrawn only where they change
void Clear_Readouts();          // both read-outs empty, as before the first reading
