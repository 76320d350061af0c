// SPDX-License-Identifier: GPL-3.0-or-later
// A supply that goes and comes back is a new supply: the window reads it as at start-up
// before it sends anything else, and what it then sends comes from the supply that is there.
// The breaks: the line hung up and back at once, between two polls, after seconds; the
// supply silent and answering again. Each time the supply comes back power-cycled, with
// other memories, another program and lower limits; the operator then runs a memory and
// the program.
#include "tests/support/e2e.h"
#include "tests/support/steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using test_support::SimSupply;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The supply the operator finds after the break: memories 2.0 V 0.50 A, 3.0 V 0.51 A ...,
// steps of 1.5 V 0.25 A ..., limits 15.0 V 2.00 A.
void power_cycled(zulsim::Simulator& sim) {
    auto lock = sim.lock();
    for (int i = 0; i < 9; ++i)
        sim.supply().memory[i] = {20 + 10 * i, 50 + i};
    for (int s = 0; s < 10; ++s)
        sim.supply().program[s] = {15 + s, 25 + s, 0, 10 + s};
}

std::string prom(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "PROM%d%03d%03d", i + 1, 20 + 10 * i, 50 + i);
    return b;
}

std::string prop(int s) {
    char b[32];
    std::snprintf(b, sizeof b, "PROP%d%03d%03d00%02d", s, 15 + s, 25 + s, 10 + s);
    return b;
}

struct Break {
    const char* name;
    std::function<void(zulsim::Simulator&)> apply;
};

// Pre-set's Run and Close, then the program editor's Run with 1 cycle, Stop.
const std::string after_return = std::string("alt r\nkey Enter\nmove 400 150\npress\nrelease\nsnapshot preset.png\n"
                                             "move 400 210\npress\nrelease\n") +
                                 steps::open_editor + steps::editor_run +
                                 "move 355 222\npress\nrelease\nkey Backspace\ntext 1\nkey Enter\n" +
                                 steps::cycle_ok + "snapshot running.png\n" + steps::monitor_stop;

TEST(Returns, ASupplyBackIsReadAsAtStartUpAndGetsOnlyWhatItHolds) {
    const Break breaks[] = {
        {"hung up and back at once",
         [](zulsim::Simulator& sim) {
             sim.hang_up();
             sim.come_back();
         }},
        {"hung up and back between two polls",
         [](zulsim::Simulator& sim) {
             sim.hang_up();
             pause_ms(30);
             sim.come_back();
         }},
        {"hung up and back after seconds",
         [](zulsim::Simulator& sim) {
             sim.hang_up();
             pause_ms(2500);
             sim.come_back();
         }},
        {"silent and answering again",
         [](zulsim::Simulator& sim) {
             sim.set_drop_echo(1.0);
             sim.answer("GETD", "");
             pause_ms(2500);
             sim.forget_answers();
             sim.answer("GMAX", "150200\r");
             sim.set_drop_echo(0);
         }},
    };
    for (const Break& b : breaks) {
        SCOPED_TRACE(b.name);
        char dir[] = "/tmp/zulan-returns-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string link = std::string(dir) + "/ttyUSB0";
        e2e::Session s("--link " + link);
        double back_at = -1;
        const auto r = s.run({.script = "snapshot up.png\nwait 6000\n" + after_return,
                              .args = {"--com1", link},
                              .during = [&](e2e::Session& ss) {
                                  if (!ss.wait_for_file("up.png"))
                                      return;
                                  zulsim::Simulator& sim = ss.supply().sim();
                                  power_cycled(sim);
                                  sim.answer("GMAX", "150200\r");   // 15.0 V, 2.00 A
                                  back_at = sim.clock();
                                  b.apply(sim);
                              }});
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        ASSERT_GE(back_at, 0);
        size_t first = 0;
        while (first < r.commands.size() && r.commands[first].time < back_at)
            ++first;
        // Whatever the returning supply got before its probe answered (probes that found
        // nobody, the ENDS of a poll cut short) sent nothing else; then the start-up reads.
        size_t probe = first;
        while (probe < r.commands.size() && r.commands[probe].text != "GMAX")
            ++probe;
        for (size_t k = first; k < probe; ++k)
            EXPECT_TRUE(r.commands[k].text.empty() || std::string("GETD").rfind(r.commands[k].text, 0) == 0 ||
                        std::string("GMAX").rfind(r.commands[k].text, 0) == 0)
                << "sent to the supply before it was probed: " << r.commands[k].text;
        // The probe may be tried a few times until the supply is there.
        size_t answered = probe;
        while (answered + 1 < r.commands.size() && r.commands[answered + 1].text == "GMAX")
            ++answered;
        const char* const welcome[] = {"GMAX", "GETD", "GETM0", "GETP", "GEEP", "SESS"};
        ASSERT_LT(answered + 5, r.commands.size());
        for (size_t k = 0; k < 6; ++k)
            EXPECT_EQ(r.commands[answered + k].text, welcome[k]) << "command " << k << " after the probe";
        // Pre-set's Run stores what the supply that is there holds (memory 1 run), and the
        // program editor downloads its program: nothing of the old supply's.
        EXPECT_GE(r.find(prom(0), answered), 0) << "memory 1 was not stored as the supply holds it";
        EXPECT_GE(r.find("RUNM1", answered), 0);
        for (int i = 1; i < 9; ++i)
            EXPECT_GE(r.find(prom(i), answered), 0) << "memory " << i + 1;
        for (int st = 0; st < 10; ++st)
            EXPECT_GE(r.find(prop(st), answered), 0) << "step " << st;
        EXPECT_GE(r.find("RUNP1", answered), 0);
        EXPECT_EQ(r.commands.back().text, "ENDS");
        rmdir(dir);
    }
}

