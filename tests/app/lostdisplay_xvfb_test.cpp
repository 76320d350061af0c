// SPDX-License-Identifier: GPL-3.0-or-later
// The display lost under the program: the window destroyed from outside (xdotool windowkill)
// or the X server gone. The program says so in one line on stderr, stops a running program,
// returns the supply to local control (ENDS), releases the device and ends with exit code 1.
#include "tests/support/e2e.h"
#include "tests/support/xserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using test_support::have;
using test_support::PrivateXServer;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(LostDisplay, EndsWithEndsAndExitCodeOne) {
    if (!have("Xvfb") || !have("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool (scripts/deps.sh installs them)";
    for (const bool kill_server : {false, true}) {
        SCOPED_TRACE(kill_server ? "X server gone" : "window killed");
        auto x = std::make_unique<PrivateXServer>();
        ASSERT_TRUE(x->ready()) << "Xvfb did not start on " << x->display();
        e2e::Session s;
        const auto r = s.run({
            .args = {"--scale=1"},
            .headless = false,
            .env = {{"DISPLAY", x->display()}},
            .timeout_s = 120,
            .during = [&](e2e::Session& session) {
                if (!session.supply().wait_received("SESS\r", 60))
                    return;
                if (!x->xdotool("search --sync --name '^ZULAN$'"))
                    return;
                pause_ms(500);
                if (kill_server)
                    x.reset();
                else
                    x->xdotool("search --name '^ZULAN$' windowkill");
            },
        });
        EXPECT_EQ(r.exit_code(), 1) << r.err();
        EXPECT_EQ(r.err().find("X connection"), std::string::npos) << r.err();
        EXPECT_NE(r.err().find("the display is gone"), std::string::npos) << r.err();
        ASSERT_FALSE(r.commands.empty());
        EXPECT_EQ(r.commands.back().text, "ENDS");
        EXPECT_EQ(r.count("ENDS"), 1);
    }
}

// The window killed while a status poll is half sent (the supply has just fallen silent, so
// each byte waits for its echo): the command cut short gets its CR before ENDS, so that the
// supply reads ENDS as a command of its own, not as the rest of that one ("GEENDS").
TEST(LostDisplay, ACommandCutShortGetsItsLineEndBeforeEnds) {
    if (!have("Xvfb") || !have("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool (scripts/deps.sh installs them)";
    PrivateXServer x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start on " << x.display();
    e2e::Session s;
    bool cut = false;
    const auto r = s.run({
        .args = {"--scale=1"},
        .headless = false,
        .env = {{"DISPLAY", x.display()}},
        .timeout_s = 120,
        .during = [&](e2e::Session& session) {
            auto& sim = session.supply();
            if (!sim.wait_received("SESS\r", 60) || !x.xdotool("search --sync --name '^ZULAN$'"))
                return;
            pause_ms(500);
            sim.sim().set_drop_echo(1.0);
            sim.sim().answer("GETD", "");
            sim.clear_log();
            // A poll's first byte is out, its echo awaited: the command is half sent.
            if (!sim.wait_received("G", 10))
                return;
            pause_ms(100);
            cut = x.xdotool("search --name '^ZULAN$' windowkill");
        },
    });
    ASSERT_TRUE(cut) << "the window was not killed during a poll";
    EXPECT_EQ(r.exit_code(), 1) << r.err();
    const std::string wire = s.supply().received();
    EXPECT_TRUE(wire.size() >= 5 && wire.compare(wire.size() - 5, 5, "ENDS\r") == 0) << wire;
    EXPECT_EQ(wire.find("ENDS"), wire.size() - 5) << wire;
    EXPECT_EQ(wire.find("GENDS"), std::string::npos) << wire;
}

} // namespace
