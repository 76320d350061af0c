// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up after the probe, end to end: graphics and the mouse check, the supply's state read
// in order, SESS, the main screen; and the two ways the start-up ends before SESS.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const std::vector<std::string> start_sequence = {"GMAX", "GETD", "GETM0", "GETP", "GEEP", "SESS"};

// The C.V./C.C. marks: the centre of each radio circle is the dot's colour (8) when marked.
constexpr int cc_x = 555, cc_y = 115;   // Mode[1] at (550, 110)
constexpr int cv_x = 555, cv_y = 132;   // Mode[0] at (550, 127)

TEST(Startup, MainScreenAfterTheSupplysStateAndSess) {
    e2e::Session s;
    const auto r = s.run({.script = "snapshot start.png\nkey Esc\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_NE(r.out().find("Select the COM port? (1,2) - "), std::string::npos) << r.out();

    // The reads, then SESS, then nothing but polls until the Esc's ENDS.
    const auto cmds = r.texts();
    ASSERT_GE(cmds.size(), start_sequence.size() + 1);
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 6), start_sequence);
    for (size_t i = 6; i + 1 < cmds.size(); ++i)
        EXPECT_EQ(cmds[i], "GETD") << "command " << i;
    EXPECT_EQ(cmds.back(), "ENDS");

    e2e::Picture p;
    ASSERT_TRUE(p.load(s.path("start.png")));
    EXPECT_EQ(p.at(300, 300), 1) << "blue desktop";
    EXPECT_EQ(p.at(639, 479), 1) << "blue desktop, corner";
    EXPECT_EQ(p.at(300, 6), 7) << "3-D menu bar";
    EXPECT_EQ(p.at(300, 13), 0) << "the bar's bottom line";
    // Red read-outs in their fields: 05.0 V and 0.50 A from the simulated 10-ohm load.
    EXPECT_GT(p.count(4, 573, 58, 611, 71), 20) << "voltage read-out";
    EXPECT_GT(p.count(4, 573, 83, 611, 96), 20) << "current read-out";
    EXPECT_EQ(p.at(cv_x, cv_y), 8) << "C.V. marked";
    EXPECT_NE(p.at(cc_x, cc_y), 8) << "C.C. empty";
    EXPECT_TRUE(e2e::matches_golden(s.path("start.png"), "tests/app/golden/startup_main.png"));
}

// A supply in constant-current regulation from the start: the same window with C.C. marked.
TEST(Startup, CurrentLimitedSupplyShowsCc) {
    e2e::Session s("--load 1");
    const auto r = s.run({.script = "snapshot start.png\nkey Esc\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    e2e::Picture p;
    ASSERT_TRUE(p.load(s.path("start.png")));
    EXPECT_EQ(p.at(cc_x, cc_y), 8) << "C.C. marked";
    EXPECT_NE(p.at(cv_x, cv_y), 8) << "C.V. empty";
    EXPECT_TRUE(e2e::matches_golden(s.path("start.png"), "tests/app/golden/startup_cc.png"));
}

TEST(Startup, NoMouseDriverEndsWithTheTwoLinesAndNoSess) {
    e2e::Session s;
    const auto r = s.run({.script = "key Esc\n", .args = {"--no-mouse"}, .timeout_s = 30});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.out().find("Unable to detect mouse driver. Graphic portion of this demo\n"
                           "requires a mouse.\n"),
              std::string::npos)
        << r.out();
    EXPECT_EQ(r.texts(), std::vector<std::string>{"GMAX"}) << "nothing after the probe";
}

// The window backend with no display to open it on: one line on stderr saying to start from
// a desktop session or set DISPLAY (and nothing else), exit code 1, and the supply was never
// taken under remote control.
TEST(Startup, NoDisplayForTheWindowEndsBeforeSess) {
    e2e::Session s;
    // A window that opens somewhere all the same would run on: the time limit stays short.
    const auto r = s.run(
        {.headless = false, .unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"},
         .timeout_s = 30});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.err().find("start zulan from a desktop session, or set DISPLAY"), std::string::npos)
        << r.err();
    // Only that line: no display library's own complaint before it (XDG_RUNTIME_DIR unset).
    EXPECT_EQ(r.err().rfind("zulan: ", 0), 0u) << r.err();
    EXPECT_EQ(std::count(r.err().begin(), r.err().end(), '\n'), 1) << r.err();
    EXPECT_EQ(r.out().find("Unable to detect mouse driver"), std::string::npos) << r.out();
    EXPECT_EQ(r.texts(), std::vector<std::string>{"GMAX"});
}

} // namespace
