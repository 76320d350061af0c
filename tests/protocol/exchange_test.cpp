// The command set against the simulated supply over a real pseudo-terminal: the bytes on the
// wire as the supply logged them, and the parsing of full, short, missing, late and
// over-long replies.
#include "protocol/COMPORT.h"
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

serial Ser_Com;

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
        {"PROM(4) empty voltage",
         [] {
             PreSetData.volt[4][0] = 0;
             std::strcpy(PreSetData.curr[4], "100");
         },
         [] { PROM(4); }, std::string("PROM5100\0\0\0\r", 12)},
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
        {"1231509\r", "123", "150", 9},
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
        sim->sim().answer("GETD", c.reply);
        const double t = seconds_of([] { GETD(); });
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
        {"x123\ry045\r", "123", "045"},
        {"V1234567\rC045\r", "111", "045"},
        {"V1234\rC45\r", "111", "222"},
        {"V12\rC045\r", "111", "045"},
        {"V123\r", "123", "222"},
        {"", "111", "222"},
        {"V123\rC04", "123", "222"},
        {"V1x3\rC045\r", "111", "045"},      // a damaged field is not taken
    };
    for (const auto& c : cases) {
        mark_records();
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
        {"010100\r020200\r030300\r040400\r050500\r", "yyyyy----"},
        {"010100\r020200\r030\r040400\r050500\r060600\r070700\r080800\r090900\r", "yy-yyyyyy"},
        {"010100\r02020\r030300\r040400\r050500\r060600\r070700\r080800\r090900\r", "y-yyyyyyy"},
        {"010100\r020200\r030300999999999\r040400\r050500\r060600\r070700\r080800\r090900\r",
         "yy-yyyyyy"},
        {"010100\r0202000\r030300\r040400\r050500\r060600\r070700\r080800\r090900\r",
         "y-yyyyyyy"},
        {full + "111111\r121212\r", "yyyyyyyyy"},
        {"010100\r02#200\r030300\r040400\r050500\r060600\r070700\r080800\r090900\r", "y-yyyyyyy"},
        {"", "---------"},
    };
    for (const auto& c : cases) {
        mark_records();
        sim->sim().answer("GETM0", c.reply);
        GETM0();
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
    const struct {
        std::string reply;
        const char* filled;
    } cases[] = {
        {full, "yyyyyyyyyy"},
        {four, "yyyy------"},
        {short_third, "yy-yyyyyyy"},
        {damaged_second, "y-yyyyyyyy"},
        {long_second, "y-yyyyyyyy"},
        {full + line(0), "yyyyyyyyyy"},
        {"", "----------"},
    };
    for (const auto& c : cases) {
        mark_records();
        sim->sim().answer("GETP", c.reply);
        GETP();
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

TEST_F(Exchange, ALineStillArrivingWhenTheDrainStartsIsCompletedNotCut) {
    // GETM0's 63 reply bytes start 60 ms late, so the drain at 100 ms finds some lines
    // whole, the next one half there, the rest still to come. The drain follows the half
    // line to its CR, and stops at the next gap between lines.
    start("--late 60");
    GETM0();
    int filled = 0;
    while (filled < 9 && std::strcmp(PreSetData.volt[filled], "777") != 0)
        ++filled;
    EXPECT_GE(filled, 1);
    for (int i = 0; i < 9; ++i) {
        char v[4];
        std::snprintf(v, sizeof v, "%03d", (i + 1) * 10);
        EXPECT_STREQ(PreSetData.volt[i], i < filled ? v : "777") << "preset " << i;
        EXPECT_STREQ(PreSetData.curr[i], i < filled ? "100" : "666") << "preset " << i;
    }
    // What came after the drain is the rest of the reply, whole lines only.
    ASSERT_TRUE(sim->wait_quiet());
    std::string rest;
    for (char c; Ser_Com.wait_input(0);) {
        Ser_Com >> c;
        rest.push_back(c);
    }
    std::string expected;
    for (int i = filled; i < 9; ++i) {
        char l[16];
        std::snprintf(l, sizeof l, "%03d100\r", (i + 1) * 10);
        expected += l;
    }
    EXPECT_EQ(shown(rest), shown(expected));
}

TEST_F(Exchange, AReplyLaterThanTheDrainIsLeftForTheNextExchange) {
    start("--late 150");
    GETD();
    EXPECT_STREQ(NormData.volt, "987");   // nothing had come
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Ser_Com.wait_input(0);   // a look at the line
    EXPECT_EQ((endbuf.load() - startbuf.load() + RING_SIZE) % RING_SIZE, 8) << "the late reply";
    // The next exchange drains it as its line 0; its own line 1 is then its echo.
    GETD();
    EXPECT_STREQ(NormData.volt, "987");
    EXPECT_EQ(NormData.mode, 7);
}

TEST_F(Exchange, ASilentSupplyChangesNothingAndOnlyTheProbeSaysSo) {
    start("--silent");
    const double t = seconds_of([] { GETD(); });
    EXPECT_STREQ(NormData.volt, "987");
    EXPECT_GE(t, 5 * 0.4 - 0.05);   // each of the 5 bytes waited out its echo
    EXPECT_LT(t, 10.0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GMAX(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(VOLTMAX, "000");
    EXPECT_STREQ(CURRMAX, "000");
    EXPECT_EQ(VMAX, 0.0f);
    EXPECT_EQ(CMAX, 0.0f);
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
