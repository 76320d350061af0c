// SPDX-License-Identifier: GPL-3.0-or-later
// The main module: the global objects, start-up with the connection probe, the main loop with
// its status poll and the Remote menu, the exits and the DOS shell.
#include "app/shell.h"

#include "app/ACTION.h"
#include "app/flow.h"
#include "app/status.h"
#include "gui/general.h"
#include "gui/gstring.h"
#include "gui/menubar.h"
#include "gui/mouse.h"
#include "gui/pulldown.h"
#include "gui/screen.h"
#include "platform/console.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/graphics.h"
#include "platform/options.h"
#include "platform/runtime.h"
#include "platform/serline.h"
#include "platform/stdfds.h"
#include "protocol/COMPORT.h"
#include "protocol/RECORD.h"
#include "serial/SERIAL.h"
#include "sim/zulsim.h"
#include "version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

char keyin = 0;

// The command line, checked before the port question: a fault in it, --help and --version
// end the program here, before anything is asked or opened.
static int check_command_line() {
    std::vector<options::Option> sim_rows;
    for (const auto& r : zulsim::option_rows("--sim-"))
        sim_rows.push_back({r.name, r.arg, r.help, ""});
    options::add(sim_rows);
    std::string fault = options::check();
    zulsim::Options unused;
    if (fault.empty())
        zulsim::parse_options(options::args(), "--sim-", unused, fault);
    if (fault.empty() && !options::flag("--simulate"))
        for (const auto& r : sim_rows)
            if (options::flag(r.name.c_str()))
                fault = r.name + " goes with --simulate";
    if (fault.empty() && options::value("--display") == "headless" && !options::flag("--script"))
        fault = "--display=headless needs --script FILE: it is for tests and scripted runs, "
                "with no window and no other input";
    if (!fault.empty()) {
        std::fprintf(stderr, "zulan: %s; try zulan --help\n", fault.c_str());
        std::exit(2);
    }
    if (options::flag("--help")) {
        std::fputs(options::help("zulan").c_str(), stdout);
        std::exit(0);
    }
    if (options::flag("--version")) {
        std::printf("zulan %s\n%s", ZULAN_VERSION, ZULAN_LICENCE);
        std::exit(0);
    }
    if (options::flag("--from-desktop")) {
        // The terminal a desktop entry opens closes with the program, and its working
        // directory is wherever the desktop was started (often / or read-only).
        console::hold_on_error_exit();
        std::string folder;
        if (const int e = files::work_in_user_folder(folder))
            std::fprintf(stderr, "zulan: %s: %s; program files are in %s\n", folder.c_str(),
                         std::strerror(e), files::full_name("").c_str());
    }
    if (const std::string port = options::value("--port"); !port.empty())
        console::answer_in_advance(port == "1" ? 1 : 2);
    console::set_no_terminal_message(
        "zulan: no terminal to ask \"Select the COM port? (1,2)\" on; start zulan in a terminal, "
        "or answer with --port 1 or --port 2");
    return 1;
}
static const int command_line_checked = check_command_line();

// --simulate: the simulated supply stands in for COM1 and COM2, so that the platform does
// not depend on the simulator.
static std::string start_simulated_supply() {
    return zulsim::start_in_process(options::args(), "--sim-");
}

static void tell_line(const serline::Error& e) {
    std::fprintf(stderr, "zulan: %s\n", e.text.c_str());
    std::fflush(stderr);
}

// Where COM1 and COM2 lead, given before Ser_Com opens one of them.
static int give_lines() {
    serline::set_teller(&tell_line);
    for (int port : {1, 2}) {
        serline::Endpoint where{options::com_line(port)};
        if (options::flag("--simulate"))
            where = {"", &start_simulated_supply};
        serial::give_line(port, where);
    }
    return 1;
}
static const int lines_given = give_lines();

// The global objects, constructed in this order before main and destroyed in reverse. The
// supply's serial object, Ser_Com, asks for the COM port and opens it; its waits keep the
// window served.
Supply PSU(2, 9600, 0, 8, 1);
static const int waits_given = (Ser_Com.line.set_waiter(&serial_waits()), 1);
Screen screen;
menubar mb;
pulldown pd1;                   // the Remote menu

// --log FILE: every status poll's reading as a CSV row, for as long as the program runs.
// The file is made before anything else, so a log that cannot be written is told at once.
static void open_poll_log() {
    const std::string path = options::value("--log");
    if (path.empty())
        return;
    if (const int e = record_open(Poll_Log, path, PSU)) {
        std::fprintf(stderr, "zulan: %s: %s\n", path.c_str(), std::strerror(e));
        std::exit(1);
    }
}

static void start_poll_log() {
    if (!Poll_Log.file)
        return;
    const std::string port = Ser_Com.line.name();
    if (const int e = record_header(Poll_Log, PSU, "zulan", ZULAN_VERSION, port)) {
        std::fprintf(stderr, "zulan: %s: %s; the log ends here\n", Poll_Log.path.c_str(),
                     std::strerror(e));
        record_close(Poll_Log);
    }
}

