// SPDX-License-Identifier: GPL-3.0-or-later
// SIGTERM, SIGHUP and SIGINT while the real window is open (Xvfb): the program ends by the
// signal, its window is gone from the X server, and it leaves no spill file behind.
#include "tests/support/e2e.h"
#include "tests/support/xserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <sys/types.h>

namespace {

using test_support::have;
using test_support::PrivateXServer;

int spill_files(const std::string& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() == 7 && name[0] == 'O')
            ++n;
    }
    return n;
}

// A run of the real window on the server x; `during` as in e2e::Scenario.
e2e::Scenario in_window(const PrivateXServer& x, std::function<void(e2e::Session&)> during) {
    return {.args = {"--scale=1"},
            .headless = false,
            .env = {{"DISPLAY", x.display()}},
            .timeout_s = 120,
            .during = std::move(during)};
}

// The program behind the window, once its start-up is over (SESS in); 0 when not found.
pid_t window_pid(e2e::Session& session, const PrivateXServer& x) {
    if (!session.supply().wait_received("SESS\r", 60))
        return 0;
    const std::string pid = x.xdotool_output("search --sync --name '^ZULAN$' getwindowpid");
    return pid.empty() ? 0 : std::atoi(pid.c_str());
}

TEST(SignalsWindow, TheWindowGoesWithTheProgram) {
    if (!have("Xvfb") || !have("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool (scripts/deps.sh installs them)";
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        PrivateXServer x;
        ASSERT_TRUE(x.ready()) << "Xvfb did not start";
        e2e::Session s;
        bool sent = false;
        const auto r = s.run(in_window(x, [&](e2e::Session& session) {
            if (const pid_t pid = window_pid(session, x))
                sent = ::kill(pid, sig) == 0;
        }));
        ASSERT_TRUE(sent) << "the window was not found, or the signal could not be sent\n"
                          << r.err();
        EXPECT_FALSE(r.result.timed_out);
        EXPECT_EQ(r.result.signal, sig) << r.err();
        EXPECT_FALSE(x.xdotool("search --name '^ZULAN$'")) << "a window was left behind";
        EXPECT_EQ(spill_files(s.dir()), 0);
    }
}

// The signal lands while the program presents frame after frame (the pointer sweeps over
// the window): the window belongs to the main line, which ends the program at its next poll
// point, promptly, however busy or loaded the machine is.
TEST(SignalsWindow, ASignalWhileTheWindowIsBusyEndsTheProgramPromptly) {
    if (!have("Xvfb") || !have("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool (scripts/deps.sh installs them)";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PrivateXServer x;
        ASSERT_TRUE(x.ready()) << "Xvfb did not start";
        e2e::Session s;
        bool sent = false;
        double signalled = 0;
        const auto r = s.run(in_window(x, [&](e2e::Session& session) {
            const auto t0 = std::chrono::steady_clock::now();
            const pid_t pid = window_pid(session, x);
            if (!pid)
                return;
            std::string sweep;
            for (int i = 0; i < 12 + 7 * round; ++i)
                sweep += " mousemove --window %1 " + std::to_string(20 + 40 * i) + " " +
                         std::to_string(20 + 30 * i);
            x.xdotool("search --name '^ZULAN$'" + sweep);
            sent = ::kill(pid, SIGINT) == 0;
            signalled = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }));
        ASSERT_TRUE(sent) << r.err();
        EXPECT_FALSE(r.result.timed_out);
        EXPECT_EQ(r.result.signal, SIGINT) << r.err();
        // From the signal to the end (the times count from about the program's start).
        EXPECT_LT(r.result.seconds - signalled, 5.0);
        EXPECT_FALSE(x.xdotool("search --name '^ZULAN$'")) << "a window was left behind";
    }
}

} // namespace
