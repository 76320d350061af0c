// SPDX-License-Identifier: GPL-3.0-or-later
// A random operator: 20,000 keys, clicks and drags against the headless zulan binary and the
// simulated supply, in eight parts that ctest runs side by side. In the sanitizer build the
// binary is built with ASan, UBSan and LeakSanitizer, so a crash, a leak or undefined
// behaviour anywhere in a run fails it. After each storm the dialogs are left by their own
// buttons and Esc at the main menu must end the program with ENDS and exit code 0.
//
// Every run is made from a seed, printed with its outcome; ZULAN_STORM_SEED=N replays the run
// of seed N (as part 0, the other parts are skipped). A run that the operator ends early
// (Esc at the main menu, the menu's Exit) counts only the events up to its last mark, and the
// part goes on with the next seed until its share of events is spent.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

constexpr int total_events = 20000;
constexpr int parts = 8;
constexpr int events_per_part = total_events / parts;
constexpr int mark_every = 25;             // events between two marks of progress
constexpr unsigned base_seed = 20250611;
constexpr int max_runs_per_part = 60;
constexpr int storm_quiet_ms = 10;         // the idle rule's quiet time during the storm

// A generated storm: the script, and how many events lie before each mark.
struct StormScript {
    std::string script;
    std::vector<int> marks;   // marks[i]: events before mark_i.png
};

class Operator {
public:
    explicit Operator(unsigned seed) : rng_(seed) {}

    StormScript storm(int events) {
        StormScript s;
        int done = 0;
        while (done < events) {
            if (done / mark_every >= static_cast<int>(s.marks.size())) {
                s.script += "snapshot mark_" + std::to_string(s.marks.size()) + ".png\n";
                s.marks.push_back(done);
            }
            done += one(s.script);
        }
        s.script += "snapshot mark_" + std::to_string(s.marks.size()) + ".png\n";
        s.marks.push_back(done);
        return s;
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    int between(int a, int b) { return a + pick(b - a + 1); }

    // A point: mostly where the dialogs and the menu lie, sometimes on the bar or anywhere.
    std::string point() {
        const int where = pick(100);
        int x, y;
        if (where < 75) {            // the dialogs (the largest spans 150..470 x 85..355)
            x = between(150, 470);
            y = between(85, 355);
        } else if (where < 90) {     // the bar and the open Remote menu
            x = between(0, 120);
            y = between(0, 130);
        } else {
            x = between(0, 639);
            y = between(0, 479);
        }
        return std::to_string(x) + " " + std::to_string(y);
    }

    // Appends one command; returns the number of events (keys, clicks, drags) it makes.
    int one(std::string& out) {
        static const char* const keys[] = {"Enter", "Tab", "Up", "Down", "Left", "Right",
                                           "Home", "End", "Delete", "Backspace", "Space",
                                           "shift+Tab", "Insert", "PgUp", "PgDn"};
        static const char typed[] = "0123456789.0123456789ynYNpsxdrPS abcz-";
        const int w = pick(100);
        if (w < 8) {                 // the Remote menu, often left again with Esc
            out += "alt r\n";
            if (pick(100) < 35) {
                out += "key Esc\n";
                return 2;
            }
            return 1;
        }
        if (w < 9 && pick(4) == 0) { // Esc on its own ends the program at the main menu
            out += "key Esc\n";
            return 1;
        }
        if (w < 40) {
            out += std::string("key ") + keys[pick(sizeof keys / sizeof *keys)] + "\n";
            return 1;
        }
        if (w < 55) {                // a burst of typing
            const int n = between(1, 8);
            std::string t;
            for (int i = 0; i < n; ++i)
                t += typed[pick(sizeof typed - 1)];
            // A blank at either end of a text command would be lost to the line's parsing.
            if (t.front() == ' ') t.front() = '0';
            if (t.back() == ' ') t.back() = '1';
            out += "text " + t + "\n";
            return n;
        }
        if (w < 85) {
            out += (pick(100) < 85 ? "click " : "doubleclick ") + point() + "\n";
            return 1;
        }
        // A drag: press, a few moves, release.
        out += "move " + point() + "\npress\n";
        for (int i = between(1, 3); i > 0; --i)
            out += "move " + point() + "\n";
        out += "release\n";
        return 1;
    }

    std::mt19937 rng_;
};

// Leaves whatever the storm left open by the dialogs' own buttons, deepest first: a click
// off every dialog (closes an open menu), Space and N for the boxes, then the run monitor's
// Stop, the Cancel of the Setting, file and cycle dialogs, the editor's and the Pre-set
// dialog's Close. A button of one dialog lies on nothing of the others' that opens more.
const char* const unwind =
    "click 600 450\nkey Space\nkey n\n"
    "click 325 265\nkey Space\nkey n\n"
    "click 354 275\nkey Space\nkey n\n"
    "click 344 320\nkey Space\nkey n\n"
    "click 410 250\nkey Space\nkey n\n"
    "click 400 210\nkey Space\nkey n\n";

bool sanitizer_report(const std::string& err) {
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                             "runtime error:"})
        if (err.find(mark) != std::string::npos)
            return true;
    return false;
}

