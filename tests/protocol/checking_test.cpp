// SPDX-License-Identifier: GPL-3.0-or-later
// The field checks: what they accept and the one form they bring the text into.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/ACTION.h"
#include "app/status.h"
#include "protocol/DEVICE.h"
#include "serial/SERIAL.h"

#include "tests/support/main_module_stubs.h"

namespace {

// Runs tables of typed entries through checking and checking_time and compares both the return
// code and the text left in the buffer. In these tables 0 means accepted, with the text rewritten
// to fixed width, and 1 means refused, with the text as typed. Types 0 and 3 pass untouched. The
// voltage and current bounds come from the globals VMAX and CMAX, so they must be set before a
// check runs.
struct Case {
    int type;
    const char* in;
    int16_t result;
    const char* out;
};

// The check rewrites its argument in place, so the literal is copied to a writable buffer first;
// an entry may have at most 80 characters.
std::string run(int16_t (*check)(char*, int), const Case& c, int16_t* result)
{
    char buf[81] = {};
    std::strcpy(buf, c.in);
    *result = check(buf, c.type);
    return buf;
}

class Checking : public ::testing::Test {
protected:
    // Set again before each test, since another test here raises these globals.
    void SetUp() override
    {
        VMAX = 30.0f;
        CMAX = 2.5f;
    }
};

TEST_F(Checking, VoltageAndCurrent)
{
    // Type 1 is volts with one decimal, type 2 amperes with two: "9.96" becomes "10.0", "1.5"
    // becomes "1.50". Empty text counts as zero, which volts accept and amperes refuse.
    const Case cases[] = {
        {1, "5", 0, "05.0"},       {1, "12.34", 0, "12.3"},  {1, "0", 0, "00.0"},
        {1, "", 0, "00.0"},        {1, "0.1", 0, "00.1"},    {1, "0.05", 1, "0.05"},
        {1, "9.96", 0, "10.0"},    {1, "30", 0, "30.0"},     {1, "30.1", 1, "30.1"},
        {1, "-1", 1, "-1"},        {1, "1e1", 1, "1e1"},     {1, "5 V", 1, "5 V"},
        {1, "5,5", 0, "05.0"},     {1, " 12", 0, "12.0"},    {1, "-0", 0, "00.0"},
        {1, "\xe9", 0, "00.0"},    {1, "inf", 1, "inf"},     {1, "0x1", 1, "0x1"},
        {2, "1.5", 0, "1.50"},     {2, "0.01", 0, "0.01"},   {2, "0.009", 1, "0.009"},
        {2, "0", 1, "0"},          {2, "", 1, ""},           {2, "2.6", 1, "2.6"},
        {2, "2.5", 0, "2.50"},     {2, "-0.5", 1, "-0.5"},   {2, "0.0099", 0, "0.01"},
        {2, "3.7", 1, "3.7"},      {0, "abc", 0, "abc"},     {3, "x", 0, "x"},
    };
    for (const Case& c : cases) {
        int16_t result;
        std::string out = run(checking, c, &result);
        EXPECT_EQ(result, c.result) << "type " << c.type << " text \"" << c.in << "\"";
        EXPECT_EQ(out, c.out) << "type " << c.type << " text \"" << c.in << "\"";
    }
}

TEST_F(Checking, LimitsOfTheSupplyBoundTheEntries)
{
    // Shows that the bounds follow the globals: "3.7" amperes, refused at 2.5, now passes as
    // "3.70".
    VMAX = 99.9f;
    CMAX = 9.99f;
    const Case cases[] = {
        {1, "99.9", 0, "99.9"}, {1, "99.95", 1, "99.95"}, {2, "9.99", 0, "9.99"}, {2, "9.995", 1, "9.995"},
        {2, "3.7", 0, "3.70"},
    };
    for (const Case& c : cases) {
        int16_t result;
        std::string out = run(checking, c, &result);
        EXPECT_EQ(result, c.result) << "type " << c.type << " text \"" << c.in << "\"";
        EXPECT_EQ(out, c.out) << "type " << c.type << " text \"" << c.in << "\"";
    }
}

TEST(CheckingTime, MinutesAndSecondsComeOutAsTwoDigits)
{
    // Type 1 goes up to 99, type 2 up to 59. "65541" must be refused although cut to 16 bits it
    // would be 65541 - 65536 = 5, a valid entry.
    const Case cases[] = {
        {1, "7", 0, "07"},  {1, "99", 0, "99"}, {2, "59", 0, "59"},  {2, "60", 1, "60"},
        {2, "-5", 1, "-5"}, {1, "x", 1, "x"},   {1, "", 0, "00"},    {2, " 5", 0, "05"},
        {1, "5 ", 0, "05"}, {2, "0", 0, "00"},  {1, "-0", 0, "00"},  {1, "+9", 0, "09"},
        {1, "100", 1, "100"}, {2, "1.", 0, "01"}, {1, "65541", 1, "65541"},
        {0, "abc", 0, "abc"}, {3, " ", 0, " "},
    };
    for (const Case& c : cases) {
        int16_t result;
        std::string out = run(checking_time, c, &result);
        EXPECT_EQ(result, c.result) << "type " << c.type << " text \"" << c.in << "\"";
        EXPECT_EQ(out, c.out) << "type " << c.type << " text \"" << c.in << "\"";
    }
}

} // namespace
