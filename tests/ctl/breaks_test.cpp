// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl's one-shots and its log where the supply breaks: a supply back after a loss is a
// new one (probed again at once, its limits noted), a reply that comes late is never taken
// for a later question's, two signals during a download leave no command half sent, wrong
// echoes of STOP and RUNP are not taken for done, and a line with rare damaged bytes never
// makes preset list or program get print a wrong value with exit 0.
#include "tests/support/files.h"
#include "tests/support/run_zulan.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using test_support::TempDir;

using test_support::RunOptions;
using test_support::RunResult;
using test_support::SimSupply;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

RunResult zulctl(const std::string& port, std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), {"--port", port});
    o.args = args;
    if (o.timeout_s == 60)
        o.timeout_s = 30;
    return test_support::run_program(ZULCTL_BIN, o);
}

using test_support::lines_of;

using test_support::slurp;

// The supply after its power cycle: limits 15.0 V 2.00 A and a set-point of 12.0 V.
void power_cycled(zulsim::Simulator& sim) {
    sim.answer("GMAX", "150200\r");
    auto lock = sim.lock();
    sim.supply().command("VOLT120", 0);
}

struct Break {
    const char* name;
    std::function<void(zulsim::Simulator&)> apply;
};

const Break breaks[] = {
    {"hung up and back at once", [](zulsim::Simulator& sim) { sim.hang_up(); sim.come_back(); }},
    {"hung up and back between two polls",
     [](zulsim::Simulator& sim) {
         sim.hang_up();
         pause_ms(30);
         sim.come_back();
     }},
    {"silent and answering again",
     [](zulsim::Simulator& sim) {
         sim.set_drop_echo(1.0);
         pause_ms(2000);
         sim.set_drop_echo(0);
     }},
};

// zulctl log across each break: the supply that comes back is probed again at once (GMAX,
// then SESS, before another reading), the log notes its limits, and no row after the note
// is the old supply's.
TEST(ZulctlBreaks, LogProbesASupplyBackAtOnceAndNotesItsLimits) {
    for (const Break& b : breaks) {
        SCOPED_TRACE(b.name);
        TempDir dir;
        const std::string link = dir / "ttyUSB0";
        SimSupply sim("--link " + link + " --load 20");
        RunOptions o;
        o.signal_number = SIGINT;
        o.signal_delay_s = 7;
        RunResult r;
        std::thread run([&] { r = zulctl(link, {"log", dir / "log.csv", "--interval", "0.2"}, o); });
        pause_ms(2000);
        power_cycled(sim.sim());
        const double back_at = sim.sim().clock();
        b.apply(sim.sim());
        run.join();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto log = lines_of(slurp(dir / "log.csv"));
        size_t note = 0;
        while (note < log.size() && log[note].rfind("# supply probed again at ", 0) != 0)
            ++note;
        ASSERT_LT(note, log.size()) << "no note of the supply probed again";
        EXPECT_NE(log[note].find("limits 15.0 V 2.00 A"), std::string::npos) << log[note];
        int rows_after = 0;
        for (size_t k = note + 1; k < log.size(); ++k) {
            if (log[k].empty() || log[k][0] == '#')
                continue;
            ++rows_after;
            EXPECT_NE(log[k].find(",12.0,0.60,"), std::string::npos) << "a row after the return: " << log[k];
        }
        EXPECT_GT(rows_after, 3);
        // After the break, nothing but failed tries before the probe, then SESS.
        const auto cmds = sim.commands();
        size_t k = 0;
        while (k < cmds.size() && cmds[k].time < back_at)
            ++k;
        for (; k < cmds.size() && cmds[k].text != "GMAX"; ++k)
            EXPECT_TRUE(cmds[k].text.empty() || std::string("GETD").rfind(cmds[k].text, 0) == 0 ||
                        std::string("GMAX").rfind(cmds[k].text, 0) == 0)
                << "sent before the probe: " << cmds[k].text;
        while (k + 1 < cmds.size() && cmds[k + 1].text == "GMAX")
            ++k;
        ASSERT_LT(k + 2, cmds.size());
        EXPECT_EQ(cmds[k + 1].text, "SESS");
        EXPECT_EQ(cmds[k + 2].text, "GETD");
    }
}

