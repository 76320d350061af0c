// SPDX-License-Identifier: GPL-3.0-or-later
// The main loop's side of the codes the dialogs post in prog_command (ACTION.h): each one
// carried out, which may open the next dialog and so post the next code.
#pragma once

// Opens a dialog that posts codes, and carries them out until nothing is pending.
void dialog_with_codes(void (*dialog)());
// Carries out the code a dialog posted in prog_command; reopening the editor posts the next.
void act_on_prog_command();
