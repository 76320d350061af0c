// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a program (by default the zulan binary) as a user would from a terminal: arguments,
// text on standard input, environment, a time limit; collects what it printed and how it
// ended.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RunOptions {
    std::vector<std::string> args;                              // after the program name
    std::string input;                                          // standard input; then end of input
    std::vector<std::pair<std::string, std::string>> env;       // set (or replaced)
    std::vector<std::string> unset_env;                         // removed
    double timeout_s = 60;   // then SIGTERM, and SIGKILL 5 s later; timed_out is set (both
                             // scaled by the time factor, time_limit.h)
    // When stdout first contains signal_on_output, signal_number is sent after
    // signal_delay_s (0: no signal). An empty text sends it signal_delay_s after the start.
    std::string signal_on_output;
    int signal_number = 0;
    double signal_delay_s = 0;
    // The signal sent this many times in all, signal_gap_s apart (a user's Ctrl-C twice).
    int signal_repeat = 1;
    double signal_gap_s = 0;
    std::string cwd;         // working directory; "" = the test's
};

struct RunResult {
    int exit_code = -1;      // exit status when it exited, else -1
    int signal = 0;          // the signal that ended it, else 0
    bool timed_out = false;
    std::string out;         // standard output
    std::string err;         // standard error
    double seconds = 0;      // running time
};

// Path of the zulan binary of this build.
std::string zulan_binary();
// Path of the zulsim binary of this build.
std::string zulsim_binary();

RunResult run_program(const std::string& program, const RunOptions& o);
inline RunResult run_zulan(const RunOptions& o) { return run_program(zulan_binary(), o); }

} // namespace test_support