// Replies that come two seconds late (the echoes on time) while the output changes: watch
// prints no row of a reply that came after its question's exchange, and once the supply
// answers in time again its rows are the supply's own.
TEST(ZulctlBreaks, AReplyThatComesLateIsNeverTakenForALaterQuestions) {
    SimSupply sim("--load 20");
    RunOptions o;
    o.signal_number = SIGINT;
    o.signal_delay_s = 11;
    RunResult r;
    const auto started = std::chrono::steady_clock::now();
    auto at = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    std::thread run([&] { r = zulctl(sim.path(), {"watch", "--interval", "0.8"}, o); });
    pause_ms(2000);
    zulsim::Simulator::Hostile late;
    late.late_ms = {{"GETD", 1700}};   // each lands in the drain of the question two polls later
    late.echoes_on_time = true;
    sim.sim().hostile(late);
    const double late_from = at();
    pause_ms(1000);
    {
        auto lock = sim.sim().lock();
        sim.sim().supply().command("VOLT120", 0);
    }
    pause_ms(1500);
    sim.sim().hostile({});
    const double late_until = at();
    run.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // "    2.004 s    5.0 V   0.25 A ..." : the time since watch started and the voltage.
    const std::regex row(R"(^\s*([0-9.]+) s\s+([0-9.]+) V)");
    bool seen_new = false;
    int late_rows = 0, new_rows = 0;
    for (const auto& l : lines_of(r.out)) {
        std::smatch m;
        if (!std::regex_search(l, m, row))
            continue;
        const double t = std::stod(m[1]);
        const std::string v = m[2];
        // watch's clock starts a little after ours: its rows are a little early on ours.
        if (t > late_from + 0.1 && t < late_until - 0.3)
            ++late_rows;
        if (v == "12.0") {
            seen_new = true;
            ++new_rows;
        } else {
            EXPECT_FALSE(seen_new) << "an old reading after a new one: " << l;
            EXPECT_EQ(v, "5.0") << l;
        }
    }
    EXPECT_EQ(late_rows, 0) << "rows from replies that came late:\n" << r.out;
    EXPECT_GT(new_rows, 3) << r.out;
}

