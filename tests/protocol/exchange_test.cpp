// SPDX-License-Identifier: GPL-3.0-or-later
// The command set against the simulated supply over a real pseudo-terminal: the bytes on the
// wire as the supply logged them, the parsing of full, short, missing, late and over-long
// replies, and the framing of every drain against hostile supplies (changed, doubled and
// late echoes and replies, a silent supply, one that comes back with other limits).
#include "protocol/COMPORT.h"
#include "platform/tty.h"
#include "serial/SERIAL.h"
#include "tests/support/ser_com.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <unistd.h>

Supply PSU;   // the supply of this program: Ser_Com and the design's names are its

namespace {

using test_support::shown;
using test_support::SimSupply;

// Every record filled with a pattern no reply carries, so "unchanged" is visible.
void mark_records() {
    std::strcpy(NormData.volt, "987");
    std::strcpy(NormData.curr, "876");
    NormData.mode = 7;
    for (int i = 0; i < 9; ++i) {
        std::strcpy(PreSetData.volt[i], "777");
        std::strcpy(PreSetData.curr[i], "666");
    }
    std::strcpy(PreSetData.loc, "123456789");
    for (int i = 0; i < 10; ++i) {
        std::strcpy(ProgData.volt[i], "555");
        std::strcpy(ProgData.curr[i], "444");
        std::strcpy(ProgData.min[i], "33");
        std::strcpy(ProgData.sec[i], "22");
    }
    std::strcpy(SVOLT, "111");
    std::strcpy(SCURR, "222");
    std::strcpy(VOLTMAX, "999");
    std::strcpy(CURRMAX, "999");
    VMAX = CMAX = 99;
}

class Exchange : public ::testing::Test {
protected:
    void start(const std::string& sim_args = "") {
        mark_records();
        sim = std::make_unique<SimSupply>(sim_args);
        ASSERT_EQ(test_support::open_ser_com(sim->path()), 0);
    }
    void TearDown() override {
        Ser_Com.teardown();
        sim.reset();
    }
    bool ring_empty() const { return !Ser_Com.wait_input(0); }
    std::unique_ptr<SimSupply> sim;
};

bool tty_lost_for_test() { return Ser_Com.line.is_lost() || !Ser_Com.line.is_open(); }

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(Exchange, CommandsSendTheirExactBytesAndDrainTheEcho) {
    start();
    struct Case {
        const char* name;
        std::function<void()> prepare, call;
        std::string bytes;
    };
    const Case cases[] = {
        {"SESS", [] {}, [] { SESS(); }, "SESS\r"},
        {"ENDS", [] {}, [] { ENDS(); }, "ENDS\r"},
        {"STOP", [] {}, [] { STOP(); }, "STOP\r"},
        {"VOLT 123", [] { std::strcpy(NormData.volt, "123"); }, [] { VOLT(); }, "VOLT123\r"},
        {"CURR 045", [] { std::strcpy(NormData.curr, "045"); }, [] { CURR(); }, "CURR045\r"},
        {"VOLT empty", [] { NormData.volt[0] = 0; }, [] { VOLT(); },
         std::string("VOLT\0\0\0\r", 8)},
        {"PROM(0)",
         [] {
             std::strcpy(PreSetData.volt[0], "050");
             std::strcpy(PreSetData.curr[0], "100");
         },
         [] { PROM(0); }, "PROM1050100\r"},
        // A preset that is not two codes within the limits stays home: no NULs, no 99.9 V.
        {"PROM(4) empty voltage",
         [] {
             PreSetData.volt[4][0] = 0;
             std::strcpy(PreSetData.curr[4], "100");
         },
         [] { PROM(4); }, ""},
        {"PROP(9)",
         [] {
             std::strcpy(ProgData.volt[9], "120");
             std::strcpy(ProgData.curr[9], "250");
             std::strcpy(ProgData.min[9], "01");
             std::strcpy(ProgData.sec[9], "30");
         },
         [] { PROP(9); }, "PROP91202500130\r"},
        {"RUNM(8)", [] {}, [] { RUNM(8); }, "RUNM9\r"},
        {"RUNP('3')", [] {}, [] { RUNP('3'); }, "RUNP3\r"},
        {"RUNP('0')", [] {}, [] { RUNP('0'); }, "RUNP0\r"},
        {"GETD", [] {}, [] { GETD(); }, "GETD\r"},
        {"GEEP", [] {}, [] { GEEP(); }, "GEEP\r"},
        {"GETM0", [] {}, [] { GETM0(); }, "GETM0\r"},
        {"GETP", [] {}, [] { GETP(); }, "GETP\r"},
        {"PROM(9) out of range", [] {}, [] { PROM(9); }, ""},
        {"PROP(10) out of range", [] {}, [] { PROP(10); }, ""},
        // A step that is not ten digits within the limits (999 = 99.9 V, 9.99 A) stays home.
        {"PROP(2) beyond the limits",
         [] {
             VMAX = 30;
             std::strcpy(VOLTMAX, "300");
             std::strcpy(CURRMAX, "250");
             std::strcpy(ProgData.volt[2], "999");
         },
         [] { PROP(2); }, ""},
        {"PROP(3) letters", [] { std::strcpy(ProgData.curr[3], "ab"); }, [] { PROP(3); }, ""},
        {"PROP(4) seconds 60", [] { std::strcpy(ProgData.sec[4], "60"); }, [] { PROP(4); }, ""},
        {"PROP(5) one minutes digit", [] { std::strcpy(ProgData.min[5], "1"); }, [] { PROP(5); }, ""},
        {"PROM(5) beyond the limits", [] { std::strcpy(PreSetData.volt[5], "301"); }, [] { PROM(5); }, ""},
        {"PROM(6) at the limits",
         [] {
             std::strcpy(PreSetData.volt[6], "300");
             std::strcpy(PreSetData.curr[6], "250");
         },
         [] { PROM(6); }, "PROM7300250\r"},
        {"VOLT beyond the limit", [] { std::strcpy(NormData.volt, "301"); }, [] { VOLT(); }, ""},
        {"CURR beyond the limit", [] { std::strcpy(NormData.curr, "251"); }, [] { CURR(); }, ""},
        {"PROP(6) at the limits",
         [] {
             std::strcpy(ProgData.volt[6], "300");
             std::strcpy(ProgData.curr[6], "250");
             std::strcpy(ProgData.min[6], "99");
             std::strcpy(ProgData.sec[6], "59");
         },
         [] { PROP(6); }, "PROP63002509959\r"},
    };
    for (const auto& c : cases) {
        sim->clear_log();
        c.prepare();
        c.call();
        ASSERT_TRUE(sim->wait_quiet());
        EXPECT_EQ(shown(sim->received()), shown(c.bytes)) << c.name;
        EXPECT_TRUE(ring_empty()) << c.name << ": the echo was not drained";
    }
    testing::internal::CaptureStdout();
    sim->clear_log();
    GMAX();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "/\r");
    EXPECT_EQ(shown(sim->received()), "GMAX\\r");
}

