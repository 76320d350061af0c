// SPDX-License-Identifier: GPL-3.0-or-later
// zulan's command line as a user meets it: --help and --version, a fault in the command line
// (named in one line, exit code 2, before the port question), --port answering the question
// for a launcher, and a start without a terminal to ask it on.
#include "tests/support/e2e.h"
#include "tests/support/run_zulan.h"

#include "version.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using test_support::RunOptions;
using test_support::run_zulan;

const std::string question = "Select the COM port? (1,2) - ";

TEST(CommandLine, HelpListsEveryOptionAndEndsWithoutTheQuestion) {
    RunOptions o;
    o.args = {"--help"};
    const auto r = run_zulan(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(question), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("usage: zulan [options]\n", 0), 0u) << r.out;
    for (const char* line : {"  --com1 PATH  ", "  --com2 PATH  ", "  --port 1|2  ", "  --simulate  ",
                             "  --sim-load OHMS  ", "  --sim-silent  ", "  --sim-log FILE  ",
                             "  --display MODE  ", "  --scale N  ", "  --no-mouse  ",
                             "  --script FILE  ", "  --help  ", "  --version  ", "  ZULAN_COM1  ",
                             "  SHELL  ", "\nExit codes:\n", "\n  2  "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    EXPECT_EQ(r.out.find("--sim-help"), std::string::npos) << "zulsim's own --help is not zulan's";
}

TEST(CommandLine, VersionIsTheNameAndTheProjectsVersion) {
    RunOptions o;
    o.args = {"--version"};
    const auto r = run_zulan(o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("zulan ") + ZULAN_VERSION + "\n" + ZULAN_LICENCE);
    EXPECT_NE(r.out.find("\nLicense GPL-3.0-or-later"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_match(ZULAN_VERSION, std::regex(R"(\d+\.\d+\.\d+)"))) << ZULAN_VERSION;
}

// Each fault: one line on stderr naming it, exit code 2, and neither the question nor a
// device touched (the simulated supply receives nothing).
TEST(CommandLine, AFaultIsNamedBeforeThePortQuestion) {
    test_support::SimSupply sim;
    const struct {
        std::vector<std::string> args;
        const char* named;
    } cases[] = {
        {{"--comm1", "X"}, "unknown option --comm1"},
        {{"--com1", ""}, "--com1 needs PATH"},
        {{"--com1"}, "--com1 needs PATH"},
        {{"--port", "3"}, "--port takes 1|2"},
        {{"--scale", "12"}, "--scale takes 1..8"},
        {{"--display=fullscreen"}, "--display takes window|headless"},
        {{"--simulate", "--sim-lod", "5"}, "unknown option --sim-lod"},
        {{"--simulate", "--sim-load", "abc"}, "--sim-load: bad value \"abc\""},
        {{"--simulate", "--sim-help"}, "unknown option --sim-help"},
        {{"--sim-load", "5"}, "--sim-load goes with --simulate"},
        {{"--display=headless"}, "--display=headless needs --script FILE"},
        {{"COM1"}, "unexpected argument \"COM1\""},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.args = c.args;
        o.args.insert(o.args.begin(), {"--com2", sim.path()});
        o.input = "2\n";
        o.timeout_s = 20;
        const auto r = run_zulan(o);
        const std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exit_code, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_TRUE(std::regex_match(r.err, std::regex("zulan: [^\n]+; try zulan --help\n"))) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    }
    EXPECT_TRUE(sim.wait_quiet(50));
    EXPECT_EQ(sim.received(), "");
}

// A launcher has no terminal: --port answers the question, and the program runs as if it
// had been typed.
TEST(CommandLine, PortAnswersTheQuestionWithoutATerminal) {
    for (const char* port : {"1", "2"}) {
        e2e::Session s;
        const auto r = s.run({.script = "key Esc\n",
                              .args = {"--port", port, "--com2", port[0] == '2' ? s.supply().path()
                                                                                 : "/nonexistent/COM2"},
                              .input = ""});
        EXPECT_EQ(r.exit_code(), 0) << "--port " << port << ": " << r.err();
        EXPECT_EQ(r.out().rfind(question + port + "\n/\r", 0), 0u) << r.out();
        EXPECT_EQ(r.texts({"GETD"}),
                  (std::vector<std::string>{"GMAX", "GETM0", "GETP", "GEEP", "SESS", "ENDS"}))
            << "--port " << port;
    }
}

// Without a terminal and without --port nobody can answer: one line on stderr says why and
// what to do, exit code 1, nothing sent.
TEST(CommandLine, NoTerminalAndNoPortEndsWithExitOne) {
    for (const char* input : {"", " \n"}) {
        e2e::Session s;
        const auto r = s.run({.script = "key Esc\n", .input = input, .timeout_s = 30});
        EXPECT_EQ(r.exit_code(), 1) << test_support::shown(input);
        EXPECT_EQ(r.out(), question + "\n");
        EXPECT_TRUE(std::regex_match(r.err(), std::regex("zulan: no terminal [^\n]*--port 1 or --port 2\n")))
            << r.err();
        EXPECT_TRUE(r.commands.empty());
    }
}

} // namespace
