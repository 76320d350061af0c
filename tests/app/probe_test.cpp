// SPDX-License-Identifier: GPL-3.0-or-later
// The start-up as a user sees it in a terminal: the port question, the connection probe
// with its messages and exit codes, through the zulan binary against the simulated supply.
#include "tests/support/run_zulan.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace {

using test_support::RunOptions;
using test_support::RunResult;
using test_support::run_zulan;
using test_support::shown;
using test_support::SimSupply;

const std::string question = "Select the COM port? (1,2) - ";
const std::string wait_line = "Please wait for a few second while initialization is in progress.\n";
const std::string error_lines =
    "Connection Error!\n"
    "Please confirms that the power supply is turned on and the RS-232 cable is\n"
    "connected properly, from the power supply to the computer's COM1 or COM2 port.\n"
    "Then checks the configuration of COM port (COM1 : Address = 3F8 IRQ = 4, and\n"
    "COM2 : Address = 2F8 IRQ = 3). Executes ZULAN.EXE again.\n";

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// zulan on the given COM1 device, answering the port question with `answer`. After a
// successful probe the program goes on to its graphics start-up, which is not this test's
// business: it ends there by itself (an empty script), or is stopped with SIGTERM a few
// seconds later.
const std::vector<std::string> headless = {"--display=headless", "--script", "/dev/null"};

RunOptions on_com1(const std::string& path, const std::string& answer = "1\n") {
    RunOptions o;
    o.args = {"--com1", path, "--com2", "/nonexistent/COM2"};
    o.args.insert(o.args.end(), headless.begin(), headless.end());
    o.input = answer;
    o.signal_number = SIGTERM;
    o.signal_delay_s = 6 * 2.0 + 4;   // well after three failed probes would have ended
    o.timeout_s = 60;
    return o;
}

bool ended_after_probe(const RunResult& r) {
    return (r.exit_code == 0 || r.signal == SIGTERM) && !r.timed_out;
}

