// SPDX-License-Identifier: GPL-3.0-or-later
// Replies proven before they are used, end to end: the zulan binary against a simulated
// supply that answers with shifted, damaged or late lines, echoes other bytes, falls silent
// or comes back with other limits. Nothing such a supply says reaches the supply's memories
// or the screen, and the operator's keys still take effect at once.
#include "tests/support/e2e.h"
#include "tests/support/steps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using namespace steps;

// The Pre-set dialog's buttons and the Setting dialog's fields.
const char* const preset_run = "move 400 150\npress\nrelease\n";
const char* const preset_read = "move 400 180\npress\nrelease\n";
const char* const preset_close = "move 400 210\npress\nrelease\n";
const char* const setting_volt = "move 345 222\npress\nrelease\n";
const char* const setting_cancel = "move 344 275\npress\nrelease\n";
// Preset 1's voltage becomes 12.0.
const char* const edit_preset1 = "move 240 139\npress\nrelease\n"
                                 "key Backspace\nkey Backspace\nkey Backspace\nkey Backspace\n"
                                 "text 12\nkey Enter\n";

// Red box text over the middle of the screen: a message box is up.
bool shows_box(const e2e::Session& s, const std::string& name) {
    e2e::Picture p;
    return p.load(s.path(name)) && p.count(4, 190, 200, 440, 270) > 100;
}

int red_in_readouts(const e2e::Session& s, const std::string& name) {
    e2e::Picture p;
    return p.load(s.path(name)) ? p.count(4, 573, 58, 611, 96) : -1;
}

int commands_starting(const e2e::Outcome& r, const std::string& word) {
    int n = 0;
    for (const auto& c : r.commands)
        n += c.text.rfind(word, 0) == 0;
    return n;
}

std::string nine(const char* line) {
    std::string s;
    for (int i = 0; i < 9; ++i)
        s += line;
    return s;
}

// Pre-set Read against a supply whose GETM0 reply is not nine good lines: no preset is
// taken, all are unread, and neither Run nor Close with Y sends any of them ("Invalid
// Data" both times).
TEST(Framing, APresetReadThatFailedSendsNothingOnRunOrClose) {
    const struct {
        const char* name;
        std::string reply;
    } replies[] = {
        {"a stray line first (memory 1 under Loc 2)", "0500500\r" + nine("050100\r")},
        {"two lines", "050100\r060100\r"},
        {"a value beyond the limits", "999999\r" + std::string("020100\r030100\r040100\r050100\r"
                                                               "060100\r070100\r080100\r090100\r")},
    };
    for (const auto& c : replies) {
        SCOPED_TRACE(c.name);
        e2e::Session s;
        const std::string reply = c.reply;
        const auto r = s.run({.script = std::string("snapshot up.png\nalt r\nkey p\n") + preset_read +
                                        preset_run + "snapshot run.png\nkey Space\n" + edit_preset1 +
                                        preset_close + "key y\nsnapshot close.png\nkey Space\nkey Esc\n",
                              .during = [reply](e2e::Session& ss) {
                                  if (ss.wait_for_file("up.png"))
                                      ss.supply().sim().answer("GETM0", reply);
                              }});
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        EXPECT_EQ(r.count("GETM0"), 2) << "start-up and Read";
        EXPECT_TRUE(shows_box(s, "run.png")) << "Run did not refuse";
        EXPECT_TRUE(shows_box(s, "close.png")) << "Close with Y did not refuse";
        EXPECT_EQ(commands_starting(r, "PROM"), 0);
        EXPECT_EQ(commands_starting(r, "RUNM"), 0);
        ASSERT_FALSE(r.commands.empty());
        EXPECT_EQ(r.commands.back().text, "ENDS");
    }
}

// Program Read against a supply whose GETP reply is shifted by a stray line (step 0 as step
// 1 and so on): no step is taken, all are unread, and Run refuses ("Invalid Data") rather
// than download what the operator never gave.
TEST(Framing, AProgramReadThatFailedIsNotRun) {
    e2e::Session s;
    std::string shifted = "00000000000\r";
    for (int i = 0; i < 9; ++i)
        shifted += std::to_string(i) + "0501000030\r";
    const auto r = s.run({.script = std::string("snapshot up.png\n") + open_editor +
                                    "move 410 190\npress\nrelease\n" + edit_seconds0 + editor_run +
                                    "snapshot run.png\nkey Space\n" + editor_close + "key n\nkey Esc\n",
                          .during = [shifted](e2e::Session& ss) {
                              if (ss.wait_for_file("up.png"))
                                  ss.supply().sim().answer("GETP", shifted);
                          }});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_EQ(r.count("GETP"), 2) << "start-up and Read";
    EXPECT_TRUE(shows_box(s, "run.png")) << "Run did not refuse";
    EXPECT_EQ(commands_starting(r, "PROP"), 0);
    EXPECT_EQ(commands_starting(r, "RUNP"), 0);
    ASSERT_FALSE(r.commands.empty());
    EXPECT_EQ(r.commands.back().text, "ENDS");
}

