// The dialogs and message boxes, with the idle poll and the field checks they share.
#pragma once

#include "protocol/CHECKS.h"
#include "protocol/PROGFILE.h"

#include <cstdint>

extern char prog_filename[];    // the program file in use; "" or " " for none
extern int16_t file_cancel;     // set by the file dialogs: 0 OK, 1 cancelled, 2 overwrite refused
// The window's close button was pressed (set from a poll point, never cleared): the main loop
// ends the program as by Exit at its next pass, and each dialog first acts as its own way out
// would (the program editor and the Pre-set dialog as their Close, so their save prompts come;
// the run monitor as Stop; the Setting and cycle dialogs and File Open as Cancel). File Save
// and the message boxes wait for their answer.
extern int16_t close_pending;
// 1 from the start of a program run (RUNP) until the run monitor's STOP.
extern int16_t program_running;

// One status poll, shared by the main loop and the dialogs: the reading aside, GETD, and
// the status window redrawn where the voltage, the current or the mode changed. Only a fresh
// reading is shown: after a second of failed polls (two at least) both read-outs are empty
// until one comes. 1 when the poll got a fresh reading.
int poll_status();

// Message boxes.
void Out_Of_Range();
void Invalid_Input();
void Empty_Input();
void Error_Message();
int16_t Prompt_Save_Prog();     // 1 yes, 0 no
int16_t Prompt_Save_Preset();
int16_t Overwrite_File();
void Not_Taken();               // the supply's echo said it heard other bytes, or none came

// The Pre-set dialog's Close with Y: all nine presets stored when every field came from the
// supply or the operator and is within the supply's limits now; else "Invalid Data" and
// nothing is sent; "Transmission error." at the first the supply did not take as sent.
void Store_Presets();

// Field checks (checking, checking_time, step_text_fails, step_field_fails): protocol/CHECKS.h.

// Dialogs.
void Set_Now();
void Read_PreSet();
void Read_Prog();
void Open_Filename();
void Save_Filename();
void Get_Prog_Cycle();
void Run_Prog();

// Program files (write_prog_file, read_prog_file): protocol/PROGFILE.h.
