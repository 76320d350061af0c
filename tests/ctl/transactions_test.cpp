// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl serve as a transaction server: pipelined lines all carried out in order and every
// query answered, two clients' compound lines whole on the wire, remote control kept as one
// state, a supply back after a loss probed and read before anything is answered from it,
// the way out reaching a supply that hears but never echoes, a --max-clients the process
// cannot hold. The real server against zulsim; the wire from the simulated supply's log.
#include "tests/support/run_zulan.h"
#include "tests/support/serve_client.h"
#include "version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace {

using namespace test_support::serve;
using test_support::connect_to;
using test_support::free_port;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool send_text(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The commands the supply received that start with one of the words.
std::vector<std::string> only(const SimSupply& sim, const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const auto& c : sim.commands())
        for (const auto& w : words)
            if (c.text.rfind(w, 0) == 0) {
                out.push_back(c.text);
                break;
            }
    return out;
}

// One HTTP GET on loopback: the body, or "" when none came.
std::string http_get(int port, const std::string& path) {
    const int c = connect_to(port);
    if (c < 0)
        return "";
    send_text(c, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    std::string all;
    char b[4096];
    for (;;) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(test_support::limit(5.0) * 1000)) <= 0)
            break;
        const ssize_t n = recv(c, b, sizeof b, 0);
        if (n <= 0)
            break;
        all.append(b, static_cast<size_t>(n));
    }
    close(c);
    const size_t body = all.find("\r\n\r\n");
    return body == std::string::npos ? "" : all.substr(body + 4);
}

// A gauge's value in an exposition, or "" when it is left out.
std::string gauge(const std::string& text, const std::string& name) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex("\n" + name + "\\{[^}]*\\} ([0-9.e+-]+)\n")))
        return m[1];
    return "";
}

// 100 settings and then *OPC? in one send: every setting reaches the supply, in order, and
// *OPC? is answered after them; 1000 questions and 1000 readings in one send: every one
// answered, in order.
TEST(Transactions, PipelinedLinesAreAllCarriedOutInOrder) {
    SimSupply sim("--load 10");
    Server s(sim);
    ASSERT_TRUE(s.ready()) << s.err();
    const int c = connect_to(s.port);
    ASSERT_GE(c, 0);
    std::string lines;
    std::vector<std::string> want;
    for (int i = 0; i < 100; ++i) {
        char v[16], code[16];
        std::snprintf(v, sizeof v, "%d.%d", 1 + i / 10, i % 10);
        std::snprintf(code, sizeof code, "VOLT%03d", 10 + i);
        lines += std::string("VOLT ") + v + "\n";
        want.push_back(code);
    }
    ASSERT_TRUE(send_text(c, lines + "*OPC?\n"));
    EXPECT_EQ(read_line(c, test_support::limit(30.0)), "1") << "*OPC? was not answered";
    EXPECT_EQ(only(sim, {"VOLT"}), want) << "settings lost or out of order";
    EXPECT_EQ(ask(c, "SYST:ERR?"), "0,\"No error\"") << "a line was refused";

    std::string questions;
    for (int i = 0; i < 1000; ++i)
        questions += "*IDN?\n";
    for (int i = 0; i < 1000; ++i)
        questions += "MEAS:VOLT?\n";
    std::thread sender([&] { send_text(c, questions); });
    int idn = 0, volts = 0;
    bool in_order = true;
    std::string first_other;
    for (int i = 0; i < 2000; ++i) {
        const std::string a = read_line(c, test_support::limit(30.0));
        if (first_other.empty() && a.rfind("ZUL,", 0) != 0 && a != "10.0")
            first_other = std::to_string(i) + ": " + a;
        const bool is_idn = a.rfind("ZUL,", 0) == 0;
        idn += is_idn;
        volts += a == "10.0";   // 10.9 V set, 1.00 A through 10 ohms: C.C. at 10.0 V
        in_order = in_order && (i < 1000 ? is_idn : a == "10.0");
    }
    sender.join();
    EXPECT_EQ(idn, 1000) << first_other;
    EXPECT_EQ(volts, 1000) << first_other;
    EXPECT_TRUE(in_order);
    close(c);
    EXPECT_EQ(s.stop(), 0) << s.err();
}

