// The main module's globals that the dialogs' library (zulan_app) refers to; they live in
// app/shell.cpp, which in-process tests of the dialogs do not link. Include this header in
// exactly one source of such a test program. The serial object is never set up: nothing is
// sent, and the status window's redraws do nothing.
#pragma once

#include "app/shell.h"
#include "serial/SERIAL.h"

serial Ser_Com;
int16_t prog_command;
int32_t timer_count;
char keyin;
void Update_Volt_Data() {}
void Update_Curr_Data() {}
void Update_Mode() {}
void Clear_Readouts() {}
