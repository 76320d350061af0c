// SPDX-License-Identifier: GPL-3.0-or-later
// The status window's drawing. Its redraws are apart from the poll (status_poll.cpp), so that
// an in-process test of a dialog may stand in for them.
#include "app/status.h"

#include "gui/bevel.h"
#include "gui/checkbox.h"
#include "gui/gstring.h"
#include "gui/gtext.h"
#include "gui/line.h"
#include "protocol/DEVICE.h"

#include <cstring>

Gstring Volt_Data;              // the voltage read-out
Gstring Curr_Data;              // the current read-out
Gradio Mode[2];                 // C.V. and C.C. marks

// The live status window: its frame and labels are drawn once and never erased; only the
// read-outs and the marks are redrawn.

void Read_Now() {
    Bevel frame;
    frame.init(475, 25, 150, 122, 0, 0);
    frame.show();

    Volt_Data.init(575, 65, 4, 0, 0);
    Volt_Data.setincolors(4, 7);
    Update_Volt_Data();

    Mode[0].init(550, 127, "C.V.", 0);
    Mode[1].init(550, 110, "C.C.", 0);

    Curr_Data.init(575, 90, 4, 0, 0);
    Curr_Data.setincolors(4, 7);
    Update_Curr_Data();

    Gtext title, volt_caption, curr_caption, mode_caption;
    title.init(495, 35, "Volt & Current", 0, 7, 1, 0);
    title.show();
    volt_caption.init(490, 63, "Voltage :", 0, 7, 1, 0);
    volt_caption.show();
    curr_caption.init(490, 88, "Current :", 0, 7, 1, 0);
    curr_caption.show();

    Line rule;
    rule.init(480, 50, 620, 50, 0, 1);
    rule.show();

    mode_caption.init(490, 120, "Mode :", 0, 7, 1, 0);
    mode_caption.show();
    Mode[0].show();
    Mode[1].show();
    Mode[NormData.mode & 1].check();
}

// Shows a 3-digit code of the reading in its read-out, in display form.
namespace {

void show_reading(Gstring& field, const char (&code)[4], DotType type) {
    char buf[6] = {};
    std::memcpy(buf, code, sizeof code);
    add_del_dot(buf, type);
    field.preset(buf);
    field.show();
}

} // namespace

void Update_Volt_Data() { show_reading(Volt_Data, NormData.volt, VOLT_CODE_TO_TEXT); }

void Update_Curr_Data() {
    show_reading(Curr_Data, NormData.curr, CURR_CODE_TO_TEXT);
    // The marks follow the parity of the status digit, also while a program runs (2, 3).
    Mode[NormData.mode & 1].check();
    Mode[(NormData.mode + 1) & 1].uncheck();
}

void Update_Mode() {
    if (!Mode[NormData.mode & 1].is_checked() || Mode[(NormData.mode + 1) & 1].is_checked()) {
        Mode[NormData.mode & 1].check();
        Mode[(NormData.mode + 1) & 1].uncheck();
    }
}

void Clear_Readouts() {
    Volt_Data.preset("");
    Volt_Data.show();
    Curr_Data.preset("");
    Curr_Data.show();
}
