// SPDX-License-Identifier: GPL-3.0-or-later
// The dialogs and message boxes, and the wait loop they share. Every dialog is one modal
// function: its widgets are locals, its frame saves the screen under it, and hiding the frame
// on the way out puts that screen back.
#include "app/ACTION.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

#include "app/status.h"
#include "gui/bevel.h"
#include "gui/button.h"
#include "gui/checkbox.h"
#include "gui/general.h"
#include "gui/gstring.h"
#include "gui/gtext.h"
#include "gui/line.h"
#include "gui/mouse.h"
#include "gui/panel.h"
#include "platform/files.h"
#include "platform/runtime.h"
#include "protocol/COMPORT.h"
#include "protocol/DEVICE.h"
#include "protocol/OUTPUT.h"

int16_t prog_command = PROG_NONE;
char prog_filename[20];
int16_t file_cancel;
int16_t close_pending = 0;
int16_t program_running = 0;

namespace {

// Passes of a dialog's wait loop between two status polls.
constexpr int32_t dialog_poll_passes = 10000;

int is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
int is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A record's code in display form (VOLT_ or CURR_CODE_TO_TEXT), ready for a field.
struct Display {
    char text[24];
    Display(const char* code, DotType type)
    {
        std::memset(text, 0, sizeof text);
        copy_text(text, 20, code);
        add_del_dot(text, type);
    }
};

// A field's text back to a code (VOLT_ or CURR_TEXT_TO_CODE) into a record's slot.
template <size_t N>
void store_code(char (&slot)[N], const char* field_text, DotType type)
{
    char buf[88] = {};
    copy_text(buf, 82, field_text);
    add_del_dot(buf, type);
    copy_text(slot, N, buf);
}

template <size_t N>
void store_text(char (&slot)[N], const char* field_text) { copy_text(slot, N, field_text); }

// The idle poll every box and dialog runs once a pass. Returns 1 when it asked the supply.
int idle_poll()
{
    if (--timer_count > 0) return 0;
    timer_count = dialog_poll_passes;
    poll_status();
    return 1;
}

// The end of one pass of a wait loop.
void end_pass()
{
    idle_poll();
    pass_pause();
}

// In place of on_close for a dialog that waits for its answer also after the window's close
// button was pressed.
struct WaitsForAnswer {};
constexpr WaitsForAnswer waits_for_answer;

// A dialog's wait loop, one pass at a time. A close request comes first: `on_close` leaves the
// dialog as its own way out would, and the loop ends there. Else `pass(lbp)` gets the left
// button's state (the keys typed while it is down are dropped) and says whether the dialog is
// done; every pass ends with the idle poll and the pause.
template <class Close, class Pass>
void dialog_loop(Close on_close, Pass pass)
{
    for (;;) {
        if constexpr (!std::is_same_v<Close, WaitsForAnswer>) {
            if (close_pending) {
                on_close();
                return;
            }
        }
        const int lbp = the_mouse.LBP();
        if (lbp) flushkeys();
        const bool done = pass(lbp);
        end_pass();
        if (done) return;
    }
}


void wait_release()
{
    while (the_mouse.LBP()) pass_pause();
}

// The button click: pressed look while held on it, normal look again, then the caller acts
// (also when the pointer left the button before the release).
void click(Button& b)
{
    b.press();
    while (b.hit() && the_mouse.LBP()) pass_pause();
    b.show();
}

// Closes a dialog: its frame puts back the screen and frees the saved image.
void close_frame(Bevel& frame, bool unarm_mouse)
{
    if (unarm_mouse) the_mouse.unarm();
    frame.hide();
    frame.elim();
    if (unarm_mouse) the_mouse.arm();
}

// The field edit. `save` (81 bytes) receives the text before the edit; `fails` checks the
// text in place, shows its box and returns true when the text is refused, which then comes
// back from `save`. Returns 1 when the check failed.
template <class Fails>
int edit_field(Gstring& f, char* save, Fails fails)
{
    wait_release();
    copy_text(save, 81, f.getstring());
    f.get_form_mouse_input();
    char text[81];
    if (fails(f.getstring())) {
        f.preset(save);
        f.show();
        return 1;
    }
    copy_text(text, sizeof text, f.getstring());
    f.preset(text);
    f.show();
    return 0;
}

auto fails_check(ValueType type)
{
    return [type](char* t) {
        if (checking(t, type) == 0) return false;
        Out_Of_Range();
        return true;
    };
}

auto fails_time(TimeType type)
{
    return [type](char* t) {
        if (checking_time(t, type) == 0) return false;
        Out_Of_Range();
        return true;
    };
}

// The program file name typed in the file dialogs: 1 to 8 letters and digits. Shows the box
// and returns 1 when the name is refused.
int refuse_name(const char* name)
{
    if (name[0] == '\0') {
        Empty_Input();
        return 1;
    }
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!is_letter(c) && !is_digit(c)) {
            Invalid_Input();
            return 1;
        }
    }
    return 0;
}

