// zulctl: the supply from the shell, from scripts and over SCPI, on ZULAN's serial class and
// command set.
#include "ctl/args.h"
#include "ctl/commands.h"
#include "ctl/link.h"
#include "serial/SERIAL.h"

#include "version.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

// The one serial object, set up by the command once it knows its device.
serial Ser_Com;

int main(int argc, char** argv) {
    // A closed pipe on standard output (zulctl watch | head) is a failed write the command
    // reports and ends on, after ENDS, not a signal that leaves the supply in remote.
    std::signal(SIGPIPE, SIG_IGN);
    install_break_handler();
    const std::vector<std::string> words(argv + 1, argv + argc);
    Args a;
    if (const int r = parse_args(words, a))
        return r;
    if (a.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (a.version) {
        std::printf("zulctl %s\n%s", ZULAN_VERSION, ZULAN_LICENCE);
        return 0;
    }
    struct Entry {
        const char* name;
        int (*run)(const Args&);
    };
    static const Entry commands[] = {
        {"status", cmd_status}, {"set", cmd_set},     {"preset", cmd_preset}, {"program", cmd_program},
        {"watch", cmd_watch},   {"log", cmd_log},     {"serve", cmd_serve},   {"local", cmd_local},
        {"ports", cmd_ports},   {"plot", cmd_plot},
    };
    for (const auto& c : commands)
        if (a.command == c.name) {
            const int code = c.run(a);
            std::fflush(stdout);
            // The device is let go here, while the serial layer beneath it still exists.
            Ser_Com.teardown();
            return code;
        }
    return usage_error(a.command + ": unknown command");
}