class Storm : public ::testing::TestWithParam<int> {};

TEST_P(Storm, RandomOperator) {
    const int part = GetParam();
    unsigned seed = base_seed + static_cast<unsigned>(part) * 1000u;
    if (const char* replay = std::getenv("ZULAN_STORM_SEED"); replay && *replay) {
        if (part != 0)
            GTEST_SKIP() << "replaying ZULAN_STORM_SEED=" << replay << " in part 0";
        seed = static_cast<unsigned>(std::strtoul(replay, nullptr, 10));
    }
    e2e::Session s("--time-scale 60");
    int spent = 0, runs = 0, esc_checked = 0;
    while (spent < events_per_part && runs < max_runs_per_part) {
        ++runs;
        SCOPED_TRACE("storm seed " + std::to_string(seed) + " (ZULAN_STORM_SEED=" +
                     std::to_string(seed) + " replays it)");
        Operator op(seed);
        const StormScript storm = op.storm(events_per_part - spent);
        // The operator is quick: each event waits only briefly for the program to be idle.
        // The unwind and the check at the end wait as long as any scenario does.
        std::string script = "quiet " + std::to_string(storm_quiet_ms) + "\n" + storm.script;
        script += "quiet 50\n";
        for (int i = 0; i < 4; ++i)
            script += unwind;
        script += "snapshot before_esc.png\nkey Esc\nsnapshot after_esc.png\n";
        for (const char* f : {"before_esc.png", "after_esc.png"})
            std::filesystem::remove(s.path(f));
        for (size_t i = 0; i < storm.marks.size(); ++i)
            std::filesystem::remove(s.path("mark_" + std::to_string(i) + ".png"));

        const auto r = s.run({.script = script,
                              .env = {{"SHELL", "/bin/true"}},
                              .timeout_s = 900});
        // The events up to the last mark that was reached; those after it are not counted.
        int counted = 0;
        for (size_t i = 0; i < storm.marks.size(); ++i)
            if (std::filesystem::exists(s.path("mark_" + std::to_string(i) + ".png")))
                counted = storm.marks[i];
        const bool whole = std::filesystem::exists(s.path("before_esc.png"));
        std::printf("storm seed %u: %d of %d events counted, %s, exit %d\n", seed, counted,
                    storm.marks.back(), whole ? "storm complete" : "ended early by the operator",
                    r.exit_code());
        std::fflush(stdout);

        EXPECT_FALSE(r.result.timed_out);
        EXPECT_EQ(r.result.signal, 0) << r.err();
        EXPECT_FALSE(sanitizer_report(r.err())) << r.err();
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        ASSERT_FALSE(r.commands.empty());
        EXPECT_EQ(r.commands.back().text, "ENDS");
        if (whole) {
            // Esc at the main menu ended it: the snapshot after Esc was never taken.
            EXPECT_FALSE(std::filesystem::exists(s.path("after_esc.png")))
                << "Esc did not end the program after the storm";
            ++esc_checked;
        }
        if (::testing::Test::HasFailure() || std::getenv("ZULAN_STORM_SEED"))
            break;
        spent += counted;
        ++seed;
    }
    std::printf("storm part %d: %d events in %d runs, %d ended by Esc after the storm\n", part,
                spent, runs, esc_checked);
    if (!std::getenv("ZULAN_STORM_SEED") && !::testing::Test::HasFailure()) {
        EXPECT_GE(spent, events_per_part) << "the runs ended too early to spend the events";
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, Storm, ::testing::Range(0, parts));

} // namespace