// The supply hears other digits than were sent (its echoes say so): the download stops at
// the first step, no RUNP goes out, a box says so, and the program carries on.
TEST(Framing, AWrongStepEchoSendsNoRunp) {
    e2e::Session s;
    const auto r = s.run({.script = std::string("snapshot up.png\n") + open_editor + edit_seconds0 +
                                    editor_run + cycle_ok + "snapshot box.png\nkey Space\n"
                                    "snapshot after.png\nkey Esc\n",
                          .during = [](e2e::Session& ss) {
                              if (!ss.wait_for_file("up.png"))
                                  return;
                              zulsim::Simulator::Hostile h;
                              h.echo_from = "0123456789";
                              h.echo_to = "1234567890";
                              ss.supply().sim().hostile(h);
                          }});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_EQ(commands_starting(r, "PROP"), 1) << "the download went on after a wrong echo";
    EXPECT_EQ(commands_starting(r, "RUNP"), 0);
    EXPECT_TRUE(e2e::matches_golden(s.path("box.png"), "tests/app/golden/transmission_error.png"));
    // The box gone, the main screen is back with the editor closed.
    EXPECT_FALSE(shows_box(s, "after.png"));
    ASSERT_FALSE(r.commands.empty());
    EXPECT_EQ(r.commands.back().text, "ENDS");
}

// The supply falls silent (it hears, but no echo comes): once an exchange found nobody, each
// one gives up at its first byte, so Esc ends the program within a second with the whole of
// ENDS, each echo waited for 40 ms; the read-outs are empty.
TEST(Framing, EscOrExitWithASilentSupplyEndsWithinASecond) {
    const struct {
        const char* name;
        const char* keys;
    } ways[] = {{"Esc", "key Esc\n"}, {"Exit", "alt r\nkey x\n"}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        e2e::Session s;
        double key_at = -1;
        const auto r = s.run({.script = std::string("snapshot up.png\nwait 6000\nsnapshot silent.png\n") + way.keys,
                              .during = [&key_at](e2e::Session& ss) {
                                  if (!ss.wait_for_file("up.png"))
                                      return;
                                  auto& sim = ss.supply().sim();
                                  sim.set_drop_echo(1);
                                  sim.answer("GETD", "");
                                  sim.answer("GMAX", "");
                                  if (ss.wait_for_file("silent.png"))
                                      key_at = sim.clock();
                              }});
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        ASSERT_GE(key_at, 0);
        // The last bytes the supply received are the whole of ENDS.
        double ends_at = -1;
        std::string received;
        for (const auto& e : s.supply().sim().log())
            if (!e.sent) {
                ends_at = e.time;
                received += static_cast<char>(e.byte);
            }
        ASSERT_GE(received.size(), 5u);
        EXPECT_EQ(test_support::shown(received.substr(received.size() - 5)), "ENDS\\r") << "ENDS was not the last command, whole";
        std::printf("ENDS %.2f s after the key (seen by the snapshot)\n", ends_at - key_at);
        // The snapshot file is seen a little after the key was read: the bound is generous.
        EXPECT_LT(ends_at - key_at, 1.0) << "ENDS " << ends_at - key_at << " s after the key";
        EXPECT_GT(red_in_readouts(s, "up.png"), 0);
        EXPECT_EQ(red_in_readouts(s, "silent.png"), 0) << "a reading kept from before is shown";
    }
}

// Setting's OK to a supply that hears other digits: both echoes differ, so the set-points
// are read again (GEEP) and the dialog shows what the supply holds when next opened.
TEST(Framing, AWrongSetPointEchoRereadsTheSetPoints) {
    e2e::Session s;
    const auto r = s.run({.script = "snapshot up.png\nalt r\nkey s\nmove 265 272\npress\nrelease\n"
                                    "wait 1500\nkey Esc\n",
                          .during = [](e2e::Session& ss) {
                              if (!ss.wait_for_file("up.png"))
                                  return;
                              zulsim::Simulator::Hostile h;
                              h.echo_from = "0123456789";
                              h.echo_to = "1234567890";
                              ss.supply().sim().hostile(h);
                          }});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    const int volt = r.find("VOLT050");
    ASSERT_GE(volt, 0);
    const int curr = r.find("CURR100", volt);
    ASSERT_GT(curr, volt);
    EXPECT_GT(r.find("GEEP", curr), curr) << "the set-points were not read again";
}

// Setting's OK shows the new set-point at once (the design); while the polls then fail (each
// GETD answered 400 ms late) it is not kept as if it were a reading: the read-outs are
// emptied, and the first fresh reading (10.0 V C.C. into 10 ohms at 1.00 A) replaces them.
TEST(Framing, TheSetPointShownAfterSettingGivesWayToFreshReadingsOnly) {
    e2e::Session s;
    const auto r = s.run({.script = "snapshot up.png\nalt r\nkey s\n" + std::string(setting_volt) +
                                    "key Backspace\nkey Backspace\nkey Backspace\nkey Backspace\n"
                                    "text 20\nkey Enter\nmove 265 272\npress\nrelease\n"
                                    "wait 5000\nsnapshot failing.png\nwait 3000\nsnapshot fresh.png\n"
                                    "key Esc\n",
                          .during = [](e2e::Session& ss) {
                              if (!ss.wait_for_file("up.png"))
                                  return;
                              zulsim::Simulator::Hostile late;
                              late.late_ms["GETD"] = 400;
                              ss.supply().sim().hostile(late);
                              if (ss.wait_for_file("failing.png"))
                                  ss.supply().sim().hostile({});
                          }});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_GE(r.find("VOLT200"), 0);
    EXPECT_EQ(red_in_readouts(s, "failing.png"), 0) << "the set-point is shown as a reading";
    EXPECT_TRUE(e2e::matches_golden(s.path("fresh.png"), "tests/app/golden/status_cc.png"));
}

