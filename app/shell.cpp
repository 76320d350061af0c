// The main module: start-up with the connection probe, the main loop with its status poll,
// the exits, the DOS shell and the live status window.
#include "app/shell.h"

#include "platform/console.h"
#include "platform/options.h"
#include "platform/runtime.h"
#include "platform/serial.h"
#include "protocol/COMPORT.h"
#include "serial/SERIAL.h"
#include "sim/zulsim.h"

int16_t prog_command = 0;
int32_t timer_count = 0;
char keyin = 0;

// --simulate: the simulated supply stands in for COM1 and COM2. Hooked up here, before the
// port is opened, so that the platform does not depend on the simulator.
static std::string start_simulated_supply() {
    return zulsim::start_in_process(options::args(), "--sim-");
}
static const int simulate_hook = serial_port::set_simulator(&start_simulated_supply);

// The global objects, constructed in this order before main and destroyed in reverse.
// Ser_Com asks for the COM port and opens it.
serial Ser_Com(2, 9600, 0, 8, 1);

int main() {
    timer_count = 760;
    ctrlbrk(c_break);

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

    // TEMPORARY until the graphics start-up exists: after a successful probe the program
    // ends here, sending nothing more. The main module's next part replaces this block with
    //     initgraphic(); initial(); SESS(); gmenu();
    return 0;
}