// A return found in the middle of Pre-set's stores: the sequence ends with "Transmission
// error.", nothing more of it goes to the new supply, and no RUNM. The store cut short by the
// lost line is ended with a CR before anything else reaches the line again, so that ENDS is a
// command of its own.
TEST(Returns, AReturnInTheMiddleOfPresetsRunEndsIt) {
    char dir[] = "/tmp/zulan-returns-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyUSB0";
    e2e::Session s("--link " + link);
    double back_at = -1;
    const auto r = s.run({.script = "alt r\nkey Enter\nsnapshot open.png\nwait 3000\nmove 400 150\npress\nrelease\n"
                                    "snapshot box.png\nkey Space\nmove 400 210\npress\nrelease\n",
                          .args = {"--com1", link},
                          .during = [&](e2e::Session& ss) {
                              if (!ss.wait_for_file("open.png"))
                                  return;
                              zulsim::Simulator& sim = ss.supply().sim();
                              // The first store finds the supply gone: the line hangs up as
                              // the operator clicks Run, and is back at once.
                              if (!ss.supply().wait_received("PROM1", 10))
                                  return;
                              back_at = sim.clock();
                              sim.hang_up();
                              sim.come_back();
                          }});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    ASSERT_GE(back_at, 0);
    int proms_after = 0, runm = 0;
    std::string seen;
    for (const auto& c : r.commands) {
        seen += c.text + (c.time < back_at ? " (before) " : " ");
        if (c.time < back_at)
            continue;
        proms_after += c.text.rfind("PROM", 0) == 0;
        runm += c.text.rfind("RUNM", 0) == 0;
    }
    EXPECT_EQ(runm, 0) << "RUNM after a return: " << seen;
    EXPECT_EQ(proms_after, 0) << "stores went on to the supply that came back: " << seen;
    ASSERT_FALSE(r.commands.empty());
    EXPECT_EQ(r.commands.back().text, "ENDS") << seen;
    EXPECT_TRUE(e2e::matches_golden(s.path("box.png"), "tests/app/golden/transmission_error_preset.png"));
    rmdir(dir);
}

} // namespace