// Two clients send a compound line at the same moment: each reaches the supply whole, with
// no command of the other between its commands.
TEST(Transactions, TwoClientsCompoundLinesStayWhole) {
    SimSupply sim("--load 10");
    Server s(sim);
    ASSERT_TRUE(s.ready()) << s.err();
    const int a = connect_to(s.port), b = connect_to(s.port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int trial = 0; trial < 20; ++trial) {
        sim.clear_log();
        std::atomic<bool> go{false};
        std::thread ta([&] {
            while (!go.load()) {
            }
            send_text(a, "CURR 0.10;VOLT 20\n*OPC?\n");
        });
        std::thread tb([&] {
            while (!go.load()) {
            }
            send_text(b, "VOLT 1;CURR 2.00\n*OPC?\n");
        });
        go.store(true);
        ta.join();
        tb.join();
        EXPECT_EQ(read_line(a, test_support::limit(10.0)), "1");
        EXPECT_EQ(read_line(b, test_support::limit(10.0)), "1");
        const auto w = only(sim, {"VOLT", "CURR"});
        ASSERT_EQ(w.size(), 4u) << "trial " << trial;
        const bool a_first = w[0] == "CURR010";
        const std::vector<std::string> whole =
            a_first ? std::vector<std::string>{"CURR010", "VOLT200", "VOLT010", "CURR200"}
                    : std::vector<std::string>{"VOLT010", "CURR200", "CURR010", "VOLT200"};
        EXPECT_EQ(w, whole) << "trial " << trial << ": the lines were interleaved";
    }
    close(a);
    close(b);
    EXPECT_EQ(s.stop(), 0) << s.err();
}

// After SYST:LOC the supply is its front panel's: a setting takes it under remote control
// again first (SESS before VOLT), as an instrument addressed again returns to remote.
TEST(Transactions, ASettingAfterSystLocTakesTheSupplyUnderRemoteControlFirst) {
    SimSupply sim("--load 10");
    Server s(sim);
    ASSERT_TRUE(s.ready()) << s.err();
    const int c = connect_to(s.port);
    ASSERT_GE(c, 0);
    sim.clear_log();
    EXPECT_EQ(ask(c, "SYST:LOC;*OPC?"), "1");
    EXPECT_EQ(ask(c, "MEAS:VOLT?"), "5.0") << "a question is no setting";
    EXPECT_EQ(ask(c, "VOLT 6;*OPC?"), "1");
    EXPECT_EQ(ask(c, "VOLT 7;*OPC?"), "1");
    EXPECT_EQ(only(sim, {"ENDS", "SESS", "VOLT"}), (std::vector<std::string>{"ENDS", "SESS", "VOLT060", "VOLT070"}));
    {
        auto lock = sim.sim().lock();
        EXPECT_TRUE(sim.sim().supply().remote());
    }
    close(c);
    EXPECT_EQ(s.stop(), 0) << s.err();
}

