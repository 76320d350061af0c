// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl: the supply from the shell, from scripts and over SCPI, on ZULAN's serial class and
// command set.
#include "ctl/args.h"
#include "ctl/cmd/commands.h"
#include "ctl/cmd/link.h"
#include "platform/stdfds.h"

#include "version.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream must not become the serial device.
    if (!stdfds::ensure_open())
        return 1;
    // A closed pipe on standard output (zulctl watch | head) is a failed write the command
    // reports and ends on, after ENDS, not a signal that leaves the supply in remote.
    std::signal(SIGPIPE, SIG_IGN);
    install_break_handler();
    const std::vector<std::string> words(argv + 1, argv + argc);
    // Errors in the command line are JSON too when --json is among it.
    for (const auto& w : words)
        if (w == "--json")
            json_messages(true);
    Args a;
    if (const int r = parse_args(words, a))
        return r;
    json_messages(a.json);
    if (a.help)
        return put_line(help_text().substr(0, help_text().size() - 1)) ? 0 : 1;
    if (a.version)
        return put_line(std::string("zulctl ") + ZULAN_VERSION + "\n" +
                        std::string(ZULAN_LICENCE).substr(0, std::strlen(ZULAN_LICENCE) - 1))
                   ? 0
                   : 1;
    int code = run_command(a);
    if (std::fflush(stdout) != 0 && code == 0)
        code = fail(1, "standard output: write failed");
    return code;
}
