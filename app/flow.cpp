// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/flow.h"

#include "app/ACTION.h"
#include "platform/files.h"
#include "protocol/COMPORT.h"

#include <cstdio>
#include <cstring>

namespace {

// Writes the program file prog_filename names; 0 when written. A file that could not be
// written is named on stderr with the reason: the box the caller shows cannot say it.
int save_prog_file() {
    const int e = write_prog_file(prog_filename);
    if (e != 0)
        std::fprintf(stderr, "zulan: cannot save %s: %s\n", files::full_name(prog_filename).c_str(),
                     std::strerror(e));
    return e;
}

// Offers to save a changed program before it is replaced or the editor closes. A file that
// cannot be written is reported and the offer is made again, so that the operator may pick
// another name or decline: the changes are never dropped silently.
void save_prompt() {
    while (edited) {
        if (!Prompt_Save_Prog()) {
            edited = 0;
            return;
        }
        do
            Save_Filename();
        while (file_cancel == 2);
        if (file_cancel == 0 && save_prog_file() != 0) {
            Error_Message();
            continue;
        }
        edited = 0;
    }
}

void new_program() {
    for (int i = 0; i < 10; ++i) {
        std::strcpy(ProgData.volt[i], "000");
        std::snprintf(ProgData.curr[i], sizeof ProgData.curr[i], "%s", CURRMAX);
        std::strcpy(ProgData.min[i], "00");
        std::strcpy(ProgData.sec[i], "00");
        step_known[i] = KNOWN_ALL_STEP;
        step_given[i] = KNOWN_ALL_STEP;   // the operator's, whatever supply comes
    }
    std::strcpy(prog_filename, " ");
}

} // namespace

void act_on_prog_command() {
    switch (prog_command) {
    case PROG_RUN:                              // run the program
        Get_Prog_Cycle();
        if (prog_command == PROG_STARTED) {
            Run_Prog();
            GEEP();
        }
        break;
    case PROG_OPEN_FILE:                        // load a program file
        save_prompt();
        Open_Filename();
        if (file_cancel == 0 && read_prog_file(prog_filename) != 0)
            Error_Message();
        Read_Prog();
        break;
    case PROG_SAVE_FILE:                        // save to a file
        Save_Filename();
        if (file_cancel == 0) {
            if (save_prog_file() == 0)
                edited = 0;
            else
                Error_Message();
        }
        Read_Prog();
        break;
    case PROG_CLOSE_EDITOR:                     // close the editor
        save_prompt();
        prog_command = PROG_NONE;
        break;
    case PROG_READ_SUPPLY:                      // read the program from the supply
        save_prompt();
        GETP();
        prog_filename[0] = '\0';
        Read_Prog();
        break;
    case PROG_NEW:                              // new program
        save_prompt();
        new_program();
        Read_Prog();
        break;
    case PROG_PRESET_CLOSED:                    // pre-set dialog closed
        if (edited && Prompt_Save_Preset())
            Store_Presets();
        edited = 0;
        prog_command = PROG_NONE;
        break;
    default:                                    // never posted: nothing to do
        prog_command = PROG_NONE;
        break;
    }
}

void dialog_with_codes(void (*dialog)()) {
    prog_command = PROG_NONE;
    dialog();
    while (prog_command != PROG_NONE)
        act_on_prog_command();
}