// --max-clients above what the process may open is refused at start, in one line.
TEST(Transactions, MaxClientsAboveTheDescriptorLimitIsAUsageError) {
    SimSupply sim;
    test_support::RunOptions o;
    o.args = {"-c", std::string("ulimit -n 64 && exec ") + ZULCTL_BIN + " --port " + sim.path() +
                        " serve --listen 127.0.0.1:" + std::to_string(free_port()) + " --max-clients 200"};
    o.timeout_s = 20;
    const auto r = test_support::run_program("/bin/sh", o);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("--max-clients 200"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ulimit -n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(sim.received(), "") << "the supply was probed for a server that cannot start";
}

struct Break {
    const char* name;
    std::function<void(zulsim::Simulator&)> apply;
    bool silent;   // the supply stays silent a while (else the device is gone a while)
};

// A supply back after a loss is a new one: the server probes it, reads its set-point and
// takes it under remote control before anything is answered from it; the metrics and *IDN?
// describe the supply that is there, and while it is away the set-point and the limits are
// not exported as current.
TEST(Transactions, ASupplyBackIsProbedAndReadBeforeAnythingIsAnsweredFromIt) {
    const Break breaks[] = {
        {"hung up and back at once", [](zulsim::Simulator& sim) { sim.hang_up(); sim.come_back(); }, false},
        {"hung up and back after seconds",
         [](zulsim::Simulator& sim) {
             sim.hang_up();
             pause_ms(2500);
             sim.come_back();
         },
         false},
        {"silent and answering again",
         [](zulsim::Simulator& sim) {
             sim.set_drop_echo(1.0);
             pause_ms(3000);
             sim.set_drop_echo(0);
         },
         true},
    };
    for (const Break& b : breaks) {
        SCOPED_TRACE(b.name);
        char dir[] = "/tmp/zulctl-returns-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string link = std::string(dir) + "/ttyUSB0";
        SimSupply sim("--link " + link + " --load 10");
        const int metrics = free_port();
        Server s(sim, {"--metrics", std::to_string(metrics), "--interval", "0.2"}, link);
        ASSERT_TRUE(s.ready()) << s.err();
        const int c = connect_to(s.port);
        ASSERT_GE(c, 0);
        EXPECT_EQ(ask(c, "VOLT 20.4;*OPC?"), "1");
        EXPECT_EQ(gauge(http_get(metrics, "/metrics"), "zulan_limit_voltage_volts"), "30");
        // The supply is power-cycled meanwhile: other limits, another set-point.
        sim.sim().answer("GMAX", "150200\r");
        {
            auto lock = sim.sim().lock();
            sim.sim().supply().command("VOLT120", 0);
        }
        sim.clear_log();
        std::thread outage([&] { b.apply(sim.sim()); });
        if (b.silent) {
            pause_ms(2000);
            const std::string during = http_get(metrics, "/metrics");
            EXPECT_EQ(gauge(during, "zulan_up"), "0") << during;
            EXPECT_EQ(gauge(during, "zulan_setpoint_voltage_volts"), "") << "a silent supply's set-point exported";
            EXPECT_EQ(gauge(during, "zulan_limit_voltage_volts"), "") << "a silent supply's limits exported";
        }
        outage.join();
        // Within moments of the return the server has probed the supply by itself.
        std::string after;
        const auto until = Clock::now();
        while (since(until) < test_support::limit(10.0) &&
               gauge(after = http_get(metrics, "/metrics"), "zulan_limit_voltage_volts") != "15")
            pause_ms(50);
        EXPECT_EQ(gauge(after, "zulan_limit_voltage_volts"), "15") << after;
        EXPECT_EQ(gauge(after, "zulan_setpoint_voltage_volts"), "12") << "the old supply's set-point exported";
        EXPECT_EQ(ask(c, "*IDN?"), "ZUL,PSU 15.0V 2.00A,0,zulctl " ZULAN_VERSION);
        EXPECT_EQ(ask(c, "VOLT?"), "12.0");
        const auto w = wire_commands(sim);
        size_t first = 0;
        while (first < w.size() && w[first] != "GMAX")
            ++first;
        while (first + 1 < w.size() && w[first + 1] == "GMAX")
            ++first;
        ASSERT_LT(first + 2, w.size());
        EXPECT_EQ(w[first + 1], "GEEP");
        EXPECT_EQ(w[first + 2], "SESS");
        for (size_t k = 0; k < first; ++k)
            EXPECT_TRUE(w[k].empty() || std::string("GETD").rfind(w[k], 0) == 0 || std::string("GMAX").rfind(w[k], 0) == 0)
                << "sent before the probe: " << w[k];
        close(c);
        EXPECT_EQ(s.stop(), 0) << s.err();
        rmdir(dir);
    }
}

// SIGTERM with a supply that hears but never echoes (a broken wire in one direction): the
// whole of ENDS reaches it within a second, and the server says it was not answered.
TEST(Transactions, SigtermReachesASupplyThatHearsButNeverEchoesWithTheWholeEnds) {
    SimSupply sim("--load 10");
    Server s(sim, {"--interval", "0.2"});
    ASSERT_TRUE(s.ready()) << s.err();
    const int c = connect_to(s.port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(ask(c, "MEAS:VOLT?"), "5.0");
    sim.sim().set_drop_echo(1.0);
    sim.sim().answer("GETD", "");
    const auto asked = Clock::now();
    while (since(asked) < test_support::limit(10.0) && ask(c, "MEAS:VOLT?") != "9.91E+37")
        pause_ms(50);
    close(c);
    sim.clear_log();
    const double signalled = sim.sim().clock();
    EXPECT_EQ(s.stop(SIGTERM), 1) << s.err();
    const auto cmds = sim.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().text, "ENDS") << "the last command is not the whole ENDS";
    EXPECT_LT(cmds.back().end - signalled, 1.0) << "ENDS was complete only after a second";
    EXPECT_NE(s.err().find("did not answer ENDS"), std::string::npos) << s.err();
}

} // namespace
