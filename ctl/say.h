// SPDX-License-Identifier: GPL-3.0-or-later
// What zulctl says and prints, for every command and the server alike: the exit codes, the
// one message printer (one line on stderr, "zulctl: TEXT", or with --json an object), the
// output lines, and the clocks its texts name.
#pragma once

#include <string>

// Exit codes.
enum {
    EXIT_DONE = 0,
    EXIT_LOST = 1,      // the device was lost (or stopped answering) during the command
    EXIT_USAGE = 2,
    EXIT_NO_SUPPLY = 3,
    EXIT_REFUSED = 4,   // a value refused
    EXIT_OPEN = 5,      // the device cannot be opened
};

// Messages. Every one is one line on stderr, "zulctl: TEXT"; with --json an error is one
// object {"error":TEXT,"exit_code":N} and a note {"note":TEXT}. fail returns code.
void json_messages(bool on);
int fail(int code, const std::string& text);
void note(const std::string& text);
// A fault of the command line: "zulctl: WHAT; try --help", and EXIT_USAGE.
int usage_error(const std::string& what);

// Prints one line of output and flushes it. false when standard output is gone: the
// command then ends, with unwritten_code(). A reader that went away (a closed pipe:
// zulctl watch | head -1) is said nothing of; any other failure (standard output closed when
// the program started, a full disk) in one line.
bool put_line(const std::string& line);
// The exit code of a command whose output could not be written: EXIT_DONE when its reader
// went away (it took what it wanted), else EXIT_LOST.
int unwritten_code();
// A write to standard output that failed elsewhere (a log's rows on it) with errno err: told
// as put_line tells it; the command's exit code, as unwritten_code().
int output_failed(int err);
// main: standard output was closed when the program started (zulctl status 1>&-). Told
// before /dev/null takes its place, so that every write to it fails (the output would be
// lost) and a command that writes nothing there (serve) runs as it would.
void output_closed_at_start();
bool output_closed();

// A Unix time as ISO 8601 in UTC with milliseconds: "2026-12-24T21:05:00.123Z".
std::string iso_time(double unix_seconds);
// Unix time and steady time in seconds.
double unix_now();
double steady_now();