// A directory opens for reading too, but holds no program.
bool can_read(const char* name)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(name, ec)) return false;
    FILE* f = std::fopen(name, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool exists(const char* name)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(name, ec));
}

// The file for a typed base name: BASE.zul, else the one file whose name is BASE.zul in
// another case (DOSPROG.ZUL for dosprog, as on the old machine); BASE.zul when none exists.
void program_file_name(char* out, size_t size, const char* base)
{
    std::snprintf(out, size, "%s.zul", base);
    const std::string found = files::existing_name(out);
    if (!found.empty()) copy_text(out, size, found.c_str());
}

// The opening text of the name field: prog_filename without its extension, "default" when
// no file is in use.
void name_without_extension(char* out, size_t size)
{
    size_t n = std::strlen(prog_filename);
    if (n >= 4) n -= 4;
    if (n > size - 1) n = size - 1;
    std::memcpy(out, prog_filename, n);
    out[n] = '\0';
}

void opening_name(char* out, size_t size)
{
    if (prog_filename[0] == '\0' || prog_filename[0] == ' ')
        copy_text(out, size, "default");
    else
        name_without_extension(out, size);
}

struct BoxLine {
    int x, y;
    const char* text;
};

enum BoxKind { space_box, yes_no_box };

// Draws a box over the screen, waits for an accepted key and puts the screen back.
// Returns 1 for Y or y, 0 for N, n or Space.
int16_t message_box(int x, int y, int w, int h, const BoxLine* lines, int count, BoxKind kind)
{
    Bevel frame;
    frame.init(x, y, w, h, 0, 1);
    frame.show();
    Gtext text[3];
    for (int i = 0; i < count; ++i) text[i].init(lines[i].x, lines[i].y, lines[i].text, 4, 7, 1, 0);
    for (int i = 0; i < count; ++i) text[i].show();

    for (;;) {
        if (kbhit()) {
            int c = getch();
            int16_t result = -1;
            if (kind == space_box && c == ' ') result = 0;
            if (kind == yes_no_box && (c == 'Y' || c == 'y')) result = 1;
            if (kind == yes_no_box && (c == 'N' || c == 'n')) result = 0;
            if (result >= 0) {
                frame.hide();
                frame.elim();
                if (kind == space_box) idle_poll();
                return result;
            }
        }
        end_pass();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Message boxes

void Out_Of_Range()
{
    static const BoxLine lines[] = {{260, 220, "Invalid Data"}, {205, 240, "Press SPACEBAR to continue"}};
    message_box(190, 200, 240, 67, lines, 2, space_box);
}

void Invalid_Input()
{
    static const BoxLine lines[] = {{175, 220, "Invalid Input. All characters must"},
                                    {175, 240, "be alphabetic or digit. Press"},
                                    {175, 260, "SPACEBAR to continue."}};
    message_box(160, 200, 300, 85, lines, 3, space_box);
}

void Empty_Input()
{
    static const BoxLine lines[] = {{165, 220, "Invalid Input. Empty string is not"},
                                    {165, 240, "allowed. Press SPACEBAR to continue."}};
    message_box(150, 200, 320, 65, lines, 2, space_box);
}

void Error_Message()
{
    static const BoxLine lines[] = {{250, 220, "File open error."}, {205, 240, "Press SPACEBAR to continue."}};
    message_box(190, 200, 240, 65, lines, 2, space_box);
}

void Not_Taken()
{
    static const BoxLine lines[] = {{234, 220, "Transmission error."}, {205, 240, "Press SPACEBAR to continue."}};
    message_box(190, 200, 240, 65, lines, 2, space_box);
}

namespace {
// The box for a command the supply did not take: "Invalid Data" for a value beyond the
// limits of a supply that came back with lower ones, else "Transmission error.".
void not_taken(int16_t result)
{
    if (result == EXCHANGE_NOT_SENT) Out_Of_Range();
    else Not_Taken();
}
} // namespace

int16_t Prompt_Save_Prog()
{
    static const BoxLine lines[] = {{165, 220, "Program setting is changed."},
                                    {165, 240, "Do you want to save it? (Y/N)"}};
    return message_box(150, 200, 320, 65, lines, 2, yes_no_box);
}

int16_t Prompt_Save_Preset()
{
    static const BoxLine lines[] = {{165, 220, "Preset setting is changed."},
                                    {165, 240, "Do you want to save it? (Y/N)"}};
    return message_box(150, 200, 320, 65, lines, 2, yes_no_box);
}

int16_t Overwrite_File()
{
    static const BoxLine lines[] = {{165, 220, "File already existed. Do you"},
                                    {165, 240, "want to overwrite the file? (Y/N)"}};
    return message_box(150, 200, 320, 65, lines, 2, yes_no_box);
}

// ---------------------------------------------------------------------------------------
// Setting dialog

void Set_Now()
{
    Bevel frame;
    Gtext title, volt_label, curr_label;
    Line upper, lower;
    Gstring volt, curr;
    Button ok, cancel;

    frame.init(235, 180, 150, 115, 0, 1);
    title.init(272, 190, "Setting", 0, 7, 1, 0);
    upper.init(240, 205, 380, 205, 0, 1);
    volt_label.init(250, 218, "Voltage :", 0, 7, 1, 0);
    volt.init(335, 220, 4, 0, 0);
    volt.preset(Display(SVOLT, VOLT_CODE_TO_TEXT).text);
    curr_label.init(250, 243, "Current :", 0, 7, 1, 0);
    curr.init(335, 245, 4, 0, 0);
    curr.preset(Display(SCURR, CURR_CODE_TO_TEXT).text);
    lower.init(240, 260, 380, 260, 0, 1);
    cancel.init(315, 265, "Cancel", 0, 0);
    ok.init(248, 265, "OK", 0, 0);
    ok.resize(cancel.Getw(), ok.Geth(), 0);

    frame.show();
    cancel.show();
    ok.show();
    volt.show();
    curr.show();
    title.show();
    volt_label.show();
    curr_label.show();
    upper.show();
    lower.show();

    char save[81];
    int focus = 0, done = 0;
    dialog_loop(
        [&] {   // as Cancel
            close_frame(frame, false);
            timer_count = 10;
        },
        [&](int lbp) {
            if (lbp || focus) {
                do {
                    if (focus || (lbp && volt.hit())) {
                        focus = 0;
                        if (edit_field(volt, save, fails_check(CHECK_VOLT))) break;
                        if (volt.tabhit()) focus = 1;
                    }
                    if (focus || (lbp && curr.hit())) {
                        focus = 0;
                        if (edit_field(curr, save, fails_check(CHECK_CURR))) break;
                    }
                    if (lbp && ok.hit()) {
                        click(ok);
                        if (checking(volt.getstring(), CHECK_VOLT)) {
                            Out_Of_Range();
                        } else if (checking(curr.getstring(), CHECK_CURR)) {
                            Out_Of_Range();
                        } else {
                            close_frame(frame, true);
                            // A supply that came back with lower limits refuses the value; the
                            // set-points are then what it holds.
                            const OutputResult r = set_output(volt.getstring(), curr.getstring());
                            const bool refused = r.refused_text != 0 || r.refused_by_limits();
                            sleep_seconds(1);
                            GETD();
                            Update_Volt_Data();
                            Update_Curr_Data();
                            if (refused) Out_Of_Range();
                            timer_count = 10;
                            done = 1;
                        }
                    }
                    if (!done && lbp && cancel.hit()) {
                        click(cancel);
                        close_frame(frame, false);
                        timer_count = 10;
                        done = 1;
                    }
                } while (false);
            }
            return done != 0;
        });
}

// ---------------------------------------------------------------------------------------
// Pre-set dialog

namespace {

// Row i of the pre-set dialog into PreSetData.
void store_preset(int i, Gstring& volt, Gstring& curr)
{
    store_code(PreSetData.volt[i], volt.getstring(), VOLT_TEXT_TO_CODE);
    store_code(PreSetData.curr[i], curr.getstring(), CURR_TEXT_TO_CODE);
}

// A preset's code as PROM carries it: three digits, no greater than the supply's limit now.
bool code_within(const char* code, const char* limit)
{
    for (int i = 0; i < 3; ++i)
        if (!is_digit(static_cast<unsigned char>(code[i]))) return false;
    return code[3] == '\0' && std::atoi(code) <= std::atoi(limit);
}

// Whether every preset may go to the supply: each field came from a good GETM0 or from the
// operator, and is within the limits the supply has now.
bool presets_sendable(Gstring* volt, Gstring* curr)
{
    for (int i = 0; i < 9; ++i) {
        char v[4], c[4];
        store_code(v, volt[i].getstring(), VOLT_TEXT_TO_CODE);
        store_code(c, curr[i].getstring(), CURR_TEXT_TO_CODE);
        if (preset_known[i] != KNOWN_ALL_PRESET || !code_within(v, VOLTMAX) || !code_within(c, CURRMAX))
            return false;
    }
    return true;
}

} // namespace

void Store_Presets()
{
    for (int i = 0; i < 9; ++i) {
        if (preset_known[i] != KNOWN_ALL_PRESET || !code_within(PreSetData.volt[i], VOLTMAX) ||
            !code_within(PreSetData.curr[i], CURRMAX)) {
            Out_Of_Range();
            return;
        }
    }
    // The nine stores are one sequence: a supply found back (it may be another one) gets
    // none of them.
    PSU.begin_sequence();
    int16_t r = EXCHANGE_OK;
    for (int i = 0; i < 9 && r == EXCHANGE_OK; ++i)
        r = PROM(i);
    PSU.end_sequence();
    if (r != EXCHANGE_OK) not_taken(r);
}

void Read_PreSet()
{
    static const char* const labels[9] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    Bevel frame;
    Gtext title, loc_head, volt_head, curr_head;
    Gradio loc[9];
    Gstring volt[9], curr[9];
    Panel panel;
    Button run, read, close;

    frame.init(170, 85, 275, 270, 0, 1);
    title.init(239, 95, "Pre-Set", 0, 7, 2, 0);
    loc_head.init(182, 120, "Loc", 0, 7, 1, 0);
    volt_head.init(225, 120, "Voltage", 0, 7, 1, 0);
    curr_head.init(292, 120, "Current", 0, 7, 1, 0);
    for (int i = 0; i < 9; ++i) {
        loc[i].init(185, 134 + 24 * i, labels[i], 0);
        volt[i].init(230, 139 + 24 * i, 4, 0, 0);
        volt[i].preset(Display(PreSetData.volt[i], VOLT_CODE_TO_TEXT).text);
        curr[i].init(300, 139 + 24 * i, 4, 0, 0);
        curr[i].preset(Display(PreSetData.curr[i], CURR_CODE_TO_TEXT).text);
    }
    panel.init(365, 130, 68, 100, 0, 1, 0);
    run.init(375, 140, "Run", 0, 0);
    run.resize(50, run.Geth(), 0);
    read.init(375, 170, "Read", 0, 0);
    read.resize(50, read.Geth(), 0);
    close.init(375, 200, "Close", 0, 0);

    frame.show();
    panel.show();
    run.show();
    read.show();
    close.show();
    for (int i = 0; i < 9; ++i) {
        loc[i].show();
        volt[i].show();
        curr[i].show();
    }
    title.show();
    loc_head.show();
    volt_head.show();
    curr_head.show();
    loc[0].check();
    edited = 0;

    char save[81];
    int focus = 0, done = 0;
    uint32_t returns_seen = supply_returns;
    dialog_loop(
        [&] {   // as Close: the main loop offers to store
            for (int i = 0; i < 9; ++i) store_preset(i, volt[i], curr[i]);
            prog_command = PROG_PRESET_CLOSED;
            close_frame(frame, false);
        },
        [&](int lbp) {
            // A supply back after a loss was read again: the fields that came from the old
            // one show what this one holds (or, unread, stay refused by Run).
            if (supply_returns != returns_seen) {
                returns_seen = supply_returns;
                for (int i = 0; i < 9; ++i) {
                    if (!(preset_given[i] & KNOWN_VOLT)) {
                        volt[i].preset(Display(PreSetData.volt[i], VOLT_CODE_TO_TEXT).text);
                        volt[i].show();
                    }
                    if (!(preset_given[i] & KNOWN_CURR)) {
                        curr[i].preset(Display(PreSetData.curr[i], CURR_CODE_TO_TEXT).text);
                        curr[i].show();
                    }
                }
            }
            if (lbp || focus) {
                bool skip = false;
                for (int i = 0; i < 9 && !skip; ++i) {
                    if (focus || (lbp && volt[i].hit())) {
                        focus = 0;
                        edited = 1;
                        if (edit_field(volt[i], save, fails_check(CHECK_VOLT))) skip = true;
                        else {
                            preset_known[i] |= KNOWN_VOLT;
                            preset_given[i] |= KNOWN_VOLT;
                            if (volt[i].tabhit()) focus = 1;
                        }
                    }
                    if (!skip && (focus || (lbp && curr[i].hit()))) {
                        focus = 0;
                        edited = 1;
                        if (edit_field(curr[i], save, fails_check(CHECK_CURR))) skip = true;
                        else {
                            preset_known[i] |= KNOWN_CURR;
                            preset_given[i] |= KNOWN_CURR;
                            if (curr[i].tabhit()) focus = 1;
                        }
                    }
                    if (!skip && lbp && loc[i].hit()) {
                        edited = 1;
                        if (!loc[i].is_checked()) loc[i].check();
                        for (int k = 0; k < 9; ++k)
                            if (k != i) loc[k].uncheck();
                        wait_release();
                    }
                }
                if (!skip && lbp && close.hit()) {
                    click(close);
                    for (int i = 0; i < 9; ++i) store_preset(i, volt[i], curr[i]);
                    prog_command = PROG_PRESET_CLOSED;
                    close_frame(frame, false);
                    done = 1;
                }
                if (!skip && !done && lbp && run.hit()) {
                    click(run);
                    int j = 0;
                    for (int i = 0; i < 9; ++i)
                        if (loc[i].is_checked()) j = i;
                    if (!presets_sendable(volt, curr)) {
                        Out_Of_Range();
                    } else {
                        store_preset(j, volt[j], curr[j]);
                        store_code(SVOLT, volt[j].getstring(), VOLT_TEXT_TO_CODE);
                        store_code(SCURR, curr[j].getstring(), CURR_TEXT_TO_CODE);
                        // One sequence: a supply found back (it may be another one) gets
                        // nothing of it, and no RUNM.
                        PSU.begin_sequence();
                        int16_t r = PROM(j);
                        if (r == EXCHANGE_OK) {
                            delay(100);
                            r = RUNM(j);
                        }
                        for (int i = 0; i < 9 && r == EXCHANGE_OK; ++i) {
                            if (i == j) continue;
                            store_preset(i, volt[i], curr[i]);
                            r = PROM(i);
                        }
                        PSU.end_sequence();
                        if (r != EXCHANGE_OK) {
                            GEEP();
                            not_taken(r);
                        }
                        edited = 0;
                    }
                }
                if (!skip && !done && lbp && read.hit()) {
                    click(read);
                    GETM0();
                    for (int i = 0; i < 9; ++i) {
                        volt[i].preset(Display(PreSetData.volt[i], VOLT_CODE_TO_TEXT).text);
                        curr[i].preset(Display(PreSetData.curr[i], CURR_CODE_TO_TEXT).text);
                        volt[i].show();
                        curr[i].show();
                    }
                    edited = 0;
                }
            }
            return done != 0;
        });
}

// ---------------------------------------------------------------------------------------
// Program editor

namespace {

struct StepFields {
    Gstring volt[10], curr[10], min[10], sec[10];
};

// The editor's forty fields into a program record.
void store_program(ProgRec& prog, StepFields& f)
{
    for (int i = 0; i < 10; ++i) {
        store_code(prog.volt[i], f.volt[i].getstring(), VOLT_TEXT_TO_CODE);
        store_code(prog.curr[i], f.curr[i].getstring(), CURR_TEXT_TO_CODE);
        store_text(prog.min[i], f.min[i].getstring());
        store_text(prog.sec[i], f.sec[i].getstring());
    }
}

// Whether any of the forty fields holds what no step command may carry (a token of a
// program file that was no code, a value beyond the supply's limits): Run then refuses, as
// for a typed entry, until the field is mended.
bool program_refused(StepFields& f)
{
    for (int i = 0; i < 10; ++i)
        if (step_known[i] != KNOWN_ALL_STEP) return true;   // neither the supply nor anyone gave it
    for (int i = 0; i < 10; ++i)
        if (step_text_fails(f.volt[i].getstring(), STEP_VOLT) || step_text_fails(f.curr[i].getstring(), STEP_CURR) ||
            step_text_fails(f.min[i].getstring(), STEP_MIN) || step_text_fails(f.sec[i].getstring(), STEP_SEC))
            return true;
    return false;
}

} // namespace

void Read_Prog()
{
    static const char* const numbers[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    Bevel frame;
    Gtext title, step_head, volt_head, curr_head, time_head;
    Gtext step[10];
    Gtext mins, secs;
    StepFields f;
    Panel panel;
    Button run, read, clear, close, open, save_button;

    char title_text[48];
    if (prog_filename[0] != '\0')
        std::snprintf(title_text, sizeof title_text, "Program (%s)", prog_filename);
    else
        copy_text(title_text, sizeof title_text, "Program (From ZUL)");

    frame.init(50, 80, 410, 310, 0, 1);
    title.init(80, 93, title_text, 0, 7, 2, 0);
    step_head.init(66, 125, "Step", 0, 7, 1, 0);
    volt_head.init(113, 125, "Voltage", 0, 7, 1, 0);
    curr_head.init(182, 125, "Current", 0, 7, 1, 0);
    time_head.init(284, 125, "Time", 0, 7, 1, 0);
    for (int i = 0; i < 10; ++i) {
        int y = 150 + 24 * i;
        step[i].init(75, y, numbers[i], 0, 7, 1, 0);
        f.volt[i].init(120, y, 4, 0, 0);
        f.volt[i].preset(Display(ProgData.volt[i], VOLT_CODE_TO_TEXT).text);
        f.curr[i].init(190, y, 4, 0, 0);
        f.curr[i].preset(Display(ProgData.curr[i], CURR_CODE_TO_TEXT).text);
        f.min[i].init(260, y, 2, 0, 0);
        f.min[i].preset(ProgData.min[i]);
        f.sec[i].init(328, y, 2, 0, 0);
        f.sec[i].preset(ProgData.sec[i]);
    }
    panel.init(375, 140, 70, 190, 0, 1, 0);
    run.init(385, 150, "Run", 0, 0);
    run.resize(50, run.Geth(), 0);
    read.init(385, 180, "Read", 0, 0);
    read.resize(50, read.Geth(), 0);
    clear.init(385, 210, "Clear", 0, 0);
    close.init(385, 240, "Close", 0, 0);
    open.init(385, 270, "Open", 0, 0);
    open.resize(50, open.Geth(), 0);
    save_button.init(385, 300, "Save", 0, 0);
    save_button.resize(50, save_button.Geth(), 0);

    frame.show();
    panel.show();
    run.show();
    read.show();
    clear.show();
    close.show();
    open.show();
    save_button.show();
    for (int i = 0; i < 10; ++i) {
        int y = 150 + 24 * i;
        f.min[i].show();
        f.sec[i].show();
        f.volt[i].show();
        f.curr[i].show();
        step[i].show();
        mins.init(288, y + 1, "mins", 0, 7, 1, 0);
        mins.show();
        secs.init(355, y + 1, "s", 0, 7, 1, 0);
        secs.show();
    }
    title.show();
    step_head.show();
    volt_head.show();
    curr_head.show();
    time_head.show();
    // The changed flag is not cleared here: the main loop leaves it 0 whenever it opens the
    // editor afresh, and keeps it set when the editor comes back after a Save that did not
    // store the changes (cancelled, or the file could not be written), so Close still offers
    // to save them.

    char save[81];
    int focus = 0, done = 0;
    // A field edit in this dialog: the changed flag and the file name first; a refused text
    // comes back and the pass goes on, Tab included.
    int lbp = 0;
    auto edit = [&](Gstring& field, auto fails, int step, uint8_t known) {
        if (!(focus || (lbp && field.hit()))) return;
        focus = 0;
        edited = 1;
        if (prog_filename[0] == '\0') copy_text(prog_filename, sizeof prog_filename, " ");
        if (edit_field(field, save, fails) == 0) {
            step_known[step] |= known;
            step_given[step] |= known;
        }
        if (field.tabhit()) focus = 1;
    };
    uint32_t returns_seen = supply_returns;
    dialog_loop(
        [&] {   // as Close: the main loop offers to save
            store_program(ProgData, f);
            close_frame(frame, false);
            prog_command = PROG_CLOSE_EDITOR;
        },
        [&](int pressed) {
            lbp = pressed;
            // A supply back after a loss was read again: the steps that came from the old
            // one show what this one holds (or, unread, stay refused by Run).
            if (supply_returns != returns_seen) {
                returns_seen = supply_returns;
                for (int i = 0; i < 10; ++i) {
                    const uint8_t given = step_given[i];
                    if (!(given & KNOWN_VOLT)) f.volt[i].preset(Display(ProgData.volt[i], VOLT_CODE_TO_TEXT).text);
                    if (!(given & KNOWN_CURR)) f.curr[i].preset(Display(ProgData.curr[i], CURR_CODE_TO_TEXT).text);
                    if (!(given & KNOWN_MIN)) f.min[i].preset(ProgData.min[i]);
                    if (!(given & KNOWN_SEC)) f.sec[i].preset(ProgData.sec[i]);
                    f.volt[i].show();
                    f.curr[i].show();
                    f.min[i].show();
                    f.sec[i].show();
                }
            }
            if (lbp || focus) {
                for (int i = 0; i < 10; ++i) {
                    edit(f.volt[i], fails_check(CHECK_VOLT), i, KNOWN_VOLT);
                    edit(f.curr[i], fails_check(CHECK_CURR), i, KNOWN_CURR);
                    edit(f.min[i], fails_time(CHECK_MIN), i, KNOWN_MIN);
                    edit(f.sec[i], fails_time(CHECK_SEC), i, KNOWN_SEC);
                }
                // Every action but Save: the fields into ProgData, the editor closed, the code.
                auto finish = [&](ProgCommand code, bool unarm_mouse) {
                    store_program(ProgData, f);
                    close_frame(frame, unarm_mouse);
                    prog_command = code;
                    done = 1;
                };
                if (lbp && close.hit()) {
                    click(close);
                    finish(PROG_CLOSE_EDITOR, false);
                }
                if (!done && lbp && run.hit()) {
                    click(run);
                    if (std::strcmp(f.min[0].getstring(), "00") == 0 && std::strcmp(f.sec[0].getstring(), "00") == 0)
                        Out_Of_Range();
                    else if (program_refused(f))
                        Out_Of_Range();
                    else
                        finish(PROG_RUN, false);
                }
                const struct {
                    Button& button;
                    ProgCommand code;
                    bool unarm_mouse;
                } actions[] = {{read, PROG_READ_SUPPLY, false}, {clear, PROG_NEW, false}, {open, PROG_OPEN_FILE, true}};
                for (const auto& a : actions) {
                    if (!done && lbp && a.button.hit()) {
                        click(a.button);
                        finish(a.code, a.unarm_mouse);
                    }
                }
                if (!done && lbp && save_button.hit()) {
                    click(save_button);
                    close_frame(frame, true);
                    store_program(temp_progdata, f);
                    for (int i = 0; i < 10; ++i) {
                        copy_text(ProgData.volt[i], sizeof ProgData.volt[i], temp_progdata.volt[i]);
                        copy_text(ProgData.curr[i], sizeof ProgData.curr[i], temp_progdata.curr[i]);
                        copy_text(ProgData.min[i], sizeof ProgData.min[i], temp_progdata.min[i]);
                        copy_text(ProgData.sec[i], sizeof ProgData.sec[i], temp_progdata.sec[i]);
                    }
                    prog_command = PROG_SAVE_FILE;
                    done = 1;
                }
            }
            return done != 0;
        });
}

// ---------------------------------------------------------------------------------------
// File Open and File Save

namespace {

// The widgets both file dialogs share, built and drawn in their order.
struct FileDialog {
    Bevel frame;
    Gtext title, label, extension;
    Line upper, lower;
    Gstring name;
    Button ok, cancel;

    explicit FileDialog(const char* title_text)
    {
        char opening[24];
        opening_name(opening, sizeof opening);
        frame.init(190, 180, 240, 115, 0, 1);
        title.init(270, 190, title_text, 0, 7, 1, 0);
        upper.init(195, 205, 425, 205, 0, 1);
        label.init(205, 228, "Filename :", 0, 7, 1, 0);
        name.init(300, 230, 8, 0, 0);
        name.preset(opening);
        extension.init(375, 228, ".ZUL", 0, 7, 1, 0);
        lower.init(195, 260, 425, 260, 0, 1);
        cancel.init(325, 265, "Cancel", 0, 0);
        ok.init(240, 265, "OK", 0, 0);
        ok.resize(cancel.Getw(), ok.Geth(), 0);

        frame.show();
        cancel.show();
        ok.show();
        name.show();
        title.show();
        label.show();
        extension.show();
        upper.show();
        lower.show();
    }
};

} // namespace

void Open_Filename()
{
    FileDialog d("File Open");
    char save[81];
    int done = 0;
    dialog_loop(
        [&] {   // as Cancel
            close_frame(d.frame, false);
            file_cancel = 1;
        },
        [&](int lbp) {
            if (lbp) {
                do {
                    if (lbp && d.name.hit()) {
                        if (edit_field(d.name, save, [](char* t) { return refuse_name(t) != 0; })) break;
                    }
                    if (lbp && d.ok.hit()) {
                        click(d.ok);
                        char file[32];
                        program_file_name(file, sizeof file, d.name.getstring());
                        if (!can_read(file)) {
                            Error_Message();
                            char back[24];
                            name_without_extension(back, sizeof back);
                            d.name.preset(back);
                            d.name.show();
                        } else {
                            close_frame(d.frame, true);
                            copy_text(prog_filename, sizeof prog_filename, file);
                            file_cancel = 0;
                            done = 1;
                        }
                    }
                    if (!done && lbp && d.cancel.hit()) {
                        click(d.cancel);
                        close_frame(d.frame, false);
                        file_cancel = 1;
                        done = 1;
                    }
                } while (false);
            }
            return done != 0;
        });
}

void Save_Filename()
{
    FileDialog d("File Save");
    char save[81];
    copy_text(save, sizeof save, d.name.getstring());
    int done = 0;
    dialog_loop(waits_for_answer, [&](int lbp) {
        if (lbp) {
            if (lbp && d.name.hit()) edit_field(d.name, save, [](char*) { return false; });
            if (lbp && d.ok.hit()) {
                click(d.ok);
                if (refuse_name(d.name.getstring())) {
                    d.name.preset(save);
                    d.name.show();
                } else {
                    close_frame(d.frame, true);
                    program_file_name(prog_filename, sizeof prog_filename, d.name.getstring());
                    if (exists(prog_filename))
                        file_cancel = Overwrite_File() ? 0 : 2;
                    else
                        file_cancel = 0;
                    done = 1;
                }
            }
            if (!done && lbp && d.cancel.hit()) {
                click(d.cancel);
                close_frame(d.frame, false);
                file_cancel = 1;
                done = 1;
            }
        }
        return done != 0;
    });
}

// ---------------------------------------------------------------------------------------
// Program run

void Get_Prog_Cycle()
{
    Bevel frame;
    Gtext title, label, progress[3];
    Line upper, lower;
    Gstring cycle;
    Button ok, cancel;

    frame.init(200, 180, 220, 165, 0, 1);
    title.init(280, 190, "Program", 0, 7, 1, 0);
    upper.init(205, 205, 415, 205, 0, 1);
    label.init(225, 220, "No. of cycle :", 0, 7, 1, 0);
    cycle.init(350, 220, 1, 0, 0);
    cycle.preset("0");
    progress[0].init(215, 240, "Programming power supply", 4, 7, 1, 0);
    progress[1].init(215, 255, "is in progress. Please", 4, 7, 1, 0);
    progress[2].init(215, 270, "wait for a moment.", 4, 7, 1, 0);
    lower.init(205, 300, 415, 300, 0, 1);
    cancel.init(315, 310, "Cancel", 0, 0);
    ok.init(240, 310, "OK", 0, 0);
    ok.resize(cancel.Getw(), ok.Geth(), 0);

    frame.show();
    cancel.show();
    ok.show();
    cycle.show();
    title.show();
    label.show();
    upper.show();
    lower.show();

    auto fails_cycle = [](char* t) {
        if (is_digit(static_cast<unsigned char>(t[0]))) return false;
        Out_Of_Range();
        return true;
    };
    char save[81];
    int done = 0;
    dialog_loop(
        [&] {   // as Cancel: nothing sent
            close_frame(frame, false);
            prog_command = PROG_NONE;
        },
        [&](int lbp) {
            if (lbp) {
                do {
                    if (lbp && cycle.hit() && edit_field(cycle, save, fails_cycle)) break;
                    if (lbp && ok.hit()) {
                        click(ok);
                        for (auto& p : progress) p.show();
                        char c = cycle.getstring()[0];
                        // The download and the run are one sequence: a supply found back
                        // (it may be another one) gets nothing of it.
                        PSU.begin_sequence();
                        int16_t r = EXCHANGE_OK;
                        for (int i = 0; i < 10 && r == EXCHANGE_OK; ++i) r = PROP(i);
                        const bool run_sent = r == EXCHANGE_OK;
                        if (run_sent) r = RUNP(c);
                        PSU.end_sequence();
                        if (r == EXCHANGE_OK) {
                            program_running = 1;
                            prog_command = PROG_STARTED;
                            close_frame(frame, true);
                            sleep_seconds(1);
                            poll_status();
                        } else if (run_sent && r != EXCHANGE_RETURNED) {
                            // RUNP's echo was wrong, or did not all come: something may have
                            // started. It is stopped, and no run is shown.
                            STOP();
                            close_frame(frame, true);
                            not_taken(r);
                            prog_command = PROG_NONE;
                        } else {
                            // The supply did not take the program as sent: it is not run.
                            close_frame(frame, true);
                            not_taken(r);
                            prog_command = PROG_NONE;
                        }
                        done = 1;
                    }
                    if (!done && lbp && cancel.hit()) {
                        click(cancel);
                        close_frame(frame, false);
                        prog_command = PROG_NONE;
                        done = 1;
                    }
                } while (false);
            }
            return done != 0;
        });
}

void Run_Prog()
{
    Bevel frame;
    Gtext message;
    Button stop;

    char text[48];
    if (prog_filename[0] != '\0' && prog_filename[0] != ' ')
        std::snprintf(text, sizeof text, "%s is running.", prog_filename);
    else
        copy_text(text, sizeof text, "Default setting is running.");
    frame.init(200, 215, 245, 75, 0, 1);
    message.init(210, 235, text, 0, 7, 1, 0);
    stop.init(300, 255, "Stop", 0, 0);
    stop.resize(50, stop.Geth(), 0);

    frame.show();
    message.show();
    stop.show();

    int done = 0;
    while (!done) {
        const bool lbp = the_mouse.LBP();
        if (lbp) flushkeys();
        // A close request is Stop: the supply is not left running a program (ENDS follows
        // whatever STOP's echo said).
        if (close_pending || (lbp && stop.hit())) {
            if (!close_pending) click(stop);
            const int16_t r = STOP();
            if (r == EXCHANGE_OK || close_pending) {
                program_running = 0;
                close_frame(frame, false);
                prog_command = PROG_NONE;
                done = 1;
            } else {
                // STOP was not echoed right three times: the monitor stays, and a fresh
                // reading tells whether the run ended after all.
                not_taken(r);
                const uint32_t before = readings_taken;
                poll_status();
                timer_count = dialog_poll_passes;
                if (readings_taken != before && NormData.mode < 2) {
                    program_running = 0;
                    close_frame(frame, false);
                    prog_command = PROG_NONE;
                    done = 1;
                }
            }
        }
        // Once the box is closed the completion text must not land on the screen under it;
        // only a fresh reading tells that the program has ended.
        const uint32_t before = readings_taken;
        if (idle_poll() && readings_taken != before && !done && NormData.mode < 2) {
            message.reinit(210, 235, "     Running completed     ", 0, 7, 1);
            message.show();
        }
        pass_pause();
    }
}