TEST_F(Exchange, QueriesFillTheRecordsFromTheSupplysState) {
    start("--load 10 --vmax 300 --cmax 250");
    {
        auto l = sim->sim().lock();
        auto& s = sim->sim().supply();
        s.memory[0] = {50, 100};
        s.memory[8] = {123, 45};
        s.program[0] = {120, 250, 1, 30};
        s.program[9] = {5, 1, 99, 59};
    }
    std::strcpy(NormData.volt, "120");
    VOLT();   // 12.0 V on 10 ohms with the default 1.00 A limit: C.C. at 1.00 A, 10.0 V
    GETD();
    EXPECT_STREQ(NormData.volt, "100");
    EXPECT_STREQ(NormData.curr, "100");
    EXPECT_EQ(NormData.mode, 1);
    GEEP();
    EXPECT_STREQ(SVOLT, "120");
    EXPECT_STREQ(SCURR, "100");
    GETM0();
    EXPECT_STREQ(PreSetData.volt[0], "050");
    EXPECT_STREQ(PreSetData.curr[0], "100");
    EXPECT_STREQ(PreSetData.volt[8], "123");
    EXPECT_STREQ(PreSetData.curr[8], "045");
    GETP();
    EXPECT_STREQ(ProgData.volt[0], "120");
    EXPECT_STREQ(ProgData.curr[0], "250");
    EXPECT_STREQ(ProgData.min[0], "01");
    EXPECT_STREQ(ProgData.sec[0], "30");
    EXPECT_STREQ(ProgData.volt[9], "005");
    EXPECT_STREQ(ProgData.min[9], "99");
    EXPECT_STREQ(ProgData.sec[9], "59");
    testing::internal::CaptureStdout();
    EXPECT_EQ(GMAX(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(VOLTMAX, "300");
    EXPECT_STREQ(CURRMAX, "250");
    EXPECT_FLOAT_EQ(VMAX, 30.0f);
    EXPECT_FLOAT_EQ(CMAX, 2.5f);
    EXPECT_TRUE(ring_empty());
}

struct ReplyCase {
    std::string reply;   // the supply's answer after the echo; "" = none
    const char* volt;
    const char* curr;
    int mode;
};

TEST_F(Exchange, GetdUsesOnlyAFullStatusLine) {
    start();
    const ReplyCase cases[] = {
        {"1231500\r", "123", "150", 0},
        {"1231501\r", "123", "150", 1},
        {"1231502\r", "123", "150", 2},
        {"1231503\r", "123", "150", 3},
        {"1231504\r", "987", "876", 7},     // no such mode
        {"1231509\r", "987", "876", 7},
        // A meter may read up to 10 % over the limits (30.0 V, 2.50 A); more is noise.
        {"3302750\r", "330", "275", 0},
        {"3311500\r", "987", "876", 7},
        {"5501500\r", "987", "876", 7},
        {"1232760\r", "987", "876", 7},
        {"1231500\r1231500\r", "987", "876", 7},   // a doubled reply is no reply
        // Only a line of exactly the reply's length and form is used: anything else was
        // damaged on the way, and what it would give is a wrong value.
        {"123150x\r", "987", "876", 7},
        {"1231501XYZ\r", "987", "876", 7},
        {"91200500\r", "987", "876", 7},      // one stray digit in front of 1200500
        {"12005000\r", "987", "876", 7},      // one behind
        {std::string("120\0" "500\r", 8), "987", "876", 7},
        {"123\r", "987", "876", 7},          // short lines change nothing
        {"123150\r", "987", "876", 7},
        {"", "987", "876", 7},               // no reply
        {"1231500", "987", "876", 7},        // its CR never comes
        {"\r1231500\r", "987", "876", 7},    // line 1 is empty; line 2 is not used
        {"05\xA5" "0500\r", "987", "876", 7},   // a field damaged on the line
        {"050[500\r", "987", "876", 7},
        {" 501000\r", "987", "876", 7},
    };
    for (const auto& c : cases) {
        mark_records();
        std::strcpy(VOLTMAX, "300");
        std::strcpy(CURRMAX, "250");
        sim->sim().answer("GETD", c.reply);
        int16_t result = -1;
        const double t = seconds_of([&] { result = GETD(); });
        EXPECT_EQ(result == EXCHANGE_OK, std::strcmp(c.volt, "987") != 0) << "reply " << shown(c.reply);
        EXPECT_STREQ(NormData.volt, c.volt) << "reply " << shown(c.reply);
        EXPECT_STREQ(NormData.curr, c.curr) << "reply " << shown(c.reply);
        EXPECT_EQ(NormData.mode, c.mode) << "reply " << shown(c.reply);
        EXPECT_EQ(NormData.volt[3], 0);
        EXPECT_LT(t, 2.0) << "reply " << shown(c.reply);
        EXPECT_TRUE(ring_empty()) << "reply " << shown(c.reply);
    }
    // After all that, a plain reply is read as usual: nothing was left over.
    sim->sim().forget_answers();
    GETD();
    EXPECT_STREQ(NormData.volt, "050");
    EXPECT_STREQ(NormData.curr, "050");
    EXPECT_EQ(NormData.mode, 0);
}

TEST_F(Exchange, GmaxReportsWhetherTheLimitsAreUsable) {
    start();
    const struct {
        const char* reply;
        int result;
        const char* vmax_code;
        const char* cmax_code;
        float vmax, cmax;
    } cases[] = {
        {"300250\r", 0, "300", "250", 30.0f, 2.5f},
        {"3002501\r", 1, "000", "000", 0.0f, 0.0f},
        {"9300250\r", 1, "000", "000", 0.0f, 0.0f},   // a stray digit: no 93.0 V limit
        {"001001\r", 0, "001", "001", 0.1f, 0.01f},
        {"000000\r", 1, "000", "000", 0.0f, 0.0f},
        {"300000\r", 1, "300", "000", 30.0f, 0.0f},
        {"000250\r", 1, "000", "250", 0.0f, 2.5f},
        {"30025\r", 1, "000", "000", 0.0f, 0.0f},
        {"", 1, "000", "000", 0.0f, 0.0f},
        {"300250", 1, "000", "000", 0.0f, 0.0f},
        {"300250999\r", 1, "000", "000", 0.0f, 0.0f},
        {"3000250\r300250\r", 1, "000", "000", 0.0f, 0.0f},   // line 2 is not the reply
        // Limits that are not digit codes are no limits.
        {"30025X\r", 1, "000", "000", 0.0f, 0.0f},
        {"9e9250\r", 1, "000", "000", 0.0f, 0.0f},
        {"inf250\r", 1, "000", "000", 0.0f, 0.0f},
        {" 30250\r", 1, "000", "000", 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        mark_records();
        sim->sim().answer("GMAX", c.reply);
        testing::internal::CaptureStdout();
        const int r = GMAX();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "/\r");
        EXPECT_EQ(r, c.result) << "reply " << shown(c.reply);
        EXPECT_STREQ(VOLTMAX, c.vmax_code) << "reply " << shown(c.reply);
        EXPECT_STREQ(CURRMAX, c.cmax_code) << "reply " << shown(c.reply);
        EXPECT_FLOAT_EQ(VMAX, c.vmax) << "reply " << shown(c.reply);
        EXPECT_FLOAT_EQ(CMAX, c.cmax) << "reply " << shown(c.reply);
    }
}

TEST_F(Exchange, GeepTakesTheDigitsAfterEachLead) {
    start();
    const struct {
        const char* reply;
        const char* svolt;
        const char* scurr;
    } cases[] = {
        {"V123\rC045\r", "123", "045"},
        {"V300\rC250\r", "300", "250"},
        // Only both lines in their order, each whole and within the limits, are taken.
        {"x123\ry045\r", "111", "222"},
        {"C045\rV123\r", "111", "222"},     // swapped: the set-points would swap too
        {"V1234567\rC045\r", "111", "222"},
        {"V1234\rC45\r", "111", "222"},
        {"V12\rC045\r", "111", "222"},
        {"V123\r", "111", "222"},
        {"", "111", "222"},
        {"V123\rC04", "111", "222"},
        {"V1x3\rC045\r", "111", "222"},
        {"V301\rC045\r", "111", "222"},
        {"V123\rC251\r", "111", "222"},
        {"V123\rC045\rV123\rC045\r", "111", "222"},
    };
    for (const auto& c : cases) {
        mark_records();
        std::strcpy(VOLTMAX, "300");
        std::strcpy(CURRMAX, "250");
        sim->sim().answer("GEEP", c.reply);
        GEEP();
        EXPECT_STREQ(SVOLT, c.svolt) << "reply " << shown(c.reply);
        EXPECT_STREQ(SCURR, c.scurr) << "reply " << shown(c.reply);
    }
}

TEST_F(Exchange, Getm0FillsThePresetsItHasFullLinesFor) {
    start();
    const std::string full = "010100\r020200\r030300\r040400\r050500\r060600\r070700\r080800\r090900\r";
    const struct {
        std::string reply;
        const char* filled;   // per preset: 'y' filled from its line, '-' unchanged
    } cases[] = {
        {full, "yyyyyyyyy"},
        // Nine whole lines within the limits or nothing: a missing, short, long, damaged or
        // extra line would shift or spoil the presets that follow it.
        {"010100\r020200\r030300\r040400\r050500\r", "---------"},
        {"010100\r020200\r030\r040400\r050500\r060600\r070700\r080800\r090900\r", "---------"},
        {"010100\r02020\r030300\r040400\r050500\r060600\r070700\r080800\r090900\r", "---------"},
        {"010100\r020200\r030300999999999\r040400\r050500\r060600\r070700\r080800\r090900\r",
         "---------"},
        {"010100\r0202000\r030300\r040400\r050500\r060600\r070700\r080800\r090900\r",
         "---------"},
        {full + "111111\r121212\r", "---------"},
        {"010100\r02#200\r030300\r040400\r050500\r060600\r070700\r080800\r090900\r", "---------"},
        {"", "---------"},
    };
    for (const auto& c : cases) {
        mark_records();
        sim->sim().answer("GETM0", c.reply);
        preset_known[3] = KNOWN_ALL_PRESET;
        GETM0();
        EXPECT_EQ(preset_known[3], c.filled[0] == 'y' ? KNOWN_ALL_PRESET : 0) << shown(c.reply);
        for (int i = 0; i < 9; ++i) {
            char v[4], a[4];
            std::snprintf(v, sizeof v, "%03d", (i + 1) * 10);
            std::snprintf(a, sizeof a, "%03d", (i + 1) * 100);
            const bool filled = c.filled[i] == 'y';
            EXPECT_STREQ(PreSetData.volt[i], filled ? v : "777")
                << "preset " << i << ", reply " << shown(c.reply);
            EXPECT_STREQ(PreSetData.curr[i], filled ? a : "666")
                << "preset " << i << ", reply " << shown(c.reply);
        }
        EXPECT_TRUE(ring_empty());
    }
    // A preset beyond the supply's limits (30.0 V, 2.50 A) is no preset of it: none is taken.
    mark_records();
    std::strcpy(VOLTMAX, "300");
    std::strcpy(CURRMAX, "250");
    sim->sim().answer("GETM0", "010100\r020100\r301100\r040100\r050100\r060100\r070100\r080100\r090100\r");
    EXPECT_EQ(GETM0(), EXCHANGE_BAD_REPLY);
    EXPECT_STREQ(PreSetData.volt[0], "777");
    sim->sim().answer("GETM0", "010100\r020100\r300250\r040100\r050100\r060100\r070100\r080100\r090100\r");
    EXPECT_EQ(GETM0(), EXCHANGE_OK);
    EXPECT_STREQ(PreSetData.volt[2], "300");
}

TEST_F(Exchange, GetpFillsTheStepsItHasFullLinesFor) {
    start();
    auto line = [](int s) {
        char b[64];
        std::snprintf(b, sizeof b, "%d%03d%03d%02d%02d\r", s, 100 + s, 200 + s, 10 + s, 20 + s);
        return std::string(b);
    };
    std::string full;
    for (int s = 0; s < 10; ++s)
        full += line(s);
    std::string four;
    for (int s = 0; s < 4; ++s)
        four += line(s);
    std::string short_third = line(0) + line(1) + "2102\r";
    for (int s = 3; s < 10; ++s)
        short_third += line(s);
    std::string damaged_second = line(0) + "1101201 1121\r";
    for (int s = 2; s < 10; ++s)
        damaged_second += line(s);
    std::string long_second = line(0) + "11012011121" "9\r";   // one stray digit
    for (int s = 2; s < 10; ++s)
        long_second += line(s);
    std::string shifted = "0000000000\r";   // a stray line first: each step one down
    for (int s = 0; s < 9; ++s)
        shifted += line(s);
    std::string beyond = full;
    beyond.replace(0, 4, "0301");          // 30.1 V on a 30.0 V supply
    std::string sixty = full;
    sixty.replace(9, 2, "60");             // 60 seconds
    std::string lead = full;
    lead[0] = '1';                         // step 0 led by another step's digit
    const struct {
        std::string reply;
        const char* filled;
    } cases[] = {
        {full, "yyyyyyyyyy"},
        {four, "----------"},
        {short_third, "----------"},
        {damaged_second, "----------"},
        {long_second, "----------"},
        {full + line(0), "----------"},
        {shifted, "----------"},
        {beyond, "----------"},
        {sixty, "----------"},
        {lead, "----------"},
        {"", "----------"},
    };
    for (const auto& c : cases) {
        mark_records();
        std::strcpy(VOLTMAX, "300");
        std::strcpy(CURRMAX, "250");
        sim->sim().answer("GETP", c.reply);
        step_known[7] = KNOWN_ALL_STEP;
        GETP();
        EXPECT_EQ(step_known[7], c.filled[0] == 'y' ? KNOWN_ALL_STEP : 0) << c.filled;
        for (int s = 0; s < 10; ++s) {
            const bool filled = c.filled[s] == 'y';
            char v[4], a[4], m[3], sec[3];
            std::snprintf(v, sizeof v, "%03d", 100 + s);
            std::snprintf(a, sizeof a, "%03d", 200 + s);
            std::snprintf(m, sizeof m, "%02d", 10 + s);
            std::snprintf(sec, sizeof sec, "%02d", 20 + s);
            const std::string where = "step " + std::to_string(s) + ", case " + c.filled;
            EXPECT_STREQ(ProgData.volt[s], filled ? v : "555") << where;
            EXPECT_STREQ(ProgData.curr[s], filled ? a : "444") << where;
            EXPECT_STREQ(ProgData.min[s], filled ? m : "33") << where;
            EXPECT_STREQ(ProgData.sec[s], filled ? sec : "22") << where;
        }
    }
}

TEST_F(Exchange, AReplyALittleLateIsWaitedForAndTakenWhole) {
    // GETM0's 63 reply bytes start 60 or 200 ms late (a slow supply, a loaded machine), so
    // the drain at 100 ms finds some lines or none: it waits for the lines the command still
    // expects, within its bound, and takes all nine.
    start();
    for (int late_ms : {60, 200}) {
        mark_records();
        zulsim::Simulator::Hostile late;
        late.late_ms["GETM0"] = late_ms;
        sim->sim().hostile(late);
        EXPECT_EQ(GETM0(), EXCHANGE_OK) << late_ms;
        for (int i = 0; i < 9; ++i) {
            char v[4];
            std::snprintf(v, sizeof v, "%03d", (i + 1) * 10);
            EXPECT_STREQ(PreSetData.volt[i], v) << "late " << late_ms << ", preset " << i;
            EXPECT_STREQ(PreSetData.curr[i], "100") << "late " << late_ms << ", preset " << i;
        }
        ASSERT_TRUE(sim->wait_quiet());
        EXPECT_TRUE(ring_empty());
    }
}

TEST_F(Exchange, AReplyLaterThanTheDrainIsNeverTakenForTheNextOne) {
    start();
    zulsim::Simulator::Hostile late;
    late.late_ms["GETD"] = 400;
    sim->sim().hostile(late);
    sim->sim().answer("GETD", "1231501\r");
    EXPECT_EQ(GETD(), EXCHANGE_BAD_REPLY);
    EXPECT_STREQ(NormData.volt, "987");   // nothing had come
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Ser_Com.wait_input(0);   // a look at the line
    EXPECT_EQ((Ser_Com.endbuf.load() - Ser_Com.startbuf.load() + RING_SIZE) % RING_SIZE, 8) << "the late reply";
    // The next exchange throws it away before it sends, and takes its own reply.
    sim->sim().hostile({});
    sim->sim().forget_answers();
    EXPECT_EQ(GETD(), EXCHANGE_OK);
    EXPECT_STREQ(NormData.volt, "050");
    EXPECT_STREQ(NormData.curr, "050");
    EXPECT_EQ(NormData.mode, 0);
}

TEST_F(Exchange, ASilentSupplyIsGivenUpAtTheFirstByteAndOnlyTheProbeSaysSo) {
    start("--silent");
    int16_t result = -1;
    double t = seconds_of([&] { result = GETD(); });
    EXPECT_EQ(result, EXCHANGE_NO_ECHO);
    EXPECT_STREQ(NormData.volt, "987");
    EXPECT_GE(t, 5 * 0.4 - 0.05);   // each of the 5 bytes waited out its echo
    EXPECT_TRUE(supply_absent());
    // Nobody answered: from now on an exchange ends at its first byte without an echo, and
    // every command but ENDS and STOP is the probe first.
    sim->clear_log();
    t = seconds_of([&] { result = GETM0(); });
    EXPECT_EQ(result, EXCHANGE_NO_ECHO);
    EXPECT_GE(t, 0.4 - 0.05);
    EXPECT_LT(t, 2 * 0.4);
    // ENDS goes out whole to an absent supply (one that hears but cannot answer takes it),
    // each of its echoes waited for 40 ms; the byte given up on is ended with a CR, so no
    // two commands' pieces make one line.
    t = seconds_of([&] { result = ENDS(); });
    EXPECT_EQ(result, EXCHANGE_NO_ECHO);
    EXPECT_LT(t, 5 * 0.04 + 0.1);
    ASSERT_TRUE(sim->wait_quiet());
    EXPECT_EQ(shown(sim->received()), "G\\rENDS\\r");
    testing::internal::CaptureStdout();
    EXPECT_EQ(GMAX(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(VOLTMAX, "000");
    EXPECT_STREQ(CURRMAX, "000");
    EXPECT_EQ(VMAX, 0.0f);
    EXPECT_EQ(CMAX, 0.0f);
}

// A program that need not carry on through lost echoes (zulctl): the first exchange to a
// supply fallen silent ends at its first byte, after one echo wait, and the supply is then
// absent; by default (the window) every byte is sent, as above.
TEST_F(Exchange, GivingUpAtTheFirstLostEchoSendsOneByteToASupplyFallenSilent) {
    start();
    testing::internal::CaptureStdout();
    ASSERT_EQ(GMAX(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(supply_absent());
    sim->sim().set_drop_echo(1.0);
    sim->clear_log();
    give_up_at_first_lost_echo(true);
    int16_t result = -1;
    const double t = seconds_of([&] { result = GETD(); });
    give_up_at_first_lost_echo(false);
    EXPECT_EQ(result, EXCHANGE_NO_ECHO);
    EXPECT_TRUE(supply_absent());
    EXPECT_STREQ(NormData.volt, "987");
    EXPECT_GE(t, 0.4 - 0.05);
    EXPECT_LT(t, 2 * 0.4);
    ASSERT_TRUE(sim->wait_quiet());
    EXPECT_EQ(shown(sim->received()), "G\\r") << "the byte given up on is ended with a CR";
}

// Bytes that keep coming from the line while the test runs: `bytes` every `period_ms`, from
// a thread of its own, for at most `for_s` seconds (so that a drain without bounds still
// ends and its test fails rather than hangs).
class Babble {
public:
    Babble(SimSupply& sim, std::string bytes, int period_ms, double for_s = 8)
        : worker_([this, &sim, bytes, period_ms, for_s] {
              const auto end = std::chrono::steady_clock::now() +
                               std::chrono::duration<double>(for_s);
              while (!stop_ && std::chrono::steady_clock::now() < end) {
                  sim.sim().inject(bytes);
                  std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
              }
          }) {}
    ~Babble() {
        stop_ = true;
        worker_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

// A noisy line, a wrong baud rate or another device on the cable: a byte without a CR every
// 10 to 150 ms, or CR-ended lines back to back. Every command still ends within its echo
// waits, its fixed wait and the drain's bound; the records keep their last good values.
TEST_F(Exchange, EveryExchangeEndsWhateverKeepsArriving) {
    start();
    const struct {
        const char* name;
        std::function<void()> call;
        int bytes;
        double wait_s;   // the fixed wait, and GEEP's waits after its lines
    } commands[] = {
        {"GETD", [] { GETD(); }, 5, 0.02},
        {"GEEP", [] { GEEP(); }, 5, 0.05 + (3 + EXTRA_LINES) * 0.02},
        {"GETM0", [] { GETM0(); }, 6, 0.1},
        {"GETP", [] { GETP(); }, 5, 0.2},
        {"STOP", [] { STOP(); }, 5, 0.008},
        {"ENDS", [] { ENDS(); }, 5, 0.008},
    };
    const struct {
        const char* name;
        const char* bytes;
        int period_ms;
    } lines[] = {
        {"a byte every 10 ms", "7", 10},
        {"a byte every 50 ms", "7", 50},
        {"a byte every 150 ms", "7", 150},
        {"lines back to back", "1231500\r", 9},
    };
    for (const auto& l : lines) {
        Babble babble(*sim, l.bytes, l.period_ms);
        for (const auto& c : commands) {
            mark_records();
            const double t = seconds_of(c.call);
            const double bound = c.bytes * 0.4 + c.wait_s + DRAIN_LIMIT_MS / 1000.0 + 1.0;
            EXPECT_LT(t, bound) << c.name << " under " << l.name;
        }
    }
    // Once the line is quiet again, the next poll reads the supply as before.
    ASSERT_TRUE(sim->wait_quiet(300));
    for (char c; Ser_Com.wait_input(0);)
        Ser_Com >> c;
    mark_records();
    GETD();
    EXPECT_STREQ(NormData.volt, "050");
}

// Everything the records hold, to tell "unchanged" from "changed" in one comparison.
std::string records_now() {
    std::string r(reinterpret_cast<const char*>(&NormData), sizeof NormData);
    r.append(reinterpret_cast<const char*>(&PreSetData), sizeof PreSetData);
    r.append(reinterpret_cast<const char*>(&ProgData), sizeof ProgData);
    r.append(SVOLT, sizeof SVOLT);
    r.append(SCURR, sizeof SCURR);
    return r;
}

// Hostile supplies against every exchange: a drain without the command's shape fails it,
// changes no record, and the next well exchange reads the supply as it is. Each case runs
// another query first (GETD, or GEEP before GETD), so that a supply whose replies lag one
// command behind hands the command under test that query's reply.
TEST_F(Exchange, AHostileSupplyFailsEveryExchangeAndChangesNoRecord) {
    start();
    using Hostile = zulsim::Simulator::Hostile;
    Hostile lag;
    lag.lag = true;
    Hostile doubled_echo;
    doubled_echo.double_echo = true;
    Hostile doubled_reply;
    doubled_reply.double_reply = true;
    Hostile heard_other_digits;   // every digit heard one higher
    heard_other_digits.echo_from = "0123456789";
    heard_other_digits.echo_to = "1234567890";
    Hostile cr_echo;              // a command letter's echo turned into CR
    cr_echo.echo_from = "PT";
    cr_echo.echo_to = "\r\r";
    const struct {
        const char* name;
        Hostile h;
        bool writes_fail;   // the write commands (no reply lines) fail too; an echo heard
                            // as other bytes fails every command that has such a byte
    } supplies[] = {
        // The reply a write finds after its echo is the one the query before it still owed:
        // the write was heard whole, and stands.
        {"replies one command late", lag, false},
        {"echoes doubled", doubled_echo, true},
        {"replies doubled", doubled_reply, false},
        {"other digits heard", heard_other_digits, true},
        {"an echo byte turned into CR", cr_echo, true},
    };
    const struct {
        const char* name;
        std::function<int16_t()> call;
        bool query;
        std::string bytes;
    } commands[] = {
        {"GETD", [] { return GETD(); }, true, "GETD\r"},
        {"GEEP", [] { return GEEP(); }, true, "GEEP\r"},
        {"GETM0", [] { return GETM0(); }, true, "GETM0\r"},
        {"GETP", [] { return GETP(); }, true, "GETP\r"},
        {"VOLT", [] { std::strcpy(NormData.volt, "120"); return VOLT(); }, false, "VOLT120\r"},
        {"PROM(0)", [] { std::strcpy(PreSetData.volt[0], "050"); std::strcpy(PreSetData.curr[0], "100"); return PROM(0); },
         false, "PROM1050100\r"},
        {"PROP(0)",
         [] {
             std::strcpy(ProgData.volt[0], "120");
             std::strcpy(ProgData.curr[0], "100");
             std::strcpy(ProgData.min[0], "01");
             std::strcpy(ProgData.sec[0], "30");
             return PROP(0);
         },
         false, "PROP01201000130\r"},
        {"RUNP", [] { return RUNP('1'); }, false, "RUNP1\r"},
    };
    for (const auto& h : supplies) {
        for (const auto& c : commands) {
            const std::string where = std::string(c.name) + " with " + h.name;
            sim->sim().hostile(h.h);
            mark_records();
            std::strcpy(VOLTMAX, "300");
            std::strcpy(CURRMAX, "250");
            if (std::strcmp(c.name, "GETD") == 0)
                GEEP();
            else
                GETD();
            mark_records();
            std::strcpy(VOLTMAX, "300");
            std::strcpy(CURRMAX, "250");
            sim->clear_log();
            // The write commands' fields, set by their call, are what a record change would
            // overwrite: compare what the queries own.
            const std::string before = records_now();
            const int16_t result = c.call();
            ASSERT_TRUE(sim->wait_quiet());
            EXPECT_EQ(shown(sim->received()), shown(c.bytes)) << where;
            const bool fails = !h.h.echo_from.empty()
                                   ? c.bytes.find_first_of(h.h.echo_from) != std::string::npos
                                   : c.query || h.writes_fail;
            EXPECT_EQ(result != EXCHANGE_OK, fails) << where << ": result " << result;
            if (c.query && fails) {
                EXPECT_TRUE(records_now() == before) << where << ": a record changed";
            }
            EXPECT_FALSE(supply_absent()) << where;
            // Well again: the next exchanges read the supply, nothing of the last one. A
            // lagging supply's last held reply is lost when it heals: one reply still owed
            // makes the first answer count only once a second one came in step too.
            sim->sim().hostile({});
            for (char b; Ser_Com.wait_input(0);)
                Ser_Com >> b;
            mark_records();
            std::strcpy(VOLTMAX, "300");
            std::strcpy(CURRMAX, "250");
            int16_t again = GEEP();
            if (h.h.lag && again != EXCHANGE_OK) {
                EXPECT_STREQ(SVOLT, "111") << where << ": an answer out of step was taken";
                again = GEEP();
            }
            EXPECT_EQ(again, EXCHANGE_OK) << where;
            auto l = sim->sim().lock();
            char sv[8];
            std::snprintf(sv, sizeof sv, "%03d", sim->sim().supply().vset());
            EXPECT_STREQ(SVOLT, sv) << where;
        }
    }
}

// One reply later than its drain lands in whatever exchange runs then: that one fails or,
// when it came between two, it is thrown away; no record ever holds a shifted value.
TEST_F(Exchange, ALateReplyNeverShiftsTheNextCommandsRecords) {
    start();
    {
        auto l = sim->sim().lock();
        for (int i = 0; i < 9; ++i)
            sim->sim().supply().memory[i] = {(i + 1) * 10, 100};
    }
    for (int late_ms : {150, 280, 400, 600}) {
        zulsim::Simulator::Hostile late;
        late.late_ms["GETD"] = late_ms;
        sim->sim().hostile(late);
        for (int round = 0; round < 3; ++round) {
            mark_records();
            std::strcpy(VOLTMAX, "300");
            std::strcpy(CURRMAX, "250");
            // Within the drain's bound the reply is taken; later, never.
            const int16_t d = GETD();
            EXPECT_STREQ(NormData.volt, d == EXCHANGE_OK ? "050" : "987") << late_ms;
            const int16_t r = GETM0();
            for (int i = 0; i < 9; ++i) {
                char v[4];
                std::snprintf(v, sizeof v, "%03d", (i + 1) * 10);
                EXPECT_STREQ(PreSetData.volt[i], r == EXCHANGE_OK ? v : "777")
                    << "late " << late_ms << " ms, preset " << i << ", result " << r;
                EXPECT_STREQ(PreSetData.curr[i], r == EXCHANGE_OK ? "100" : "666");
            }
        }
    }
}

// A reply a second late lands right after the next question's echo, in that question's time,
// and the line is quiet after it: it is still the first question's, which got no reply and
// is owed it. The second question's own reply is then owed in turn, and the reading counts
// again once a question has its reply in step.
TEST_F(Exchange, AnOwedReplyIsNeverTakenForTheNextQuestionsEvenInItsTime) {
    start("--load 20");
    zulsim::Simulator::Hostile late;
    late.late_ms["GETD"] = 1000;
    late.echoes_on_time = true;
    sim->sim().hostile(late);
    ASSERT_NE(GETD(), EXCHANGE_OK);   // its reply comes a second late
    const auto cmds = sim->commands();
    ASSERT_FALSE(cmds.empty());
    const double first_cr = cmds.back().end;
    // The output changes meanwhile: the first reply still says 5.0 V.
    {
        auto l = sim->sim().lock();
        sim->sim().supply().command("VOLT120", 0);
    }
    // The second question goes out so that the first reply follows its echo at once.
    while (sim->sim().clock() < first_cr + 1.0 - 0.012)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    mark_records();
    std::strcpy(VOLTMAX, "300");
    std::strcpy(CURRMAX, "250");
    const int16_t second = GETD();
    EXPECT_NE(second, EXCHANGE_OK) << "the first question's reply taken for the second's";
    EXPECT_STREQ(NormData.volt, "987");
    // Well again: the owed replies come in or are given up, and then a reading counts.
    sim->sim().hostile({});
    int16_t r = EXCHANGE_BAD_REPLY;
    for (int i = 0; i < 12 && r != EXCHANGE_OK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r = GETD();
    }
    EXPECT_EQ(r, EXCHANGE_OK);
    EXPECT_STREQ(NormData.volt, "120");
}

// What the line received after a return, shown: the CR that ends a command the hang-up cut
// short comes first when the hang-up came after its first byte went out (a race with the
// simulator's hang-up, so it may or may not be there).
std::string without_cut_end(const std::string& received) {
    return shown(received.rfind('\r', 0) == 0 ? received.substr(1) : received);
}

// A supply unplugged and plugged back, now with lower limits: the first thing it gets is
// the probe, then SESS, then the command; its limits replace the old ones, and a set-point
// above them is never sent.
TEST(ExchangeReprobe, ASupplyBackAfterALossIsProbedAndItsLimitsHold) {
    mark_records();
    const std::string link = "/tmp/zulan-reprobe-" + std::to_string(getpid());
    SimSupply sim("--link " + link);
    ASSERT_EQ(test_support::open_ser_com(link), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(GMAX(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(VOLTMAX, "300");
    ASSERT_EQ(GETD(), EXCHANGE_OK);
    const uint32_t returns = supply_returns;
    sim.sim().hang_up();
    EXPECT_EQ(GETD(), EXCHANGE_NO_ECHO);
    EXPECT_TRUE(supply_absent());
    sim.sim().answer("GMAX", "150100\r");   // 15.0 V, 1.00 A
    sim.sim().come_back();
    // The device is opened again by a look at the line, at most every 250 ms.
    // (Up to 10 s: a loaded machine may take long to see the line back.)
    for (int i = 0; i < 200 && tty_lost_for_test(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Ser_Com.wait_input(0);
    }
    sim.clear_log();
    EXPECT_EQ(GETD(), EXCHANGE_OK);
    ASSERT_TRUE(sim.wait_quiet());
    EXPECT_EQ(without_cut_end(sim.received()), "GMAX\\rSESS\\rGETD\\r");
    EXPECT_FALSE(supply_absent());
    EXPECT_EQ(supply_returns, returns + 1);
    EXPECT_STREQ(VOLTMAX, "150");
    EXPECT_STREQ(CURRMAX, "100");
    EXPECT_FLOAT_EQ(VMAX, 15.0f);
    EXPECT_FLOAT_EQ(CMAX, 1.0f);
    // Set-points and presets above the new limits stay home.
    sim.clear_log();
    std::strcpy(NormData.volt, "250");
    EXPECT_EQ(VOLT(), EXCHANGE_NOT_SENT);
    std::strcpy(NormData.curr, "101");
    EXPECT_EQ(CURR(), EXCHANGE_NOT_SENT);
    std::strcpy(PreSetData.volt[0], "151");
    std::strcpy(PreSetData.curr[0], "050");
    EXPECT_EQ(PROM(0), EXCHANGE_NOT_SENT);
    std::strcpy(NormData.volt, "150");
    EXPECT_EQ(VOLT(), EXCHANGE_OK);
    ASSERT_TRUE(sim.wait_quiet());
    EXPECT_EQ(shown(sim.received()), "VOLT150\\r");
    // Lost again, and back with 10.0 V: the very next set-point, within the old limits, is
    // checked against the new ones after the probe, and stays home.
    sim.sim().hang_up();
    EXPECT_EQ(GETD(), EXCHANGE_NO_ECHO);
    sim.sim().answer("GMAX", "100100\r");
    sim.sim().come_back();
    // (Up to 10 s: a loaded machine may take long to see the line back.)
    for (int i = 0; i < 200 && tty_lost_for_test(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Ser_Com.wait_input(0);
    }
    sim.clear_log();
    std::strcpy(NormData.volt, "120");
    EXPECT_EQ(VOLT(), EXCHANGE_NOT_SENT);
    ASSERT_TRUE(sim.wait_quiet());
    EXPECT_EQ(without_cut_end(sim.received()), "GMAX\\rSESS\\r");
    EXPECT_STREQ(VOLTMAX, "100");
    Ser_Com.teardown();
}

TEST(ExchangeWithoutPort, SendsNothingAndDoesNotWait) {
    mark_records();
    Ser_Com.teardown();
    const double t = seconds_of([] {
        for (int i = 0; i < 20; ++i)
            GETD();
    });
    EXPECT_LT(t, 20 * 0.02 + 2.0);   // only the fixed waits remain
    testing::internal::CaptureStdout();
    EXPECT_EQ(GMAX(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(NormData.volt, "987");
}

} // namespace