// Before the global objects: the serial object opens its device when it is constructed, and a
// closed standard stream must not become that device.
__attribute__((constructor(101))) static void standard_streams_first() {
    if (!stdfds::ensure_open())
        std::_Exit(1);
}

int main() {
    timer_count = 760;
    ctrlbrk(c_break);
    // A supply that comes back after a loss may be another one: it is read as at start-up.
    Welcome again;
    again.read_all = true;
    PSU.set_welcome(again);
    open_poll_log();

    // The connection probe: up to three attempts.
    int attempt = 0;
    for (; attempt < 3; ++attempt) {
        if (GMAX() == 0)
            break;
        if (attempt < 2)
            console::print("Please wait for a few second while initialization is in progress.\n");
    }
    if (attempt == 3) {
        console::print("Connection Error!\n");
        console::print("Please confirms that the power supply is turned on and the RS-232 cable is\n");
        console::print("connected properly, from the power supply to the computer's COM1 or COM2 port.\n");
        console::print("Then checks the configuration of COM port (COM1 : Address = 3F8 IRQ = 4, and\n");
        console::print("COM2 : Address = 2F8 IRQ = 3). Executes ZULAN.EXE again.\n");
        return 0;
    }

    initgraphic();
    initial();
    start_poll_log();
    SESS();
    gmenu();
}

namespace {

constexpr int32_t MAIN_POLL_PASSES = 760;

// Menu results of the Remote menu.
enum {
    MENU_EXIT = 4,
    MENU_PRESET = 22,
    MENU_PROGRAM = 23,
    MENU_SETTING = 24,
    MENU_SHELL = 25,
};

[[noreturn]] void leave_graphics_and_end() {
    closegraph();
    ENDS();
    console::ended_orderly();
    std::exit(0);
}

// The window's close button, from a poll point (which may lie inside an exchange): only
// noted here; the loops end the program when they next look, and a field edit in progress
// ends as a click would, so that the dialog gets to its own Close.
void close_requested() {
    close_pending = 1;
    end_field_edits();
}

// The display lost under the program: nothing can be drawn or asked any more, but the supply
// must not be left running a program or under remote control. Then the platform releases the
// device and the terminal and ends with exit code 1.
void display_lost() {
    end_cut_command();
    if (program_running)
        STOP();
    ENDS();
    Ser_Com.teardown();
}

void dos_shell() {
    closegraph();
    std::printf("Type EXIT to return ZULAN.");
    std::fflush(stdout);
    run_command_interpreter();
    initgraphic();
    mb.display();
    Read_Now();
}

void build_menu() {
    pd1.init(0, 15, 14, 1, 0, 0);
    pd1.set_option(0, "&Pre-set", MENU_PRESET);
    pd1.set_option(1, "&Program", MENU_PROGRAM);
    pd1.set_option(2, "-", 0);
    pd1.set_option(3, "Setting", MENU_SETTING);
    pd1.set_option(4, "-", 0);
    pd1.set_option(5, "DOS Shell", MENU_SHELL);
    pd1.set_option(6, "-", 0);
    pd1.set_option(7, "E&xit", MENU_EXIT);
    pd1.options[7].self_color(0, 15, 14, 4);
    mb.init(0, 15, 14, 1);
    mb.set_title(0, "&Remote", &pd1);
    mb.make_3d();
}

void menu_choice(int choice) {
    switch (choice) {
    case MENU_PRESET:
        dialog_with_codes(&Read_PreSet);
        break;
    case MENU_PROGRAM:
        dialog_with_codes(&Read_Prog);
        break;
    case MENU_SETTING:
        Set_Now();
        break;
    case MENU_SHELL:
        dos_shell();
        break;
    case MENU_EXIT:
        normal_exit();
    default:                                    // menu left without a choice
        break;
    }
}

} // namespace

void initgraphic() {
    screen.VGA_480_16();
    if (display::failed()) {
        // No display to open the window on: the backend has said so on stderr.
        closegraph();
        std::exit(1);
    }
    // Closing the window is the menu's Exit, once the dialog in front has been left the way
    // its own Close (or Stop, or Cancel) leaves it.
    display::set_close_handler(&close_requested);
    display::set_lost_handler(&display_lost);
    delay(100);
    if (the_mouse.init() == 0) {
        closegraph();
        std::printf("Unable to detect mouse driver. Graphic portion of this demo\n");
        std::printf("requires a mouse.\n");
        std::fflush(stdout);
        std::exit(1);
    }
    screen.fill(1);
    the_mouse.arm();
}

void initial() {
    GETD();
    GETM0();
    std::strcpy(PreSetData.loc, "123456789");
    GETP();
    GEEP();
}

void early_exit() { leave_graphics_and_end(); }
void normal_exit() { leave_graphics_and_end(); }

void gmenu() {
    build_menu();
    mb.display();
    Read_Now();
    for (;;) {
        if (close_pending)
            normal_exit();
        if (kbhit()) {
            keyin = static_cast<char>(getch());
            if (keyin == 27)
                early_exit();
            flushkeys();
        } else if (mb.triggered()) {
            menu_choice(mb.trackbar());
        } else if (--timer_count <= 0) {
            poll_status();
            timer_count = MAIN_POLL_PASSES;
        }
        pass_pause();
    }
}
