// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl serve as a hostile or careless client meets it: compound headers and the common
// commands, a newline flood, a client that never reads, idle sockets in every slot, a
// half-closed client, a supply that falls silent, a signal right after SESS. The server is
// the real binary against zulsim on a pseudo-terminal; what reached the supply is read from
// its log, the server's memory from /proc.
#include "tests/support/ports.h"
#include "tests/support/serve_client.h"
#include "tests/support/shown_on_failure.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_support::SimSupply;
using test_support::connect_to;
using test_support::free_port;
using namespace test_support::serve;

TEST(ZulctlServe, CompoundHeadersCommonCommandsUnitsAndDef) {
    SimSupply sim("--load 10");
    Server s(sim);
    ASSERT_TRUE(s.ready()) << s.err();
    const int c = connect_to(s.port);
    ASSERT_GE(c, 0);
    struct Case {
        const char* line;
        const char* answer;   // a regular expression
    };
    // In order: each line sees what the ones before it did. The supply: 10 ohms, 5.0 V and
    // 1.00 A set at the start, limits 30.0 V and 2.50 A.
    const std::vector<Case> cases = {
        {"MEAS:VOLT?;CURR?", "5\\.0;0\\.50"},             // CURR? below MEAS:, the reading
        {"MEAS:VOLT?;:CURR?", "5\\.0;1\\.00"},            // ':' back to the root: the set-point
        {"MEAS:VOLT?;*OPC?;CURR?", "5\\.0;1;0\\.50"},     // a common command keeps the path
        {"MEASURE:SCALAR:VOLTAGE?;POW?", "5\\.0;2\\.500"},
        {"SOUR:VOLT 6;CURR 0.8;:VOLT?;CURR?", "6\\.0;0\\.80"},
        {"MEAS:CURR?;OUTP:MODE?", "0\\.60;CV"},           // not below MEAS:, found from the root
        {"*IDN?", "ZUL,PSU 30\\.0V 2\\.50A,0,zulctl [0-9.]+"},
        {"SYST:VERS?", "1999\\.0"},
        {"VOLT 500mV;VOLT?", "0\\.5"},
        {"VOLT 12000mV;VOLT?", "12\\.0"},
        {"VOLT 0.0125 kV;VOLT?", "12\\.5"},
        {"CURR 500mA;CURR?", "0\\.50"},
        {"VOLT 12.349;VOLT?", "12\\.3"},                  // rounded once
        // Each error names what it was about after its text.
        {"VOLT 12A;SYST:ERR?", "-131,\"Invalid suffix;voltage 12A has a unit other than V, mV, kV\""},
        {"VOLT 12,5;SYST:ERR?", "-108,\"Parameter not allowed;VOLT takes one parameter: 12,5\""},
        {"VOLT 5 , 6;SYST:ERR?", "-108,\"Parameter not allowed;VOLT takes one parameter: 5,6\""},
        {"VOLT 30.05;SYST:ERR?", "-222,\"Data out of range;voltage 30.05 is above the limit 30.0 V\""},
        {"VOLT 1.2.3;SYST:ERR?", "-104,\"Data type error;voltage 1.2.3 is not a number .*\""},
        {"VOLT -1;SYST:ERR?", "-222,\"Data out of range;voltage -1 is negative\""},
        {"VOLT \"5\";SYST:ERR?", "-104,\"Data type error;voltage \"\"5\"\" is not a number .*\""},
        {"VOLT?", "12\\.3"},                              // none of those was applied
        {"VOLT DEF;VOLT?;CURR DEF;CURR?", "0\\.0;0\\.01"},
        {"VOLT? DEF;CURR? MAX;VOLT? MIN", "0\\.0;2\\.50;0\\.0"},
        {"*ESE 36;*ESE?;*SRE 32;*SRE?", "36;32"},
        {"*CLS;FOO;*ESR?;*ESR?", "32;0"},                      // a command error, read once
        {"BAR;*STB?", "100"},                              // queue, event summary, service
        {"*CLS;*STB?;SYST:ERR?", "0;0,\"No error\""},
        {"*WAI;*OPC;*ESR?", "1"},
        {"*TST?", "0"},
        {"*RCL 3;VOLT?;CURR?", "3\\.0;1\\.00"},
        {"VOLT 7;*RST;VOLT?;CURR?", "0\\.0;0\\.01"},
        {"*RST 1;SYST:ERR?", "-108,\"Parameter not allowed;\\*RST takes no parameter: 1\""},
        {"*RCL 0;SYST:ERR?", "-222,\"Data out of range;memory 0 is not 1-9\""},
        {"*SAV -1;*RCL 2.5;*RCL x;SYST:ERR:ALL?",
         "-222,\"Data out of range;memory -1 is not 1-9\",-222,\"Data out of range;memory 2\\.5 is not 1-9\","
         "-104,\"Data type error;\\*RCL takes a number: x\""},
        {"*IDN? 1;FOO:BAR 2;SYST:ERR?;SYST:ERR?",
         "-108,\"Parameter not allowed;\\*IDN\\? takes no parameter: 1\";-113,\"Undefined header;FOO:BAR\""},
        // -0 is 0 V (and, for a current, below its smallest step).
        {"VOLT 3;VOLT -0;VOLT?", "0\\.0"},
        {"VOLT 3;VOLT -0.0 mV;VOLT?", "0\\.0"},
        {"CURR -0;SYST:ERR?;CURR?", "-222,\"Data out of range;current -0 is below 0\\.01 A\";0\\.01"},
        // A ';' or a ',' inside a string belongs to it: one command, one error.
        {"FOO \"a;b,c\";SYST:ERR:COUN?;SYST:ERR?", "1;-113,\"Undefined header;FOO\""},
        {"FOO 'x;y''z;w';SYST:ERR:COUN?;SYST:ERR?", "1;-113,\"Undefined header;FOO\""},
        {"*OPC?;FOO \"a;b", "1"},
        {"SYST:ERR?", "-151,\"Invalid string data;a string not closed: FOO \"\"a;b\""},
        // *ESE and *SRE round a decimal value; *SRE keeps no bit 6 (the summary it makes).
        {"*ESE 35.5;*ESE?;*ESE 36.4;*ESE?;*ESE -0.4;*ESE?", "36;36;0"},
        {"*ESE 255.5;*ESE?;SYST:ERR?", "0;-222,\"Data out of range;\\*ESE 255\\.5 is not 0-255\""},
        {"*SRE 64;*SRE?;*SRE 255;*SRE?;*SRE 0", "0;191"},
        // The error queue counted, read whole, emptied.
        {"FOO;BAR;SYST:ERR:COUN?;SYST:ERR:ALL?;SYST:ERR:COUN?;SYST:ERR:ALL?",
         "2;-113,\"Undefined header;FOO\",-113,\"Undefined header;BAR\";0;0,\"No error\""},
        // The enable masks: rounded, non-decimal too, bit 15 ignored; STAT:PRES clears them.
        {"STAT:OPER:ENAB 1024;ENAB?;:STAT:QUES:ENAB #H20B;ENAB?;ENAB 65535;ENAB?;ENAB #B101.5", "1024;523;32767"},
        {"SYST:ERR?;STAT:QUES:ENAB #Q17;ENAB?;ENAB 2.5;ENAB?", "-104,\"Data type error;ENAB takes a number: #B101\\.5\";15;3"},
        {"STAT:OPER:ENAB 65536;SYST:ERR?;STAT:OPER:ENAB?", "-222,\"Data out of range;STAT:OPER:ENAB 65536 is not 0-65535\";1024"},
        {"STAT:PRES;STAT:OPER:ENAB?;:STAT:QUES:ENAB?", "0;0"},
        // The regulation as the status registers tell it (10 ohms): constant voltage, then
        // constant current, each rise latched in the operation event register, read once.
        {"*CLS;VOLT 2;CURR 1;MEAS:CURR?;STAT:OPER:COND?;STAT:OPER?;:STAT:QUES:COND?", "0\\.20;256;0;0"},
        {"CURR 0.1;MEAS:CURR?;STAT:OPER:COND?;STAT:OPER?;STAT:OPER?", "0\\.10;1024;1024;0"},
        // ... and in the status byte: an enabled operation event is bit 7, with *SRE 128
        // the summary bit 6 too. A change and its return within one line are both latched.
        {"STAT:OPER:ENAB 1024;*SRE 128;VOLT 0.6;MEAS:CURR?;*STB?;VOLT 3;MEAS:CURR?;*STB?", "0\\.06;0;0\\.10;192"},
        {"STAT:OPER:EVEN?;*STB?;STAT:OPER:ENAB 0;*SRE 0", "1280;0"},
    };
    for (const auto& k : cases) {
        const std::string got = ask(c, k.line);
        EXPECT_TRUE(std::regex_match(got, std::regex(k.answer))) << k.line << " -> " << got;
    }
    close(c);
    EXPECT_EQ(s.stop(), 0) << s.err();
    const auto w = wire_commands(sim);
    for (const char* x : {"VOLT060", "CURR080", "VOLT005", "VOLT120", "VOLT125", "CURR050", "VOLT123", "RUNM3"})
        EXPECT_EQ(count_of(w, x), 1) << x;
    EXPECT_EQ(count_of(w, "VOLT300") + count_of(w, "VOLT301"), 0) << "a refused level reached the supply";
    EXPECT_EQ(w.back(), "ENDS");
}

