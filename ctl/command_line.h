// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl's command line: one table of options drives the parsing, the bench's file and
// --help; one table of commands the dispatch and the synopses.
#pragma once

#include "ctl/args.h"

#include <string>
#include <vector>

// Parses argv (after the program name). 0 when usable; 2 after one line on stderr naming
// the option or word and "try --help".
int parse_args(const std::vector<std::string>& argv, Args& out);
// Runs the command's handler from the command table; its exit code.
int run_command(const Args& a);
// The --help text: the synopsis, one line per command, one line per option.
std::string help_text();
// The same as one JSON object (--help --json): usage, about, commands [{synopsis, help}],
// options [{option, value, help}], exit_status {"0": "done", ...}.
std::string help_json();
// serve --config FILE: a [server] section of serve's options by their long names (KEY =
// VALUE; a switch takes yes or no) and a [supply NAME] section for each supply (port, scpi).
// An option given on the command line holds over the file's. 0, or 2 after one line that
// names the file and line.
int read_config(const std::string& path, Args& a);
