// SPDX-License-Identifier: GPL-3.0-or-later
// The way out during a status poll with a supply that has just fallen silent: the zulan
// program, on a window of the test's own X server and the simulated supply, takes the close
// button or Esc during the exchange and sends ENDS within a second of it, where waiting out
// every byte's echo took 2.5 s.
#include "tests/platform/xlook.h"
#include "tests/support/xkeys.h"
#include "tests/support/run_zulan.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"
#include "tests/support/xserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

using namespace test_support;

bool eventually(const std::function<bool()>& holds, double seconds) {
    const auto end = std::chrono::steady_clock::now() + limit(std::chrono::duration<double>(seconds));
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct WayOut {
    const char* name;
    bool close_button;   // else the Esc key
};

void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

class OutDuringAnExchange : public ::testing::TestWithParam<WayOut> {};

TEST_P(OutDuringAnExchange, EndsWithinASecondWhenTheSupplyHasJustFallenSilent) {
    const WayOut& way = GetParam();
    if (!have("Xvfb"))
        GTEST_SKIP() << "needs Xvfb (scripts/deps.sh installs it)";
    PrivateXServer x;
    ASSERT_TRUE(x.ready());
    setenv("DISPLAY", x.display().c_str(), 1);
    SimSupply sim;
    RunResult r;
    std::thread program([&] {
        RunOptions o;
        o.args = {"--com1", sim.path(), "--port", "1", "--scale", "1"};
        o.env = {{"DISPLAY", x.display()}};
        // The window's system libraries (D-Bus under SDL) keep allocations to the end of the
        // process; they are not the program's leaks.
        const std::string supp = "/tmp/zulan-lsan-" + std::to_string(getpid()) + ".supp";
        std::ofstream(supp) << "leak:libdbus-1.so\n";
        const char* lsan = std::getenv("LSAN_OPTIONS");
        o.env.emplace_back("LSAN_OPTIONS", (lsan && *lsan ? std::string(lsan) + ":" : std::string()) +
                                               "suppressions=" + supp);
        o.timeout_s = 30;
        r = run_zulan(o);
    });
    ASSERT_TRUE(sim.wait_received("SESS\r", 20)) << "the program did not start";
    std::unique_ptr<xlook::Looker> look;
    ASSERT_TRUE(eventually([&] { look = std::make_unique<xlook::Looker>(); return look->ready(); }, 10));
    // The supply goes silent: no echo, no reply.
    sim.sim().set_drop_echo(1.0);
    sim.sim().answer("GETD", "");
    sim.clear_log();
    // Well inside a status poll: its first byte has gone out, its echo is awaited.
    ASSERT_TRUE(sim.wait_received("G", 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double pressed = sim.sim().clock();
    if (way.close_button)
        look->press_close();
    else if (!press_keys(x.display(), {"Escape"})) {
        ADD_FAILURE() << "Esc could not be pressed";
        look->press_close();
    }
    program.join();
    std::remove(("/tmp/zulan-lsan-" + std::to_string(getpid()) + ".supp").c_str());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<Command> cmds = sim.commands();
    ASSERT_FALSE(cmds.empty());
    // The whole of ENDS reached the supply, which hears but does not answer: every byte,
    // each echo waited for briefly, its CR within a second.
    EXPECT_EQ(cmds.back().text, "ENDS") << "the last command is " << cmds.back().text << ", not the whole ENDS";
    const double ends_after = cmds.back().end - pressed;
    std::printf("ENDS complete %.3f s after %s\n", ends_after, way.name);
    EXPECT_LT(ends_after, 1.0) << way.name;
}

INSTANTIATE_TEST_SUITE_P(Ways, OutDuringAnExchange,
                         ::testing::Values(WayOut{"the close button", true}, WayOut{"Esc", false}),
                         [](const auto& info) { return info.param.close_button ? "CloseButton" : "Esc"; });

} // namespace