// A newline flood, a client that never reads, and idle sockets in every other slot: an
// honest client is still answered quickly and the server's memory stays small. The
// non-reader is a working client: it is never closed, its lines go on reaching the supply
// (none is thrown away), and the answers it cannot take are lost with -430, the query error
// of IEEE 488.2's deadlock. Idle sockets make room for newcomers.
TEST(ZulctlServe, NoClientCanHoldUpAnHonestOneOrTheServersMemory) {
    SimSupply sim("--load 10");
    Server s(sim, {"--max-clients", "8", "--idle-timeout", "1"});
    ASSERT_TRUE(s.ready()) << s.err();
    const long rss_start = s.rss_kb();
    // Idle sockets in six of the eight slots.
    std::vector<int> idle;
    for (int i = 0; i < 6; ++i)
        idle.push_back(connect_to(s.port));
    std::atomic<bool> done{false};
    // The flood: 16 MB of newlines as fast as the server takes them.
    std::thread flood([&] {
        const int f = connect_to(s.port);
        const std::string chunk(64 * 1024, '\n');
        size_t sent = 0;
        while (!done.load() && sent < 16u * 1024 * 1024) {
            pollfd p{f, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = send(f, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        close(f);
    });
    // The non-reader: queries with long answers and a setting, sent on and on, never a read.
    std::atomic<bool> closed_by_server{false};
    const int nr = connect_to(s.port);
    const int small = 4096;
    setsockopt(nr, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::thread non_reader([&] {
        std::string queries;
        for (int i = 0; i < 2000; ++i)
            queries += "*IDN?\n";
        queries += "VOLT 5\n";
        while (!done.load()) {
            pollfd p{nr, POLLOUT, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = send(nr, queries.data(), queries.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                closed_by_server.store(true);
                break;
            }
        }
    });
    // The honest client: every slot is taken, and an idle socket gives up its slot once it
    // has been idle for the idle time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const int h = connect_to(s.port);
    ASSERT_GE(h, 0);
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) {
        const auto t = Clock::now();
        EXPECT_EQ(ask(h, "MEAS:VOLT?", 5), "5.0") << i;
        times.push_back(since(t));
    }
    std::sort(times.begin(), times.end());
    const long rss_during = s.rss_kb();
    // The non-reader's settings go on reaching the supply.
    const int volt5_then = count_of(wire_commands(sim), "VOLT050");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int volt5_later = count_of(wire_commands(sim), "VOLT050");
    done.store(true);
    flood.join();
    non_reader.join();
    EXPECT_FALSE(closed_by_server.load()) << "a working client was closed";
    EXPECT_GT(volt5_then, 0) << "the non-reader's lines did not reach the supply";
    EXPECT_GT(volt5_later, volt5_then) << "the non-reader's lines stopped reaching the supply";
    std::printf("honest MEAS:VOLT?: median %.1f ms, worst %.1f ms; RSS %ld kB at the start, %ld kB under load\n",
                times[times.size() / 2] * 1000, times.back() * 1000, rss_start, rss_during);
    // Generous bounds for a loaded machine: the benchmark has the real figures.
    EXPECT_LT(times[times.size() / 2], 0.5);
    EXPECT_LT(rss_during - rss_start, 32 * 1024) << "the server's memory grew with the flood";
    // The non-reader reads at last: its answers (those of its lines still carried out too),
    // then the query error of the lost ones first in its queue.
    const std::string question = "SYST:ERR?\n";
    ASSERT_EQ(send(nr, question.data(), question.size(), MSG_NOSIGNAL), static_cast<ssize_t>(question.size()));
    std::string error;
    for (std::string l; error.empty() && (l = read_line(nr, test_support::limit(10.0))) != "(closed)" && l != "(none)";)
        if (l.rfind("ZUL,", 0) != 0)
            error = l;
    EXPECT_EQ(error, "-430,\"Query DEADLOCKED\"");
    // ... and the query error bit of the standard event register (bit 2) with it.
    const std::string esr = "*ESR?\n";
    ASSERT_EQ(send(nr, esr.data(), esr.size(), MSG_NOSIGNAL), static_cast<ssize_t>(esr.size()));
    std::string esr_answer;
    for (std::string l; esr_answer.empty() && (l = read_line(nr, test_support::limit(10.0))) != "(closed)" && l != "(none)";)
        if (l.rfind("ZUL,", 0) != 0 && l.rfind("-", 0) != 0)
            esr_answer = l;
    EXPECT_TRUE(!esr_answer.empty() && (std::atoi(esr_answer.c_str()) & 4)) << "*ESR? " << esr_answer;
    // Idle sockets make room for new clients once they are idle for the idle time.
    std::vector<int> more;
    for (int i = 0; i < 3; ++i) {
        const int m = connect_to(s.port);
        more.push_back(m);
        EXPECT_EQ(ask(m, "*OPC?", 5), "1") << "new client " << i << " was not taken";
    }
    for (int fd : idle)
        close(fd);
    for (int fd : more)
        close(fd);
    close(nr);
    close(h);
    EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
    const auto w = wire_commands(sim);
    EXPECT_EQ(w.back(), "ENDS");
}

// With every slot taken, a newcomer gets a slot only from a client that has sent nothing and
// has nothing under way or unread for longer than the idle time (the one idle longest);
// while every client works, the newcomer is told in one line and closed.
TEST(ZulctlServe, OnlyAnIdleClientMakesRoomForANewcomer) {
    SimSupply sim("--load 10");
    Server s(sim, {"--max-clients", "4", "--idle-timeout", "1"});
    ASSERT_TRUE(s.ready()) << s.err();
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect_to(s.port));
        EXPECT_EQ(ask(held.back(), "*OPC?", 5), "1");
    }
    // Everyone worked a moment ago: the newcomer is refused, nobody is closed.
    const int refused = connect_to(s.port);
    ASSERT_GE(refused, 0);
    const std::string said = read_line(refused, test_support::limit(5.0));
    EXPECT_NE(said.find("every client slot is in use"), std::string::npos) << said;
    EXPECT_EQ(read_line(refused, test_support::limit(5.0)), "(closed)");
    close(refused);
    for (int fd : held)
        EXPECT_EQ(ask(fd, "*OPC?", 5), "1") << "a working client was closed";
    // Two stay busy; the other two rest past the idle time and give up their slots, the one
    // idle longest first.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(ask(held[2], "*OPC?", 5), "1");
    EXPECT_EQ(ask(held[3], "*OPC?", 5), "1");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(ask(held[2], "*OPC?", 5), "1");
    EXPECT_EQ(ask(held[3], "*OPC?", 5), "1");
    for (int i = 0; i < 2; ++i) {
        const int n = connect_to(s.port);
        ASSERT_GE(n, 0);
        EXPECT_EQ(ask(n, "*OPC?", 5), "1") << "new client " << i << " was not taken";
        held.push_back(n);
    }
    EXPECT_EQ(read_line(held[0], test_support::limit(5.0)), "(closed)");
    EXPECT_EQ(read_line(held[1], test_support::limit(5.0)), "(closed)");
    EXPECT_EQ(ask(held[2], "*OPC?"), "1");
    EXPECT_EQ(ask(held[3], "*OPC?"), "1");
    for (int fd : held)
        close(fd);
    EXPECT_EQ(s.stop(), 0) << s.err();
}

TEST(ZulctlServe, AHalfClosedClientGetsEveryAnswer) {
    SimSupply sim("--load 10");
    Server s(sim);
    ASSERT_TRUE(s.ready()) << s.err();
    const int c = connect_to(s.port);
    const std::string lines = "MEAS:VOLT?\nVOLT 6\nMEAS:VOLT?\n*IDN?\nSYST:ERR?\n";
    ASSERT_EQ(write(c, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    shutdown(c, SHUT_WR);
    std::vector<std::string> got;
    for (std::string l; (l = read_line(c, test_support::limit(10.0))) != "(closed)" && l != "(none)";)
        got.push_back(l);
    close(c);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "5.0");
    EXPECT_EQ(got[1], "6.0");
    EXPECT_EQ(got[3], "0,\"No error\"");
    EXPECT_EQ(s.stop(), 0);
}

// While one client's exchange is under way (a GEEP whose reply comes late), another
// client's question that needs nothing of the supply is answered at once; its line that
// needs the supply waits for the exchange, and its lines keep their order.
TEST(ZulctlServe, AQuestionAtHandIsAnsweredDuringAnotherClientsExchange) {
    SimSupply sim("--load 10");
    Server s(sim);
    ASSERT_TRUE(s.ready()) << s.err();
    const int a = connect_to(s.port), b = connect_to(s.port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    zulsim::Simulator::Hostile slow;
    slow.late_ms["GEEP"] = 150;
    sim.sim().hostile(slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));   // the set-point is old: VOLT? asks GEEP
    ASSERT_EQ(write(a, "VOLT?\n", 6), 6);
    ASSERT_TRUE(sim.wait_received("GEEP\r"));
    const std::string lines = "*IDN?;SYST:ERR?\nVOLT 7\nVOLT?\n";
    ASSERT_EQ(write(b, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    const std::string first = read_line(b, test_support::limit(5.0));
    EXPECT_EQ(first.rfind("ZUL,PSU 30.0V 2.50A,0,zulctl ", 0), 0u) << first;
    EXPECT_NE(first.find(";0,\"No error\""), std::string::npos) << first;
    pollfd p{a, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the other client's answer came before: nothing was answered during its exchange";
    EXPECT_EQ(read_line(a, test_support::limit(5.0)), "5.0");
    EXPECT_EQ(read_line(b, test_support::limit(5.0)), "7.0");
    close(a);
    close(b);
    EXPECT_EQ(s.stop(), 0) << s.err();
    const auto w = wire_commands(sim);
    const auto geep = std::find(w.begin(), w.end(), "GEEP");
    const auto volt = std::find(w.begin(), w.end(), "VOLT070");
    ASSERT_NE(geep, w.end());
    ASSERT_NE(volt, w.end());
    EXPECT_LT(geep, volt) << "VOLT 7 went to the supply during the other client's exchange";
}

// The supply stops echoing and answering mid-session: a query answers -240 and SCPI's
// not-a-number after one failed exchange, later ones at once, a setting leaves -240.
TEST(ZulctlServe, ASilentSupplyIsAnsweredAtOnceFromWhatIsKnown) {
    SimSupply sim("--load 10");
    Server s(sim);
    ASSERT_TRUE(s.ready()) << s.err();
    const int c = connect_to(s.port);
    EXPECT_EQ(ask(c, "MEAS:VOLT?"), "5.0");
    // A client that asks nothing while the supply is silent.
    const int quiet = connect_to(s.port);
    EXPECT_EQ(ask(quiet, "STAT:QUES:COND?;STAT:QUES?"), "0;0");
    // Nothing questionable while it answers; constant voltage, latched when the client came
    // (as at power-on); the no-answer bit enabled into the status byte.
    EXPECT_EQ(ask(c, "STAT:QUES:ENAB 512;STAT:QUES:COND?;STAT:QUES?;STAT:OPER:COND?;STAT:OPER?;STAT:OPER?;*STB?"),
              "0;0;256;256;0;0");
    sim.sim().set_drop_echo(1.0);
    for (const char* cmd : {"GETD", "GEEP", "GETM0", "GETP"})
        sim.sim().answer(cmd, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the last reading is old
    auto t = Clock::now();
    EXPECT_EQ(ask(c, "MEAS:VOLT?"), "9.91E+37");
    const double first = since(t);
    t = Clock::now();
    const std::string no_reading = "-240,\"Hardware error;the reading is not known: the supply does not answer\"";
    EXPECT_EQ(ask(c, "MEAS:CURR?;SYST:ERR?;SYST:ERR?"), "9.91E+37;" + no_reading + ";" + no_reading);
    EXPECT_EQ(ask(c, "VOLT?"), "5.0");   // the set-point it knows
    const double later = since(t);
    ask(c, "VOLT 3");
    EXPECT_EQ(ask(c, "SYST:ERR?"), "-240,\"Hardware error;voltage 3.0 V not set: the supply does not answer\"");
    // Questionable: voltage, current, power (no reading) and the supply's silence (bit 9),
    // latched once; the enabled event is bit 3 of the status byte until it is read. No
    // regulation is known.
    EXPECT_EQ(ask(c, "*STB?;STAT:QUES:COND?;STAT:QUES?;STAT:QUES?;*STB?;STAT:OPER:COND?"), "8;523;523;0;0;0");
    std::printf("silent supply: first answer %.2f s, the next three %.3f s\n", first, later);
    EXPECT_LT(first, test_support::limit(3.0));
    EXPECT_LT(later, test_support::limit(0.5));
    // Back: the next exchange due finds it answering. VOLT 3 came while the supply was known
    // silent and was not tried.
    sim.sim().set_drop_echo(0);
    sim.sim().forget_answers();
    std::string v;
    const auto back = Clock::now();
    while ((v = ask(c, "MEAS:VOLT?")) == "9.91E+37" && since(back) < test_support::limit(8.0))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(v, "5.0");
    // Back: nothing questionable, and the regulation's return latched.
    EXPECT_EQ(ask(c, "STAT:QUES:COND?;STAT:QUES?;STAT:OPER:COND?;STAT:OPER?"), "0;0;256;256");
    // The silence latched for the client that asked nothing meanwhile, though it is over.
    EXPECT_EQ(ask(quiet, "STAT:QUES:COND?;STAT:QUES?"), "0;523");
    close(quiet);
    EXPECT_EQ(count_of(wire_commands(sim), "VOLT030"), 0);
    close(c);
    EXPECT_EQ(s.stop(), 0);
}

// A signal at any point after SESS ends the server with ENDS.
TEST(ZulctlServe, ASignalRightAfterSessEndsWithEnds) {
    for (int sig : {SIGINT, SIGTERM}) {
        SimSupply sim;
        Server s(sim);
        ASSERT_TRUE(sim.wait_received("SESS\r")) << s.err();
        EXPECT_EQ(s.stop(sig), 0) << s.err();
        const auto w = wire_commands(sim);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back(), "ENDS") << sig;
    }
}

// With the metrics served during the core's exchanges, a command's wait still ends at its
// complete reply: a set and a reading take about as long as without them (the medians
// within one run; the whole fixed waits would make it a third longer).
TEST(ZulctlServe, TheFrontEndsServedDuringAnExchangeDoNotLengthenIt) {
    // Both servers run at once and are asked in turn (the order swapped every round), so a
    // change of the machine's load between the two sides does not count as their difference.
    SimSupply sim_plain("--load 10"), sim_metrics("--load 10");
    Server plain(sim_plain, {});
    ASSERT_TRUE(plain.ready()) << plain.err();
    Server metrics(sim_metrics, {"--metrics", "127.0.0.1:0", "--interval", "60"});
    ASSERT_TRUE(metrics.ready()) << metrics.err();
    const int c[2] = {connect_to(plain.port), connect_to(metrics.port)};
    std::vector<double> took[2];
    for (int i = 0; i < 15; ++i)
        for (int k = 0; k < 2; ++k) {
            const int with_metrics = (i + k) % 2;
            const auto start = Clock::now();
            EXPECT_EQ(ask(c[with_metrics], std::string("VOLT ") + (i % 2 ? "6" : "7") + ";:MEAS:VOLT?"),
                      i % 2 ? "6.0" : "7.0");
            took[with_metrics].push_back(since(start) * 1000);
        }
    double median_ms[2] = {};
    for (int k = 0; k < 2; ++k) {
        close(c[k]);
        std::sort(took[k].begin(), took[k].end());
        median_ms[k] = took[k][took[k].size() / 2];
    }
    EXPECT_EQ(plain.stop(), 0) << plain.err();
    EXPECT_EQ(metrics.stop(), 0) << metrics.err();
    std::printf("median without the metrics %.1f ms, with them %.1f ms\n", median_ms[0], median_ms[1]);
    EXPECT_LT(median_ms[1], median_ms[0] * 1.2) << "without " << median_ms[0] << " ms, with " << median_ms[1] << " ms";
}

} // namespace
