// The main module: start-up, the main loop with its status poll, the exits, the DOS shell
// and the live status window. Its globals live as long as the program.
#pragma once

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
extern int16_t prog_command;    // a ProgCommand a dialog posted for the main loop
extern int32_t timer_count;     // idle passes until the next status poll
extern char keyin;              // last key read by the main loop

void initgraphic();             // graphics on, mouse check, blue desktop, cursor on
void initial();                 // the supply's state into the device records
void gmenu();                   // the main loop; does not return
[[noreturn]] void early_exit(); // Esc in the main loop
[[noreturn]] void normal_exit();// the menu's Exit (and the window's close button)

// Live status window.
void Read_Now();                // draws the whole window from the records
void Update_Volt_Data();        // redraws the voltage field from NormData.volt
void Update_Curr_Data();        // redraws the current field and the C.V./C.C. marks
void Update_Mode();             // the marks from NormData.mode, redrawn only where they change
void Clear_Readouts();          // both read-outs empty, as before the first reading
