// SPDX-License-Identifier: GPL-3.0-or-later
// The command line. It is taken before any global object is constructed (the serial port is
// opened by a global's constructor), so every platform piece can read its own options.
// One table of options (options.cpp) drives the parsing, the check and --help.
// Forms: "--name", "--name=value" and "--name value".
#pragma once

#include <string>
#include <vector>

namespace options {

struct Option {
    std::string name;       // "--com1"
    std::string value;      // what it takes, as --help names it ("PATH"); "" for a flag
    std::string help;       // one line
    std::string choices;    // the values it accepts: "1|2", or whole numbers "1..8"; "" for any
                            // non-empty value
};

// The program's options in --help order: the table, then the rows add() gave.
std::vector<Option> table();
// Adds rows after the table's (the main module adds the simulated supply's --sim- options).
void add(const std::vector<Option>& rows);

// The arguments after the program name, as given.
const std::vector<std::string>& args();

// True when --name (or --name=...) was given.
bool flag(const char* name);

// The value of --name=value or --name value (the last one given); fallback when absent.
std::string value(const char* name, const std::string& fallback = "");

// Replaces the arguments (tests, and programs that start the platform themselves).
void set(const std::vector<std::string>& arguments);

// Checks the arguments against the table: "" when each is a known option, with a non-empty
// value where it takes one (one of its choices, if it has them); else one line naming the
// first fault, e.g. "unknown option --comm1".
std::string check();

// Where zulan's COM1 (port 1) or COM2 (port 2) leads: --com1/--com2, else ZULAN_COM1 /
// ZULAN_COM2, else /dev/ttyS0 and /dev/ttyS1 (a tty path or tcp://HOST:PORT). "" for any
// other port number. --simulate is the main module's to weigh.
std::string com_line(int port);

// The text of --help: usage, every option one line each ("  --name VALUE   text"), the
// environment variables and the exit codes.
std::string help(const std::string& program);

} // namespace options
