// SPDX-License-Identifier: GPL-3.0-or-later
// The commands whose echo the window checks before it says anything was done: RUNP echoed
// wrongly (something may have started: it is stopped, and no run is shown), STOP echoed
// wrongly in the run monitor (sent again, three times in all; the monitor stays, and a fresh
// reading decides whether the run ended), RUNM echoed wrongly (the set-point read again).
#include "tests/support/e2e.h"
#include "tests/support/steps.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Hostile = zulsim::Simulator::Hostile;

// Once up.png is taken, every U the supply echoes comes back as X (RUNP as RXNP, RUNM as
// RXNM): the command was heard as sent.
void u_echoed_as_x(e2e::Session& ss) {
    if (!ss.wait_for_file("up.png"))
        return;
    Hostile h;
    h.echo_from = "U";
    h.echo_to = "X";
    ss.supply().sim().hostile(h);
}

TEST(Echoes, RunpEchoedWronglyIsStoppedAndNoRunIsShown) {
    e2e::Session s;
    const auto r = s.run({.script = std::string("snapshot up.png\n") + steps::open_editor + steps::edit_seconds0 +
                                    steps::editor_run + steps::cycle_ok + "snapshot box.png\nkey Space\n"
                                                                          "snapshot after.png\n",
                          .during = u_echoed_as_x});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    const int runp = r.find("RUNP0");
    ASSERT_GE(runp, 0);
    ASSERT_LT(runp + 1, static_cast<int>(r.commands.size()));
    EXPECT_EQ(r.commands[runp + 1].text, "STOP") << "nothing stopped after RUNP's wrong echo";
    EXPECT_TRUE(e2e::matches_golden(s.path("box.png"), "tests/app/golden/transmission_error.png"));
    // No run monitor: the main screen is back as it was.
    EXPECT_TRUE(e2e::same_picture(s.path("up.png"), s.path("after.png")));
}

TEST(Echoes, StopEchoedWronglyKeepsTheMonitorOpenUntilARealStop) {
    e2e::Session s;
    const auto r = s.run(
        {.script = std::string(steps::open_editor) + steps::edit_seconds0 + steps::editor_run + steps::cycle_ok +
                   "snapshot running.png\nwait 1000\n" + steps::monitor_stop + "snapshot box.png\nkey Space\n" +
                   "snapshot stays.png\nwait 1000\n" + steps::monitor_stop + "snapshot closed.png\n",
         .during = [](e2e::Session& ss) {
             if (!ss.wait_for_file("running.png"))
                 return;
             Hostile h;   // STOP heard and echoed as STXP: the supply runs on
             h.heard_from = "O";
             h.heard_to = "X";
             ss.supply().sim().hostile(h);
             if (ss.wait_for_file("stays.png"))
                 ss.supply().sim().hostile({});
         }});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    // The log has what was sent: three STOPs the supply heard as STXP, then the real one.
    EXPECT_EQ(r.count("STOP"), 4) << "STOP not sent again, three times in all, then once";
    // The monitor stayed, over the box's place, as it was while the program ran.
    EXPECT_TRUE(e2e::same_area(s.path("running.png"), s.path("stays.png"), 200, 215, 445, 290));
    EXPECT_FALSE(e2e::same_area(s.path("running.png"), s.path("closed.png"), 200, 215, 445, 290));
}

TEST(Echoes, RunmEchoedWronglyReadsTheSetPointAgain) {
    e2e::Session s;
    const auto r = s.run({.script = "snapshot up.png\nalt r\nkey Enter\nmove 400 150\npress\nrelease\n"
                                    "snapshot box.png\nkey Space\nmove 400 210\npress\nrelease\n",
                          .during = u_echoed_as_x});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    const int runm = r.find("RUNM1");
    ASSERT_GE(runm, 0);
    ASSERT_LT(runm + 1, static_cast<int>(r.commands.size()));
    EXPECT_EQ(r.commands[runm + 1].text, "GEEP") << "the set-point was not read again";
    EXPECT_EQ(r.find("PROM2", runm), -1) << "the stores went on after RUNM's wrong echo";
    EXPECT_TRUE(e2e::matches_golden(s.path("box.png"), "tests/app/golden/transmission_error_preset.png"));
}

} // namespace
