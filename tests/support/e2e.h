// SPDX-License-Identifier: GPL-3.0-or-later
// End-to-end scenarios: the zulan binary as an operator runs it (port question answered on
// standard input), headless and driven by a script, against the simulated supply on a
// pseudo-terminal in this test process. A run gives back how the program ended, what it
// printed, every command the supply received (with its time) and the snapshots the script
// wrote; pictures are compared with committed goldens or with one another.
#pragma once

#include "tests/support/run_zulan.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// One command as the supply received it (sim_fixture.h).
using test_support::Command;

class Session;

struct Scenario {
    std::string script = "";            // script text (platform/README.md); "" for none
    std::vector<std::string> args = {}; // more zulan arguments, e.g. "--no-mouse"
    std::string input = "1\n";          // standard input: COM1, where the simulator is
    bool headless = true;               // false: the real window (needs DISPLAY)
    std::vector<std::pair<std::string, std::string>> env = {};
    std::vector<std::string> unset_env = {};
    double timeout_s = 180;             // generous: a loaded machine under ASan (scaled)
    // Runs on a thread of its own while zulan runs (e.g. to change the simulated supply once
    // a snapshot file appears); the run waits for it to return.
    std::function<void(Session&)> during = {};
};

struct Outcome {
    test_support::RunResult result;     // exit code, signal, timeout, stdout, stderr
    std::vector<Command> commands;      // everything the supply received, in order

    int exit_code() const { return result.exit_code; }
    const std::string& out() const { return result.out; }
    const std::string& err() const { return result.err; }
    // The command texts in order, leaving out every one in `skip` (e.g. {"GETD"}).
    std::vector<std::string> texts(const std::vector<std::string>& skip = {}) const;
    // How many commands had exactly this text.
    int count(const std::string& text) const;
    // Index of the first command with this text at or after `from`; -1 when none.
    int find(const std::string& text, size_t from = 0) const;
};

// A fresh working directory (the program's current directory: program files and snapshots
// land there) and a simulated supply, for one or more runs of zulan. The directory is
// removed at the end unless the test failed, so that its pictures can be looked at.
class Session {
public:
    // sim_options in zulsim's command-line form, e.g. "--load 5 --cmax 150".
    explicit Session(const std::string& sim_options = "");
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Outcome run(const Scenario& s);

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    test_support::SimSupply& supply() { return supply_; }

    // Waits until the file `name` exists in the working directory; false after timeout_s (scaled).
    bool wait_for_file(const std::string& name, double timeout_s = 60) const;
    // Sends a command line to the simulated supply's model directly, as if its front panel
    // had been used (e.g. "VOLT200"): the program sees it only through its polls.
    void panel(const std::string& command_line);

private:
    test_support::SimSupply supply_;
    std::string dir_;
};

// A snapshot PNG as colour numbers (standard palette; 255 for a colour outside it).
class Picture {
public:
    bool load(const std::string& path);     // false when missing or unreadable
    int width() const { return w_; }
    int height() const { return h_; }
    int at(int x, int y) const;             // 255 outside the picture
    int count(int colour, int x0, int y0, int x1, int y1) const;   // corners included
    const std::vector<uint8_t>& pixels() const { return px_; }
    const std::vector<uint8_t>& rgb() const { return rgb_; }

private:
    int w_ = 0, h_ = 0;
    std::vector<uint8_t> rgb_;
    std::vector<uint8_t> px_;
};

// Compares a snapshot file with the golden PNG at `golden` (relative to the source tree,
// e.g. "tests/app/golden/startup_main.png"). A missing golden is copied from the snapshot
// and the check fails until it has been looked at and committed; a mismatch writes
// GOLDEN-ACTUAL.png at its place in the build tree and reports the number of differing pixels and the first.
::testing::AssertionResult matches_golden(const std::string& snapshot, const std::string& golden);

// Two snapshots are the same picture, pixel for pixel (e.g. before a box and after it).
::testing::AssertionResult same_picture(const std::string& a, const std::string& b);
// The same for the rectangle (x0, y0)-(x1, y1) of both, corners included.
::testing::AssertionResult same_area(const std::string& a, const std::string& b, int x0, int y0,
                                     int x1, int y1);

} // namespace e2e
