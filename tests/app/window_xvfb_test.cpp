// SPDX-License-Identifier: GPL-3.0-or-later
// One smoke test of the real window: the zulan binary on an X server of its own (Xvfb), driven
// by xdotool as an operator would drive it: Alt+R, S, a new voltage typed into the Setting
// dialog, OK; the simulated supply receives the VOLT command. And the run monitor's Stop,
// clicked while a status poll waits for a supply that has just fallen silent.
#include "tests/support/e2e.h"
#include "tests/support/steps.h"
#include "tests/support/xserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using test_support::have;
using test_support::PrivateXServer;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(Window, SettingANewVoltageWithXdotool) {
    if (!have("Xvfb") || !have("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool (scripts/deps.sh installs them)";
    PrivateXServer x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start on " << x.display();

    e2e::Session s;
    bool drove = false;
    const auto r = s.run({
        .args = {"--scale=1"},
        .headless = false,
        .env = {{"DISPLAY", x.display()}},
        .timeout_s = 240,
        .during = [&](e2e::Session& session) {
            // The start-up is over once SESS is in; the window is then mapped and polling.
            if (!session.supply().wait_received("SESS\r", 60))
                return;
            if (!x.xdotool("search --sync --name '^ZULAN$' windowfocus --sync"))
                return;
            // Generous pauses: every step must find the previous one's screen, also on a
            // loaded machine where a status poll can hold the program for a while.
            pause_ms(800);
            x.xdotool("key alt+r");
            pause_ms(1000);
            x.xdotool("key s");                  // Setting
            pause_ms(1500);
            x.xdotool("search --name '^ZULAN$' mousemove --window %1 350 220 click 1");
            pause_ms(1000);                      // the voltage field is in edit now
            x.xdotool("key BackSpace BackSpace BackSpace BackSpace 1 2 Return");
            pause_ms(1000);
            x.xdotool("search --name '^ZULAN$' mousemove --window %1 277 275 click 1");   // OK
            drove = session.supply().wait_received("VOLT120\r", 30);
            pause_ms(500);
            x.xdotool("key Escape");
        },
    });
    EXPECT_TRUE(drove) << "the supply never received VOLT120";
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    const int volt = r.find("VOLT120");
    ASSERT_GE(volt, 0);
    ASSERT_LT(volt + 1, static_cast<int>(r.commands.size()));
    EXPECT_EQ(r.commands[volt + 1].text, "CURR100") << "the current set-point follows";
    EXPECT_EQ(r.commands.back().text, "ENDS");
}

// The supply falls silent while a program runs; Stop clicked during the poll's echo waits
// is taken once the first of them is over: STOP begins within a second of the click (the
// rest of that poll's bytes wait 40 ms each for an echo, not 400), and goes out whole. Not
// echoed, it leaves the monitor open with "Transmission error."; the close button's STOP
// and ENDS follow, whole.
TEST(Window, StopWithASupplyThatHasJustFallenSilent) {
    if (!have("Xvfb") || !have("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool (scripts/deps.sh installs them)";
    PrivateXServer x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start on " << x.display();

    e2e::Session s;
    double clicked = -1;
    const auto r = s.run({
        .script = std::string(steps::open_editor) + steps::edit_seconds0 + steps::editor_run +
                  steps::cycle_ok + "snapshot running.png\nwait 6000\nkey Space\nsnapshot monitor.png\n",
        .args = {"--scale=1"},
        .headless = false,
        .env = {{"DISPLAY", x.display()}},
        .timeout_s = 240,
        .during = [&](e2e::Session& session) {
            if (!session.wait_for_file("running.png"))
                return;
            auto& sim = session.supply();
            sim.sim().set_drop_echo(1.0);
            sim.sim().answer("GETD", "");
            sim.clear_log();
            // Well inside a poll: its first byte is out, its echo awaited.
            if (!sim.wait_received("G", 5))
                return;
            pause_ms(100);
            clicked = sim.sim().clock();
            x.xdotool("search --name '^ZULAN$' mousemove --window %1 325 265 click 1");
        },
    });
    ASSERT_GE(clicked, 0) << "the run monitor was not reached";
    // STOP goes out whole at once, each echo waited for briefly; nobody echoed it, so the
    // monitor stays with "Transmission error." (answered with Space), and the close button
    // then stops the run again on the way out, ENDS last.
    double stop_at = -1;
    std::string after;
    for (const auto& e : s.supply().sim().log())
        if (!e.sent && e.time >= clicked) {
            if (stop_at < 0 && e.byte == 'S')
                stop_at = e.time;
            after += static_cast<char>(e.byte);
        }
    ASSERT_GE(stop_at, 0) << "no STOP after the click";
    std::printf("STOP %.3f s after the click\n", stop_at - clicked);
    EXPECT_LT(stop_at - clicked, 1.0);
    EXPECT_NE(after.find("STOP\r"), std::string::npos) << test_support::shown(after);
    ASSERT_GE(after.size(), 5u);
    EXPECT_EQ(after.substr(after.size() - 5), "ENDS\r") << test_support::shown(after);
    EXPECT_EQ(r.exit_code(), 0) << r.err();
}

} // namespace