TEST(Probe, ASupplyThatAnswersAtOnce) {
    SimSupply sim;
    RunOptions o = on_com1(sim.path());
    o.signal_delay_s = 3;
    const RunResult r = run_zulan(o);
    EXPECT_TRUE(ended_after_probe(r)) << r.exit_code << " " << r.signal;
    EXPECT_EQ(shown(r.out.substr(0, question.size() + 2)), shown(question + "/\r"));
    EXPECT_EQ(count(r.out, "Please wait"), 0) << r.out;
    EXPECT_EQ(count(r.out, "Connection Error!"), 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(shown(sim.received().substr(0, 5)), "GMAX\\r");
    EXPECT_EQ(count(sim.received(), "GMAX\r"), 1);
}

TEST(Probe, ASupplyThatAnswersFromTheSecondProbe) {
    SimSupply sim("--answer-from 2");
    RunOptions o = on_com1(sim.path());
    o.signal_delay_s = 4;
    const RunResult r = run_zulan(o);
    EXPECT_TRUE(ended_after_probe(r));
    EXPECT_EQ(shown(r.out.substr(0, question.size() + 4 + wait_line.size())),
              shown(question + "/\r" + wait_line + "/\r"));
    EXPECT_EQ(count(r.out, "Please wait"), 1);
    EXPECT_EQ(count(r.out, "Connection Error!"), 0);
    EXPECT_EQ(count(sim.received(), "GMAX\r"), 2);
}

TEST(Probe, ASupplyThatNeverAnswers) {
    SimSupply sim("--silent");
    const RunResult r = run_zulan(on_com1(sim.path()));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(shown(r.out),
              shown(question + "/\r" + wait_line + "/\r" + wait_line + "/\r" + error_lines));
    EXPECT_EQ(r.err, "");
    // The first probe waits out its 5 echoes of 400 ms; nobody answered it, so the next two
    // give up after their first byte's, each ended with a CR so that no two commands'
    // pieces make one line.
    EXPECT_EQ(shown(sim.received()), "GMAX\\rG\\rG\\r");
    EXPECT_GE(r.seconds, (5 + 2) * 0.4 - 0.1);
}

TEST(Probe, AnyAnswerButOneOrTwoEndsAtOnceSendingNothing) {
    // (No answer at all, at the end of input without a terminal, is app_cmdline's.)
    for (const char* answer : {"0\n", "3\n", "x\n", "-1\n", "12\n"}) {
        SimSupply sim;
        RunOptions o = on_com1(sim.path(), answer);
        o.args.push_back("--com2");
        o.args.push_back(sim.path());
        const RunResult r = run_zulan(o);
        EXPECT_EQ(r.exit_code, 0) << "answer " << shown(answer);
        EXPECT_EQ(r.out, question) << "answer " << shown(answer);
        EXPECT_EQ(r.err, "") << "answer " << shown(answer);
        EXPECT_LT(r.seconds, 10.0) << "answer " << shown(answer);
        EXPECT_TRUE(sim.wait_quiet(50));
        EXPECT_EQ(sim.received(), "") << "answer " << shown(answer);
    }
}

TEST(Probe, AComPathThatDoesNotExist) {
    RunOptions o = on_com1("/nonexistent/ttyZUL", "2\n");
    o.args = {"--com2", "/nonexistent/ttyZUL"};
    o.args.insert(o.args.end(), headless.begin(), headless.end());
    const RunResult r = run_zulan(o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "zulan: /nonexistent/ttyZUL: No such file or directory\n");
    EXPECT_EQ(shown(r.out),
              shown(question + "/\r" + wait_line + "/\r" + wait_line + "/\r" + error_lines));
    // Nothing was opened, so the probes neither write nor wait for echoes.
    EXPECT_LT(r.seconds, 3 * 5 * 0.4);
}

TEST(Probe, TheEnvironmentNamesTheDevice) {
    SimSupply sim;
    RunOptions o = on_com1(sim.path());
    o.args = headless;
    o.env = {{"ZULAN_COM1", sim.path()}};
    o.signal_delay_s = 3;
    const RunResult r = run_zulan(o);
    EXPECT_TRUE(ended_after_probe(r));
    EXPECT_EQ(count(r.out, "Please wait"), 0) << r.out;
    EXPECT_EQ(count(sim.received(), "GMAX\r"), 1);
}

TEST(Probe, TheBuiltInSimulatedSupply) {
    char log_path[] = "/tmp/zulan-probe-XXXXXX";
    const int fd = mkstemp(log_path);
    ASSERT_GE(fd, 0);
    close(fd);
    RunOptions o;
    o.args = {"--simulate", "--sim-answer-from", "3", "--sim-log", log_path};
    o.args.insert(o.args.end(), headless.begin(), headless.end());
    o.input = "2\n";
    o.signal_number = SIGTERM;
    o.signal_delay_s = 5;
    o.timeout_s = 60;
    const RunResult r = run_zulan(o);
    EXPECT_TRUE(ended_after_probe(r));
    EXPECT_EQ(shown(r.out.substr(0, question.size() + 6 + 2 * wait_line.size())),
              shown(question + "/\r" + wait_line + "/\r" + wait_line + "/\r"));
    EXPECT_EQ(count(r.out, "Connection Error!"), 0);
    // The log's received bytes, in order.
    std::ifstream in(log_path);
    std::string received;
    for (std::string time, dir, hex, shown_byte; in >> time >> dir >> hex >> shown_byte;)
        if (dir == "recv")
            received.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    EXPECT_EQ(count(received, "GMAX\r"), 3) << shown(received.substr(0, 40));
    unlink(log_path);
}

TEST(Probe, CtrlCReleasesTheDeviceAndItsSettings) {
    SimSupply sim("--silent");
    {
        const int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfsetispeed(&t, B2400);
        cfsetospeed(&t, B2400);
        tcsetattr(fd, TCSANOW, &t);
        close(fd);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        RunOptions o = on_com1(sim.path());
        o.signal_on_output = "/\r";
        o.signal_number = sig;
        o.signal_delay_s = 0.5;
        const RunResult r = run_zulan(o);
        EXPECT_EQ(r.signal, sig) << r.exit_code;
        EXPECT_LT(r.seconds, 3 * 5 * 0.4) << "signal " << sig;
        EXPECT_EQ(count(r.out, "Connection Error!"), 0);
        const int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "signal " << sig << ": device still locked";
        termios t{};
        tcgetattr(fd, &t);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400)) << "signal " << sig;
        close(fd);
    }
}

} // namespace
