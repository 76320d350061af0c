// SPDX-License-Identifier: GPL-3.0-or-later
// The dialogs and message boxes. A dialog that hands the main loop something to do posts it in
// prog_command (app/flow carries it out); the status poll every wait loop runs is app/status.
#pragma once

#include "protocol/CHECKS.h"
#include "protocol/PROGFILE.h"

#include <cstdint>

// The codes a dialog posts in prog_command for the main loop to carry out.
enum ProgCommand : int16_t {
    PROG_NONE = 0,            // nothing pending
    PROG_RUN = 1,             // the editor's Run: ask the cycles, send and start the program
    PROG_STARTED = 2,         // the cycle dialog started the program: the run monitor next
    PROG_OPEN_FILE = 3,       // the editor's Open
    PROG_SAVE_FILE = 4,       // the editor's Save
    PROG_CLOSE_EDITOR = 5,    // the editor's Close (also the window's close button)
    PROG_READ_SUPPLY = 6,     // the editor's Read: the program from the supply
    PROG_NEW = 7,             // the editor's Clear: a new program
    PROG_PRESET_CLOSED = 8,   // the Pre-set dialog's Close: offer to store the presets
};
extern int16_t prog_command;    // a ProgCommand a dialog posted for the main loop (flow.h)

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