// Two SIGINTs 3 ms apart at many moments of a download: the command in progress is
// finished at once and ENDS follows, so the supply's line ends with a CR (never a command
// without one, which the next run's probe would be read as the rest of); one line says why.
TEST(ZulctlBreaks, TwoSignalsDuringADownloadLeaveNoCommandHalfSent) {
    TempDir dir;
    {
        std::ofstream f(dir / "p.csv");
        f << "step,voltage_V,current_A,minutes,seconds\n";
        for (int s = 1; s <= 10; ++s)
            f << s << ",1" << s % 10 << ".0,0.50,0," << 10 + s << "\n";
    }
    for (int k = 0; k < 12; ++k) {
        const double delay = 0.05 + 0.05 * k;
        SCOPED_TRACE("signals at " + std::to_string(delay) + " s");
        SimSupply sim;
        RunOptions o;
        o.signal_number = SIGINT;
        o.signal_delay_s = delay;
        o.signal_repeat = 2;
        o.signal_gap_s = 0.003;
        const auto r = zulctl(sim.path(), {"program", "put", dir / "p.csv"}, o);
        ASSERT_TRUE(sim.wait_quiet());
        const std::string got = sim.received();
        // Done before the signals came, or they came as it ended (its work and ENDS done): a
        // signal then ends the program as it would any other.
        if (r.out.find("steps 0-9 written") != std::string::npos && (r.exit_code == 0 || r.signal == SIGINT)) {
            ASSERT_FALSE(sim.commands().empty());
            EXPECT_EQ(sim.commands().back().text, "ENDS");
            continue;
        }
        if (got.empty()) {
            // Came before the port was opened (a slow start): ended by the signal itself.
            EXPECT_EQ(r.signal, SIGINT) << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 130) << r.err;
        EXPECT_EQ(got.back(), '\r') << "a command left without its CR: " << test_support::shown(got);
        const auto said = lines_of(r.err);
        EXPECT_EQ(said.size(), 1u) << r.err;
        EXPECT_NE(r.err.find("stopped by SIGINT"), std::string::npos) << r.err;
        const auto cmds = sim.commands();
        ASSERT_FALSE(cmds.empty());
        // Stopped during the probe: never under remote control (no SESS), so no ENDS is owed.
        const bool sess = std::any_of(cmds.begin(), cmds.end(), [](const auto& c) { return c.text == "SESS"; });
        if (!sess) {
            EXPECT_EQ(cmds.back().text, "GMAX") << test_support::shown(got);
            EXPECT_NE(r.err.find("nothing sent"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(cmds.back().text, "ENDS") << test_support::shown(got);
    }
}

// A supply that answers the probe and then hears but never echoes (a broken wire in one
// direction): zulctl's command fails at once, and the whole of ENDS still reaches it, each of
// its echoes waited for 40 ms, within a second.
TEST(ZulctlBreaks, TheWayOutReachesASupplyThatHearsButNeverEchoes) {
    SimSupply sim;
    // Once the probe was answered, no echo comes back any more.
    std::thread mute([&] {
        if (sim.wait_received("GMAX\r", 10))
            sim.sim().set_drop_echo(1.0);
    });
    const auto r = zulctl(sim.path(), {"set", "--voltage", "5"});
    mute.join();
    ASSERT_TRUE(sim.wait_quiet());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto cmds = sim.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().text, "ENDS") << test_support::shown(sim.received());
    // From the command's first byte without an echo to the end of ENDS.
    double first_lost = -1;
    for (const auto& c : cmds)
        if (c.text != "GMAX" && first_lost < 0)
            first_lost = c.time;
    ASSERT_GE(first_lost, 0);
    EXPECT_LT(cmds.back().end - first_lost, 1.0) << "ENDS was complete only " << cmds.back().end - first_lost
                                                  << " s after the first byte without an echo";
    EXPECT_EQ(sim.received().find("VOLT"), std::string::npos) << "a setting sent to a supply that does not answer";
}

// A wrong echo of STOP is STOP again, three times in all, and never taken for done; a wrong
// echo of RUNP is followed by STOP (something may have started), and never said to run.
TEST(ZulctlBreaks, WrongEchoesOfStopAndRunpAreNotTakenForDone) {
    TempDir dir;
    {
        std::ofstream f(dir / "p.csv");
        f << "step,voltage_V,current_A,minutes,seconds\n";
        for (int s = 1; s <= 10; ++s)
            f << s << ",1.0,0.50,0,10\n";
    }
    {
        SimSupply sim;
        zulsim::Simulator::Hostile stxp;   // STOP heard as it was sent, echoed as STXP
        stxp.echo_from = "O";
        stxp.echo_to = "X";
        sim.sim().hostile(stxp);
        const auto r = zulctl(sim.path(), {"program", "stop"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("STOP"), std::string::npos) << r.err;
        int stops = 0;
        for (const auto& c : sim.commands())
            stops += c.text == "STOP";
        EXPECT_EQ(stops, 3) << "STOP not sent again after a wrong echo";
        EXPECT_EQ(r.out, "") << "a stop claimed";
    }
    {
        SimSupply sim;
        zulsim::Simulator::Hostile runxp;   // RUNP echoed as RXNP
        runxp.echo_from = "U";
        runxp.echo_to = "X";
        sim.sim().hostile(runxp);
        const auto r = zulctl(sim.path(), {"program", "run", "--cycles", "2", dir / "p.csv"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("RUNP2"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("running"), std::string::npos) << "a run claimed: " << r.out;
        std::vector<std::string> tail;
        for (const auto& c : sim.commands())
            tail.push_back(c.text);
        ASSERT_GE(tail.size(), 3u);
        EXPECT_EQ(tail[tail.size() - 3], "RUNP2");
        EXPECT_EQ(tail[tail.size() - 2], "STOP") << "nothing stopped after RUNP's wrong echo";
        EXPECT_EQ(tail.back(), "ENDS");
    }
}

// One damaged byte in about 200 on the supply's side: every run of preset list and program
// get either prints exactly what the supply holds (exit 0) or fails naming why (exit 1).
TEST(ZulctlBreaks, RareDamagedBytesNeverPassAsAValue) {
    SimSupply clean;
    const auto want_presets = zulctl(clean.path(), {"preset", "list"});
    const auto want_program = zulctl(clean.path(), {"program", "get"});
    ASSERT_EQ(want_presets.exit_code, 0) << want_presets.err;
    ASSERT_EQ(want_program.exit_code, 0) << want_program.err;
    for (int seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SimSupply sim("--noise 0.005 --seed " + std::to_string(seed));
        for (const auto* what : {"preset", "program"}) {
            const bool p = std::string(what) == "preset";
            const auto r = zulctl(sim.path(), p ? std::vector<std::string>{"preset", "list"}
                                                : std::vector<std::string>{"program", "get"});
            if (r.exit_code == 0)
                EXPECT_EQ(r.out, (p ? want_presets : want_program).out) << what << ": a damaged value printed";
            else
                EXPECT_EQ(r.exit_code, 1) << what << ": " << r.err;
        }
    }
}

} // namespace
