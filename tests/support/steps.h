// SPDX-License-Identifier: GPL-3.0-or-later
// The operator's steps that several whole-program tests script: where the menu, the program
// editor's buttons and the dialogs' OK lie on the 640x480 screen.
#pragma once

namespace steps {

inline const char* const open_editor = "alt r\nkey Down\nkey Enter\n";   // "&Program"
// Step 0's voltage becomes 12.0 in the editor.
inline const char* const edit_step0 = "move 130 150\npress\nrelease\n"
                                      "key Backspace\nkey Backspace\nkey Backspace\nkey Backspace\n"
                                      "text 12\nkey Enter\n";
// Step 0's seconds become 30 in the editor.
inline const char* const edit_seconds0 = "move 338 150\npress\nrelease\n"
                                         "key Backspace\nkey Backspace\ntext 30\nkey Enter\n";
inline const char* const editor_run = "move 410 160\npress\nrelease\n";
inline const char* const editor_close = "move 410 250\npress\nrelease\n";
inline const char* const editor_save = "move 410 310\npress\nrelease\n";
inline const char* const file_ok = "move 269 275\npress\nrelease\n";      // OK of File Open/Save
inline const char* const cycle_ok = "move 268 320\npress\nrelease\n";     // OK of the cycle dialog
inline const char* const monitor_stop = "move 325 265\npress\nrelease\n"; // the run monitor's Stop

} // namespace steps
