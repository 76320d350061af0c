// SPDX-License-Identifier: GPL-3.0-or-later
// The text console of the start-up dialogue (the port question, the probe's messages):
// standard output and standard input, as the DOS console was.
#pragma once

namespace console {

// Writes text on standard output at once (no buffering left behind).
void print(const char* text);
// From now on print writes on standard error when that is a terminal, else nowhere: for a
// program whose standard output is data, and whose progress marks are for a person.
void print_to_stderr();

// Reads one integer as scanf("%d") does. 1 when a number was read; 0 for anything else,
// including the end of input (value is then left unchanged). An answer given in advance is
// taken in place of the input, and shown as if typed. Without a terminal, the end of input
// before any answer ends the program with exit code 1 after `no_terminal` on stderr: nobody
// is there to answer (e.g. started from a launcher).
int read_int(int& value);

// The answer the next read_int takes (zulan --port); the text on stderr when there is none
// to take and no terminal to read one from.
void answer_in_advance(int value);
void set_no_terminal_message(const char* text);

// For a terminal that closes when the program ends (one a desktop entry opened): from now
// on, an end by exit() that ended_orderly() has not announced first asks for Enter on the
// terminal, so that the message before it can be read. Nothing is asked without a terminal;
// an end by a signal never waits.
void hold_on_error_exit();
void ended_orderly();

// The break handler (Ctrl-C, SIGTERM, SIGHUP), the releases run before an abort, the signal
// check of the main line's poll points and the command interpreter: what runtime.h's
// ctrlbrk, at_abort, run_abort_releases, end_if_signalled and run_command_interpreter
// promise. The layer's own pieces call these; the program calls runtime.h.
void set_break_handler(int (*handler)());
// The signal the break handler was last called for (SIGINT, SIGTERM, SIGHUP); 0 before any.
int break_signal();
void at_abort(void (*release)(), bool main_line = false);
void run_abort_releases();
void end_if_signalled();
int run_command_interpreter();

} // namespace console
