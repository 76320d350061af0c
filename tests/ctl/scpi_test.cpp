// SPDX-License-Identifier: GPL-3.0-or-later
// The SCPI adapter in-process: lines against a bench supply of the test's own (an Instrument
// that keeps a set-point, limits and a reading, and notes each change it is asked for), and
// which lines the loop answers at hand from a snapshot and which go whole to the supply.
#include "ctl/serve/scpi.h"

#include "ctl/say.h"
#include "version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A supply that answers (or not): 30.0 V / 2.50 A, set to 5.0 V / 1.00 A, reading 5.0 V 0.50 A.
class Bench : public scpi::Instrument {
public:
    bool answers = true;
    int volt = 50, curr = 100;   // the set-point in steps of 0.1 V and 0.01 A
    std::vector<std::string> calls;

    bool reading(double, double& v, double& a, bool& cc) override {
        if (!answers)
            return false;
        v = volt / 10.0;
        a = 0.5;
        cc = false;
        return true;
    }
    bool set_point(double, double& v, double& a) override {
        if (!answers)
            return false;
        v = volt / 10.0;
        a = curr / 100.0;
        return true;
    }
    bool limits(int& v, int& a) override {
        v = 300;
        a = 250;
        return true;
    }
    bool running() override { return false; }
    scpi::Conditions conditions() override {
        scpi::Conditions c;
        c.operation = answers ? scpi::bit::constant_voltage : 0;
        c.questionable = answers ? 0 : scpi::bit::no_answer | scpi::bit::voltage | scpi::bit::current | scpi::bit::power;
        return c;
    }
    void readings_wanted() override {}
    core::Outcome set_level(int type, int code) override {
        calls.push_back((type == 1 ? "volt " : "curr ") + std::to_string(code));
        if (!answers)
            return core::FAILED;
        (type == 1 ? volt : curr) = code;
        return core::APPLIED;
    }
    core::Outcome recall(int m) override { return noted("recall " + std::to_string(m)); }
    core::Outcome save(int m) override { return noted("save " + std::to_string(m)); }
    core::Outcome local() override { return noted("local"); }
    core::Outcome remote() override { return noted("remote"); }
    core::Outcome stop_program() override { return noted("stop"); }

private:
    core::Outcome noted(const std::string& what) {
        calls.push_back(what);
        return answers ? core::APPLIED : core::FAILED;
    }
};

// Every entry of the error queue, as SYST:ERR? would give them one by one.
std::vector<std::string> errors_of(scpi::Client& c) {
    std::vector<std::string> out;
    for (const auto& e : c.errors)
        out.push_back(scpi::error_answer(e));
    return out;
}

struct Case {
    std::string line;
    std::string answer;                 // with its newline, "" for none
    std::vector<std::string> calls;     // the changes asked of the supply, in order
    std::vector<std::string> errors;    // the error queue afterwards
};

TEST(Scpi, LinesAgainstASupplyThatAnswers) {
    const std::vector<Case> cases = {
        {"VOLT 12.5", "", {"volt 125"}, {}},
        {"volt 12.5;:curr 0.5", "", {"volt 125", "curr 50"}, {}},
        {"SOUR:VOLT:LEV:IMM:AMPL 3", "", {"volt 30"}, {}},
        {"VOLT -0", "", {"volt 0"}, {}},
        {"VOLT 5 , 6", "", {}, {"-108,\"Parameter not allowed;VOLT takes one parameter: 5,6\""}},
        {"VOLT -1", "", {}, {"-222,\"Data out of range;voltage -1 is negative\""}},
        {"VOLT 30.1", "", {}, {"-222,\"Data out of range;voltage 30.1 is above the limit 30.0 V\""}},
        {"VOLT 2.5V", "", {"volt 25"}, {}},
        {"VOLT?", "5.0\n", {}, {}},
        {"CURR?", "1.00\n", {}, {}},
        {"MEAS:VOLT?;MEAS:CURR?", "5.0;0.50\n", {}, {}},
        {"*IDN?", "ZUL,PSU 30.0V 2.50A,0,zulctl " ZULAN_VERSION "\n", {}, {}},
        {"FOO", "", {}, {"-113,\"Undefined header;FOO\""}},
        {"*SAV 10", "", {}, {"-222,\"Data out of range;memory 10 is not 1-9\""}},
        {"*RCL -1", "", {}, {"-222,\"Data out of range;memory -1 is not 1-9\""}},
        {"*RCL 3;*SAV 4", "", {"recall 3", "save 4"}, {}},
        {"*ESE 32.4;*ESE?", "32\n", {}, {}},
        {"*SRE 255;*SRE?", "191\n", {}, {}},
        {"STAT:OPER:ENAB #H100;STAT:OPER:ENAB?", "256\n", {}, {}},
        {"STAT:OPER:COND?", "256\n", {}, {}},
        {"SYST:ERR?", "0,\"No error\"\n", {}, {}},
        {"FOO;SYST:ERR:COUN?", "1\n", {}, {"-113,\"Undefined header;FOO\""}},
        {"SYST:LOC;SYST:REM", "", {"local", "remote"}, {}},
    };
    for (const auto& c : cases) {
        Bench bench;
        scpi::Client client;
        const std::string answer = scpi::execute(client, c.line, bench);
        EXPECT_EQ(answer, c.answer) << c.line;
        EXPECT_EQ(bench.calls, c.calls) << c.line;
        EXPECT_EQ(errors_of(client), c.errors) << c.line;
    }
}

