// The main module: start-up, the main loop with its status poll, the exits, the DOS shell
// and the live status window. Its globals live as long as the program.
#pragma once

#include <cstdint>

extern int16_t prog_command;    // code a dialog posts for the main loop; 0 = nothing pending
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
