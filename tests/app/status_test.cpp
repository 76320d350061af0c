// SPDX-License-Identifier: GPL-3.0-or-later
// The live status window follows the supply, end to end: the simulated supply is turned from
// constant-voltage into constant-current regulation at its front panel while the program
// runs, and its read-outs and marks change at the next polls, at the main menu and under a
// dialog that does not cover the window.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

namespace {

// The status window: frame (475, 25)-(625, 147).
constexpr int win_x0 = 475, win_y0 = 25, win_x1 = 625, win_y1 = 147;
constexpr int cc_x = 555, cc_y = 115;   // centre of the C.C. mark
constexpr int cv_x = 555, cv_y = 132;   // centre of the C.V. mark

// While the program runs: once before.png exists, raise the set-point to 20 V, so that the
// 10-ohm load would draw 2 A against the 1.00 A limit: the supply goes C.C. at 10.0 V, 1.00 A.
// `polls` receives the number of status polls between the change and after.png.
std::function<void(e2e::Session&)> go_cc_between_snapshots(int& polls) {
    return [&polls](e2e::Session& s) {
        if (!s.wait_for_file("before.png"))
            return;
        const auto commands_received = [&s] {
            int n = 0;
            for (const auto& c : s.supply().sim().log())
                n += !c.sent && c.byte == '\r';
            return n;
        };
        const int commands_at_change = commands_received();
        s.panel("VOLT200");
        s.wait_for_file("after.png");
        polls = commands_received() - commands_at_change;
    };
}

// before.png shows C.V. marked and C.C. empty, after.png the other way round.
void expect_cv_then_cc(const e2e::Session& s, int polls) {
    e2e::Picture before, after;
    ASSERT_TRUE(before.load(s.path("before.png")));
    ASSERT_TRUE(after.load(s.path("after.png")));
    EXPECT_EQ(before.at(cv_x, cv_y), 8);
    EXPECT_NE(before.at(cc_x, cc_y), 8);
    EXPECT_EQ(after.at(cc_x, cc_y), 8) << "C.C. marked after " << polls << " commands";
    EXPECT_NE(after.at(cv_x, cv_y), 8) << "C.V. cleared";
}

TEST(Status, FollowsTheSupplyAtTheMainMenu) {
    e2e::Session s;
    int polls = -1;
    const auto r = s.run({.script = "snapshot before.png\n"
                                    "wait 2500\n"
                                    "snapshot after.png\n"
                                    "key Esc\n",
                          .during = go_cc_between_snapshots(polls)});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_GE(polls, 1) << "no poll between the change and the snapshot";

    expect_cv_then_cc(s, polls);
    // 10.0 V and 1.00 A in the read-outs; nothing else on the screen changed.
    EXPECT_TRUE(e2e::matches_golden(s.path("after.png"), "tests/app/golden/status_cc.png"));
    EXPECT_TRUE(e2e::same_area(s.path("before.png"), s.path("after.png"), 0, 0, 639, win_y0 - 1));
    EXPECT_TRUE(e2e::same_area(s.path("before.png"), s.path("after.png"), 0, win_y1 + 1, 639, 479));
}

TEST(Status, FollowsTheSupplyUnderTheSettingDialog) {
    e2e::Session s;
    int polls = -1;
    const auto r = s.run({.script = "alt r\nkey s\n"
                                    "snapshot before.png\n"
                                    "wait 4000\n"
                                    "snapshot after.png\n"
                                    // Cancel, then back at the main menu.
                                    "move 344 275\npress\nrelease\n"
                                    "snapshot closed.png\n"
                                    "key Esc\n",
                          .during = go_cc_between_snapshots(polls)});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_GE(polls, 1);
    EXPECT_EQ(r.count("VOLT"), 0) << "Cancel sends nothing";

    e2e::Picture before;
    ASSERT_TRUE(before.load(s.path("before.png")));
    EXPECT_EQ(before.at(300, 211), 7) << "the Setting dialog is open";
    expect_cv_then_cc(s, polls);
    // The window under the dialog shows what it shows at the main menu for the same reading,
    // and the dialog itself was left alone.
    EXPECT_TRUE(e2e::same_area(s.path("after.png"), ZULAN_SOURCE_DIR "/tests/app/golden/status_cc.png",
                               win_x0, win_y0, win_x1, win_y1));
    EXPECT_TRUE(e2e::same_area(s.path("before.png"), s.path("after.png"), 0, 0, win_x0 - 1, 479));
    // Cancel put back the main screen, now in C.C.
    EXPECT_TRUE(e2e::same_picture(s.path("closed.png"), ZULAN_SOURCE_DIR "/tests/app/golden/status_cc.png"));
}

// The window as drawn at start-up from what GETD reported: the marks follow the parity of
// the status digit (2 and 3 while a program runs), and no reply leaves the fields empty with
// C.V. marked.
TEST(Status, WindowFromTheStatusReply) {
    struct Case {
        const char* reply;   // GETD's reply line; "" for none
        bool cc;             // C.C. marked (else C.V.)
        bool readouts;       // red digits in both fields
        const char* golden;  // or nullptr
    };
    const Case cases[] = {
        {"1231500\r", false, true, "tests/app/golden/status_123_150.png"},
        {"1231501\r", true, true, nullptr},
        {"1231502\r", false, true, nullptr},
        {"1231503\r", true, true, nullptr},
        {"", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("GETD reply \"") + test_support::shown(c.reply) + "\"");
        e2e::Session s;
        s.supply().sim().answer("GETD", c.reply);
        const auto r = s.run({.script = "snapshot start.png\nkey Esc\n"});
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        e2e::Picture p;
        ASSERT_TRUE(p.load(s.path("start.png")));
        EXPECT_EQ(p.at(cc_x, cc_y) == 8, c.cc) << "C.C. mark";
        EXPECT_EQ(p.at(cv_x, cv_y) == 8, !c.cc) << "C.V. mark";
        EXPECT_EQ(p.count(4, 573, 58, 611, 71) > 0, c.readouts) << "voltage read-out";
        EXPECT_EQ(p.count(4, 573, 83, 611, 96) > 0, c.readouts) << "current read-out";
        if (c.golden) {
            EXPECT_TRUE(e2e::matches_golden(s.path("start.png"), c.golden));
        }
    }
}

} // namespace
