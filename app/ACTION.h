// The dialogs and message boxes, with the idle poll and the field checks they share.
#pragma once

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

// Field checks: 0 valid (text normalised in place), 1 invalid (text unchanged).
int16_t checking(char* text, int type);       // 1 voltage, 2 current
int16_t checking_time(char* text, int type);  // 1 minutes, 2 seconds

// Dialogs.
void Set_Now();
void Read_PreSet();
void Read_Prog();
void Open_Filename();
void Save_Filename();
void Get_Prog_Cycle();
void Run_Prog();

// Program files: ten lines "VVV CCC MM SS" (CR LF) in the current directory. A name is the
// file of that name, else the one that differs from it only in case.
// write_prog_file: ProgData into the file, saved as a text editor saves (through a symbolic
// link, the file's mode kept, synced; a file the user may not write is not replaced); 0
// success, non-zero when it could not be written (the old file is then untouched).
// read_prog_file: the file into ProgData, tokens across line ends; each token that is a
// plain number of its slot's width becomes that slot's code ("5" minutes is "05"), any other
// token leaves a text that Run refuses (itself when it can be shown, else X marks); fields
// without a token keep their values. Reading stops after forty tokens; a file that has not
// given them within 64 KiB is no program file. 0 success, non-zero when the file cannot be
// opened or read (ProgData is then unchanged).
int write_prog_file(const char* name);
int read_prog_file(const char* name);

// The check Run makes of every step field before anything goes to the supply: the rules of a
// typed field, limits included, on the field's text (type 1 voltage "dd.d", 2 current
// "d.dd", 3 minutes, 4 seconds, each two digits); a current of 0.00 passes, as the supply
// holds it in the steps it was never given. step_field_fails takes a record's content
// (voltage and current as codes). 1 when the field would put a wrong value on the wire.
int step_text_fails(const char* text, int type);
int step_field_fails(const char* stored, int type);