// A run whose polls fail: the mode left from before the run (C.V., not running) never
// makes the monitor say "Running completed"; only a fresh reading could.
TEST(Framing, RunningCompletedNeedsAFreshReading) {
    e2e::Session s;
    const auto r = s.run({.script = std::string(open_editor) + edit_seconds0 + editor_run +
                                    cycle_ok + "wait 300\nsnapshot running.png\nwait 2500\n"
                                    "snapshot later.png\n" + monitor_stop + "key Esc\n",
                          .during = [](e2e::Session& ss) {
                              if (ss.supply().wait_received("RUNP0\r", 60))
                                  ss.supply().sim().answer("GETD", "");
                          }});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_GE(r.count("RUNP0"), 1);
    EXPECT_GE(r.count("STOP"), 1);
    // The monitor's box (200, 215)-(445, 290) kept its "... is running." text.
    EXPECT_TRUE(e2e::same_area(s.path("running.png"), s.path("later.png"), 200, 215, 445, 290));
}

// A reply that differs from the last one in the mode digit alone moves the mark.
TEST(Framing, TheMarkFollowsAChangeOfModeAlone) {
    e2e::Session s;
    const auto r = s.run({.script = "snapshot before.png\nwait 2000\nsnapshot after.png\nkey Esc\n",
                          .during = [](e2e::Session& ss) {
                              if (ss.wait_for_file("before.png"))
                                  ss.supply().sim().answer("GETD", "0500501\r");
                          }});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    e2e::Picture before, after;
    ASSERT_TRUE(before.load(s.path("before.png")));
    ASSERT_TRUE(after.load(s.path("after.png")));
    constexpr int cc_x = 555, cc_y = 115, cv_x = 555, cv_y = 132;
    EXPECT_EQ(before.at(cv_x, cv_y), 8);
    EXPECT_NE(before.at(cc_x, cc_y), 8);
    EXPECT_EQ(after.at(cc_x, cc_y), 8) << "C.C. not marked";
    EXPECT_NE(after.at(cv_x, cv_y), 8) << "C.V. still marked";
    // The read-outs did not change: the same digits.
    EXPECT_TRUE(e2e::same_area(s.path("before.png"), s.path("after.png"), 573, 58, 611, 96));
}

// The adapter is pulled and plugged back with a supply whose limits are 15.0 V / 1.00 A: it
// is a new supply, read as at start-up (the probe, GETD, GETM0, GETP, GEEP, then SESS), and
// 25.0 V is refused in the Setting dialog and never sent.
TEST(Framing, ASupplyBackWithLowerLimitsIsProbedAndTheyHold) {
    char dir[] = "/tmp/zulan-framing-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyUSB0";
    e2e::Session s("--link " + link);
    double back_at = -1;
    const auto r = s.run({.script = "snapshot up.png\nwait 6000\nsnapshot back.png\nalt r\nkey s\n" +
                                    std::string(setting_volt) +
                                    "key Backspace\nkey Backspace\nkey Backspace\nkey Backspace\n"
                                    "text 25\nkey Enter\nsnapshot refused.png\nkey Space\n" +
                                    setting_cancel + "key Esc\n",
                          .args = {"--com2", link},
                          .input = "2\n",
                          .during = [&back_at](e2e::Session& ss) {
                              if (!ss.wait_for_file("up.png"))
                                  return;
                              auto& sim = ss.supply().sim();
                              sim.hang_up();
                              usleep(1500 * 1000);
                              sim.answer("GMAX", "150100\r");
                              sim.come_back();
                              back_at = sim.clock();
                          }});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    ASSERT_GE(back_at, 0);
    size_t first = 0;
    while (first < r.commands.size() && r.commands[first].time < back_at)
        ++first;
    const char* const welcome[] = {"GMAX", "GETD", "GETM0", "GETP", "GEEP", "SESS", "GETD"};
    ASSERT_LT(first + 6, r.commands.size());
    for (size_t k = 0; k < 7; ++k)
        EXPECT_EQ(r.commands[first + k].text, welcome[k]) << "command " << k << " after the return";
    EXPECT_TRUE(shows_box(s, "refused.png")) << "25.0 V was not refused";
    EXPECT_EQ(commands_starting(r, "VOLT"), 0);
    EXPECT_GT(red_in_readouts(s, "back.png"), 0) << "no fresh reading after the return";
    ASSERT_FALSE(r.commands.empty());
    EXPECT_EQ(r.commands.back().text, "ENDS");
    rmdir(dir);
}

} // namespace
