// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl: the supply from the shell, from scripts and over SCPI, on ZULAN's serial class and
// command set.
#include "ctl/command_line.h"
#include "ctl/cmd/commands.h"
#include "ctl/cmd/link.h"
#include "ctl/say.h"
#include "platform/stdfds.h"
#include "protocol/RECORD.h"

#include "version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Standard output closed (zulctl status 1>&-): the output would go nowhere, which the
    // first write then tells. Asked of the stream before /dev/null is put in its place.
    errno = 0;
    if (std::ftell(stdout) < 0 && errno == EBADF)
        output_closed_at_start();
    // Before anything is opened: a closed standard stream must not become the serial device.
    if (!stdfds::ensure_open())
        return 1;
    // A closed pipe on standard output (zulctl watch | head) is a failed write the command
    // ends on, after ENDS, not a signal that leaves the supply in remote.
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
    const std::string licence(ZULAN_LICENCE, std::strlen(ZULAN_LICENCE) - 1);
    if (a.help)
        return put_line(a.json ? help_json() : help_text().substr(0, help_text().size() - 1)) ? 0 : unwritten_code();
    if (a.version)
        return put_line(a.json ? "{\"program\":\"zulctl\",\"version\":" + json_string(ZULAN_VERSION) +
                                     ",\"license\":\"GPL-3.0-or-later\",\"notice\":" + json_string(licence) + "}"
                               : std::string("zulctl ") + ZULAN_VERSION + "\n" + licence)
                   ? 0
                   : unwritten_code();
    int code = run_command(a);
    if (std::fflush(stdout) != 0 && code == 0)
        code = output_failed(errno);
    return code;
}
