// SPDX-License-Identifier: GPL-3.0-or-later
// A line that keeps carrying bytes (noise, a wrong baud rate, another device on the cable),
// through the program: a byte without a CR every 10 to 150 ms, or CR-ended lines back to
// back. Every exchange is bounded, so the program goes on at the pace of failed polls: Esc
// ends it with ENDS, Stop in the run monitor sends STOP, and the start-up gets past GEEP.
#include "tests/support/e2e.h"
#include "tests/support/time_limit.h"
#include "tests/support/steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace steps;


// Sends `bytes` every `period_ms` from the supply's side once `start` holds, until `stop`
// holds or for at most `for_s` seconds (so that a program that hangs under it still ends and
// its test fails rather than times out). Returns the simulator's clock when it started, or
// -1 when `start` never held.
double babble(e2e::Session& s, const std::function<bool()>& start, const std::function<bool()>& stop,
              const std::string& bytes, int period_ms, double for_s = 20) {
    const auto give_up = std::chrono::steady_clock::now() + test_support::limit(std::chrono::seconds(60));
    while (!start()) {
        if (std::chrono::steady_clock::now() > give_up) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double t0 = s.supply().sim().clock();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(for_s);
    while (!stop() && std::chrono::steady_clock::now() < end) {
        s.supply().sim().inject(bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
    return t0;
}

double time_of(const e2e::Outcome& r, const std::string& text) {
    const int k = r.find(text);
    return k < 0 ? -1 : r.commands[k].time;
}

TEST(NoisyLine, EscEndsTheProgramWithEnds) {
    for (const int period : {10, 150}) {
        SCOPED_TRACE("a byte every " + std::to_string(period) + " ms");
        e2e::Session s;
        double t0 = -1;
        const auto r = s.run({
            .script = "snapshot start.png\nwait 2000\nkey Esc\n",
            .during = [&](e2e::Session& session) {
                t0 = babble(session, [&] { return session.wait_for_file("start.png", 0.01); },
                            [&] { return session.supply().received().find("ENDS\r") != std::string::npos; },
                            "7", period);
            },
        });
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        ASSERT_GE(t0, 0);
        const double ends = time_of(r, "ENDS");
        ASSERT_GE(ends, 0) << "no ENDS";
        // The script's 2 s, its wait for an idle moment, and the Esc taken within 10 s.
        EXPECT_LT(ends - t0, 2 + 10);
    }
}

TEST(NoisyLine, StopInTheRunMonitorSendsStop) {
    e2e::Session s;
    double t0 = -1;
    const auto r = s.run({
        .script = std::string(open_editor) + edit_seconds0 + editor_run + cycle_ok +
                  "snapshot running.png\nwait 2000\nmove 325 265\npress\nrelease\n"
                  "snapshot stopped.png\nkey Esc\n",
        .during = [&](e2e::Session& session) {
            t0 = babble(session, [&] { return session.wait_for_file("running.png", 0.01); },
                        [&] { return session.supply().received().find("STOP\r") != std::string::npos; },
                        "7", 50);
        },
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    ASSERT_GE(t0, 0);
    const double stop = time_of(r, "STOP");
    ASSERT_GE(stop, 0) << "no STOP";
    // The script's 2 s, its wait for an idle moment, and the click taken within 3 s.
    EXPECT_LT(stop - t0, 2 + 3 + 3);
    EXPECT_EQ(r.texts({"GETD", "GEEP"}).back(), "ENDS");
}

TEST(NoisyLine, StartUpGetsPastGeepUnderLinesBackToBack) {
    e2e::Session s;
    double t0 = -1;
    const auto r = s.run({
        .script = "snapshot start.png\nkey Esc\n",
        .during = [&](e2e::Session& session) {
            t0 = babble(session, [&] { return session.supply().received().find("GEEP\r") != std::string::npos; },
                        [&] { return session.supply().received().find("SESS\r") != std::string::npos; },
                        "V123\r", 6, 10);
        },
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    ASSERT_GE(t0, 0);
    const double sess = time_of(r, "SESS");
    ASSERT_GE(sess, 0);
    EXPECT_LT(sess - t0, 3.0) << "GEEP held the start-up";
}

} // namespace
