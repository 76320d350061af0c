// SPDX-License-Identifier: GPL-3.0-or-later
// The main module: start-up, the main loop with its status poll, the exits and the DOS shell.
// Its globals live as long as the program.
#pragma once

#include <cstdint>

extern char keyin;              // last key read by the main loop

void initgraphic();             // graphics on, mouse check, blue desktop, cursor on
void initial();                 // the supply's state into the device records
void gmenu();                   // the main loop; does not return
[[noreturn]] void early_exit(); // Esc in the main loop
[[noreturn]] void normal_exit();// the menu's Exit (and the window's close button)

