// SPDX-License-Identifier: GPL-3.0-or-later
// Setting the output against the simulated supply on a pseudo-terminal: what goes on the wire
// for typed texts, what is refused before anything is sent, and the read-back of the
// set-points when the supply did not take a value.
#include "protocol/OUTPUT.h"
#include "protocol/CHECKS.h"
#include "protocol/COMPORT.h"
#include "serial/SERIAL.h"
#include "tests/support/ser_com.h"
#include "tests/support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

Supply PSU;   // the supply of this program: Ser_Com and the design's names are its

namespace {

using test_support::shown;
using test_support::SimSupply;

class Output : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_unique<SimSupply>("--vmax 300 --cmax 250");
        ASSERT_EQ(test_support::open_ser_com(sim->path()), 0);
    }
    void TearDown() override {
        Ser_Com.teardown();
        sim.reset();
    }
    std::unique_ptr<SimSupply> sim;
};

void limits(const char* volt_code, const char* curr_code, float vmax, float cmax) {
    std::strcpy(VOLTMAX, volt_code);
    std::strcpy(CURRMAX, curr_code);
    VMAX = vmax;
    CMAX = cmax;
}

TEST_F(Output, TypedTextsAreCheckedThenSentVoltageFirst) {
    struct Case {
        const char* volt;   // nullptr: left as it is
        const char* curr;
        int refused_text;
        std::string bytes;
        const char* svolt;  // the set-points afterwards
        const char* scurr;
    };
    const Case cases[] = {
        {"12.3", "1.5", 0, "VOLT123\rCURR150\r", "123", "150"},
        {"5", "0.25", 0, "VOLT050\rCURR025\r", "050", "025"},
        {"30.0", "2.50", 0, "VOLT300\rCURR250\r", "300", "250"},
        {nullptr, "0.5", 0, "CURR050\r", "111", "050"},
        {"7.5", nullptr, 0, "VOLT075\r", "075", "222"},
        // Refused before anything is sent, the other value included.
        {"30.1", "1.00", CHECK_VOLT, "", "111", "222"},
        {"12.0", "2.51", CHECK_CURR, "", "111", "222"},
        {"1a", "1.00", CHECK_VOLT, "", "111", "222"},
        {"12.0", "0", CHECK_CURR, "", "111", "222"},
        {"0.05", "1.00", CHECK_VOLT, "", "111", "222"},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.volt ? c.volt : "-") + " / " + (c.curr ? c.curr : "-");
        limits("300", "250", 30, 2.5f);
        std::strcpy(SVOLT, "111");
        std::strcpy(SCURR, "222");
        sim->clear_log();
        const OutputResult r = set_output(c.volt, c.curr);
        ASSERT_TRUE(sim->wait_quiet());
        EXPECT_EQ(shown(sim->received()), shown(c.bytes)) << name;
        EXPECT_EQ(r.refused_text, c.refused_text) << name;
        EXPECT_EQ(r.ok(), c.refused_text == 0) << name;
        EXPECT_FALSE(r.read_back) << name;
        EXPECT_STREQ(SVOLT, c.svolt) << name;
        EXPECT_STREQ(SCURR, c.scurr) << name;
    }
}

TEST_F(Output, AValueBeyondTheSupplysCodesIsNotSentAndTheSetPointsAreReadBack) {
    // The check passes against VMAX, but the supply's limit code is lower (a supply that came
    // back with other limits): VOLT refuses, CURR goes, and the set-points are asked for.
    limits("100", "250", 30, 2.5f);
    sim->clear_log();
    const OutputResult r = set_output("20.0", "1.00");
    ASSERT_TRUE(sim->wait_quiet());
    EXPECT_EQ(shown(sim->received()), shown("CURR100\rGEEP\r"));
    EXPECT_EQ(r.volt, EXCHANGE_NOT_SENT);
    EXPECT_EQ(r.curr, EXCHANGE_OK);
    EXPECT_TRUE(r.refused_by_limits());
    EXPECT_TRUE(r.read_back);
    EXPECT_FALSE(r.ok());
    EXPECT_STRNE(SVOLT, "200") << "the set-point must be what the supply holds";
    EXPECT_STREQ(SCURR, "100");
}

} // namespace
