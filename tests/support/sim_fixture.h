// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated supply for tests: started in this process on a pseudo-terminal, with its
// log of every byte in memory.
#pragma once

#include "sim/zulsim.h"

#include <string>
#include <vector>

namespace test_support {

// One command line as the supply received it: its bytes up to the CR (others than printable
// ASCII shown as \xNN), when its first byte arrived and when its last (the CR), in seconds on
// the simulator's clock. A line still without its CR is the last one.
struct Command {
    double time;
    std::string text;
    double end;
};

// Options in zulsim's command-line form, e.g. "--load 5 --late 30".
zulsim::Options sim_options(const std::string& command_line = "");

// Bytes in a readable form for failure messages: CR as \r, others outside ASCII as \xNN.
std::string shown(const std::string& bytes);

class SimSupply {
public:
    // Starts the simulator; a failure is a test failure (path() is then "").
    explicit SimSupply(const zulsim::Options& o = {});
    explicit SimSupply(const std::string& command_line) : SimSupply(sim_options(command_line)) {}
    ~SimSupply();

    const std::string& path() const { return sim_.path(); }
    zulsim::Simulator& sim() { return sim_; }

    std::string received() const { return sim_.received(); }   // bytes from the program
    std::string sent() const { return sim_.sent(); }           // bytes to the program
    void clear_log() { sim_.clear_log(); }
    // What the supply received so far, as command lines.
    std::vector<Command> commands() const;

    // Waits until the bytes received so far contain text; false after timeout_s seconds
    // (limits scaled by the time factor, time_limit.h).
    bool wait_received(const std::string& text, double timeout_s = 10) const;
    // Waits until the simulator has nothing left to send (or timeout_s seconds).
    bool wait_quiet(double quiet_ms = 30, double timeout_s = 10) const;

private:
    zulsim::Simulator sim_;
};

} // namespace test_support