TEST(Scpi, ASupplyThatDoesNotAnswerIsNamedInEachError) {
    const std::vector<Case> cases = {
        {"VOLT 3", "", {"volt 30"}, {"-240,\"Hardware error;voltage 3.0 V not set: the supply does not answer\""}},
        {"MEAS:VOLT?", "9.91E+37\n", {}, {"-240,\"Hardware error;the reading is not known: the supply does not answer\""}},
        {"STAT:QUES:COND?", "523\n", {}, {}},
    };
    for (const auto& c : cases) {
        Bench bench;
        bench.answers = false;
        scpi::Client client;
        EXPECT_EQ(scpi::execute(client, c.line, bench), c.answer) << c.line;
        EXPECT_EQ(bench.calls, c.calls) << c.line;
        EXPECT_EQ(errors_of(client), c.errors) << c.line;
    }
}

// A line is taken whole or not at all: one byte outside printable ASCII refuses all of it.
TEST(Scpi, ALineWithAControlByteIsRefusedWhole) {
    Bench bench;
    scpi::Client client;
    EXPECT_EQ(scpi::execute(client, std::string("VOLT 3;CURR\x01 1"), bench), "");
    EXPECT_TRUE(bench.calls.empty());
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors[0].code, -101);
}

// The error queue keeps its first entries and its last becomes -350 once it overflows.
TEST(Scpi, TheErrorQueueOverflowsIntoMinus350) {
    Bench bench;
    scpi::Client client;
    for (size_t i = 0; i < scpi::max_errors + 3; ++i)
        scpi::execute(client, "FOO", bench);
    ASSERT_EQ(client.errors.size(), scpi::max_errors);
    EXPECT_EQ(client.errors.front().code, -113);
    EXPECT_EQ(client.errors.back().code, -350);
}

// Lines come out of the input as they end; a line too long stands as one marker, once.
TEST(Scpi, InputIsCutIntoLinesAndAnOverlongOneIsMarkedOnce) {
    scpi::Input in;
    std::deque<std::string> lines;
    scpi::take_bytes(in, "VOLT 1\r\nCU", 10, lines);
    scpi::take_bytes(in, "RR 2\n\n", 6, lines);
    const std::string big(scpi::max_line + 10, 'A');
    scpi::take_bytes(in, big.data(), big.size(), lines);
    scpi::take_bytes(in, big.data(), big.size(), lines);
    scpi::take_bytes(in, "\n*IDN?\n", 7, lines);
    EXPECT_EQ(lines, (std::deque<std::string>{"VOLT 1", "CURR 2", scpi::too_long_line, "*IDN?"}));
}

// What the loop holds answers a line when that is enough; anything else sends it whole.
TEST(Scpi, TheLoopAnswersFromItsSnapshotOnlyWhatItKnowsNow) {
    frontend::Snapshot fresh;
    fresh.link = frontend::Snapshot::answering;
    fresh.have_reading = fresh.fresh = true;
    fresh.reading_unix_s = unix_now();
    fresh.voltage_V = 5;
    fresh.current_A = 0.5;
    fresh.have_set_point = fresh.have_limits = true;
    fresh.set_voltage_V = 5;
    fresh.set_current_A = 1;
    fresh.set_point_unix_s = unix_now();
    fresh.limit_voltage_V = 30;
    fresh.limit_current_A = 2.5;
    frontend::Snapshot old = fresh;
    old.reading_unix_s = old.set_point_unix_s = unix_now() - 60;
    frontend::Snapshot silent = fresh;
    silent.link = frontend::Snapshot::silent;
    silent.fresh = false;
    silent.quiet_until_unix_s = unix_now() + 60;
    frontend::Snapshot back = fresh;   // a supply back after a loss: nothing known of it yet
    back.have_set_point = back.have_limits = false;
    struct Route {
        const frontend::Snapshot* snap;
        const char* what;
        std::string line;
        bool to_supply;
    };
    const std::vector<Route> routes = {
        {&fresh, "fresh", "MEAS:VOLT?", false},
        {&fresh, "fresh", "VOLT?;CURR?", false},
        {&fresh, "fresh", "*IDN?", false},
        {&fresh, "fresh", "SYST:ERR?;STAT:QUES?;*STB?", false},
        {&fresh, "fresh", "VOLT 5", true},
        {&fresh, "fresh", "MEAS:VOLT?;VOLT 5", true},
        {&fresh, "fresh", "SYST:LOC", true},
        {&old, "old", "MEAS:VOLT?", true},
        {&old, "old", "VOLT?", true},
        {&silent, "silent", "MEAS:VOLT?", false},
        {&back, "back", "*IDN?", true},
        {&back, "back", "VOLT?", true},
    };
    for (const auto& r : routes) {
        scpi::Client client;
        scpi::AtHand at(*r.snap);
        scpi::execute(client, r.line, at);
        EXPECT_EQ(at.needs_supply, r.to_supply) << r.what << ": " << r.line;
    }
}

} // namespace
