// SPDX-License-Identifier: GPL-3.0-or-later
// Program files whose tokens are not the codes the supply takes, through the program: the
// editor's Open, then Run. A plain short number becomes its slot's code ("1" minutes is
// "01"); anything else, or a value beyond the supply's limits (30.0 V / 2.50 A), stays in
// its field where Run refuses it with the "Invalid Data" box. No step command with a wrong
// value ever goes out: every PROP is the step digit and ten digits within the limits.
#include "tests/support/e2e.h"
#include "tests/support/steps.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace steps;

const char* const open_bad = "move 410 280\npress\nrelease\n"       // the editor's Open
                             "move 310 230\npress\nrelease\n"       // the name field
                             "key Backspace\nkey Backspace\nkey Backspace\nkey Backspace\n"
                             "key Backspace\nkey Backspace\nkey Backspace\nkey Backspace\n"
                             "text prog\nkey Enter\n"
                             "move 269 275\npress\nrelease\n";      // OK of File Open

// Ten lines: `first` for step 0, then steps of 0.0 V, 0.00 A and no time.
std::string program_file(const std::string& first) {
    std::string s = first + "\r\n";
    for (int i = 1; i < 10; ++i)
        s += "000 000 00 00\r\n";
    return s;
}

// Whether a snapshot shows the "Invalid Data" box: its two lines of red text over the editor,
// which has no red of its own there.
bool shows_invalid_data(const std::string& png) {
    e2e::Picture p;
    return p.load(png) && p.count(4, 255, 218, 360, 230) > 100 && p.count(4, 200, 238, 420, 250) > 100;
}

TEST(ProgFileTokens, RunRefusesWhatNoStepCommandMayCarry) {
    const struct {
        const char* what;
        std::string step0;
    } cases[] = {
        {"beyond the limits", "999 999 01 00"},
        {"letters and signs", "abc x;y 5 9"},
        {"a cut token would read as 12.3 V", "1234 100 01 00"},
        {"a voltage in volts", "12.5 100 01 00"},
        {"seconds 60", "050 100 01 60"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Session s;
        ASSERT_TRUE(test_support::spit(s.path("prog.zul"), program_file(c.step0)));
        const auto r = s.run({.script = std::string(open_editor) + open_bad + editor_run +
                                        "snapshot refused.png\nkey Space\n" + editor_close +
                                        "key Esc\n"});
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        EXPECT_TRUE(shows_invalid_data(s.path("refused.png")));
        EXPECT_EQ(r.find("RUNP0"), -1);
        for (const auto& cmd : r.commands)
            EXPECT_NE(cmd.text.substr(0, 4), "PROP") << test_support::shown(cmd.text);
    }
}

TEST(ProgFileTokens, PlainShortNumbersBecomeTheirCodes) {
    e2e::Session s;
    ASSERT_TRUE(test_support::spit(s.path("prog.zul"), program_file("120 150 1 30")));
    const auto r = s.run({.script = std::string(open_editor) + open_bad + editor_run + cycle_ok +
                                    monitor_stop + "key Esc\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    ASSERT_GE(r.find("PROP01201500130"), 0) << "the step as ten digits";
    EXPECT_GE(r.find("PROP90000000000"), 0);
    EXPECT_GE(r.find("RUNP0"), 0);
    EXPECT_GE(r.find("STOP"), 0);
}

} // namespace
