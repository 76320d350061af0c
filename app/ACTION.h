// The dialogs and message boxes, with the idle poll and the field checks they share.
#pragma once

#include "protocol/CHECKS.h"
#include "protocol/PROGFILE.h"

#include <cstdint>

extern char prog_filename[];    // the program file in use; "" or " " for none
extern int16_t file_cancel;     // set by the file dialogs: 0 OK, 1 cancelled, 2 overwrite refused

// One status poll, shared by the main loop and the dialogs: the reading aside, GETD, and
// the status window redrawn where the voltage or the current text changed.
void poll_status();

// Message boxes.
void Out_Of_Range();
void Invalid_Input();
void Empty_Input();
void Error_Message();
int16_t Prompt_Save_Prog();     // 1 yes, 0 no
int16_t Prompt_Save_Preset();
int16_t Overwrite_File();

// Field checks (checking, checking_time): protocol/CHECKS.h.

// Dialogs.
void Set_Now();
void Read_PreSet();
void Read_Prog();
void Open_Filename();
void Save_Filename();
void Get_Prog_Cycle();
void Run_Prog();

// Program files: ten lines "VVV CCC MM SS" (CR LF) in the current directory.
// write_prog_file: ProgData into the file, through a temporary file in the same directory
// that is renamed over the old one; 0 success, non-zero when it could not be written (the
// old file is then untouched). read_prog_file: the file into ProgData, tokens across line
// ends, each cut to its slot; fields without a token keep their values. NAME.ZUL is taken
// when NAME.zul does not exist. 0 success, non-zero when the file cannot be opened.
int write_prog_file(const char* name);
int read_prog_file(const char* name);
