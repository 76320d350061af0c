// SPDX-License-Identifier: GPL-3.0-or-later
// The value codes and their display forms.
#include "protocol/DEVICE.h"
#include "protocol/SUPPLY.h"

#include <gtest/gtest.h>

#include <cstring>

// Checks the in-place conversion between three-digit codes and their dotted forms, then the start
// state and layout of the supply's records. The conversion tests pass local buffers and the last
// test only reads the records, so its check for zeros needs no reset first.
Supply PSU;   // the design's names are its records

namespace {

struct Case {
    const char* in;
    // 0 puts the dot before the last digit, 1 after the first; 2 and 3 take it out again.
    int type;
    const char* out;
};

TEST(AddDelDot, ConvertsBetweenCodesAndDisplayForms) {
    const Case cases[] = {
        {"000", 0, "00.0"}, {"999", 0, "99.9"}, {"123", 0, "12.3"}, {"050", 0, "05.0"},
        {"000", 1, "0.00"}, {"005", 1, "0.05"}, {"123", 1, "1.23"}, {"250", 1, "2.50"},
        {"05.0", 2, "050"}, {"30.0", 2, "300"}, {"0.05", 3, "005"}, {"2.50", 3, "250"},
        {"", 0, ""},        {"", 1, ""},        // an empty slot stays empty
        {"123", 4, "123"},  {"123", -1, "123"}, {"12.3", 7, "12.3"},
    };
    for (const auto& c : cases) {
        // The dotted form needs five bytes with its terminator, one more than the code.
        char buf[8];
        std::memset(buf, 0, sizeof buf);
        std::strcpy(buf, c.in);
        add_del_dot(buf, c.type);
        EXPECT_STREQ(buf, c.out) << "input \"" << c.in << "\" type " << c.type;
    }
}

TEST(AddDelDot, RoundTripsEveryCode) {
    for (int v = 0; v <= 999; ++v) {
        for (int type = 0; type <= 1; ++type) {
            char code[4], buf[8] = {};
            std::snprintf(code, sizeof code, "%03d", v);
            std::strcpy(buf, code);
            add_del_dot(buf, type);
            ASSERT_EQ(std::strlen(buf), 4u) << code;
            // Type + 2 undoes type: 5 runs "005", "00.5", "005" with 0 and 2, but "005", "0.05",
            // "005" with 1 and 3.
            add_del_dot(buf, type + 2);
            ASSERT_STREQ(buf, code) << "type " << type;
        }
    }
}

TEST(AddDelDot, OtherTypesLeaveEveryByteAlone) {
    // The x and y behind the terminator reveal a write past the string's end, which a string
    // comparison would miss.
    char buf[8] = {'1', '2', '3', 0, 'x', 'y', 0, 0};
    const char before[8] = {'1', '2', '3', 0, 'x', 'y', 0, 0};
    add_del_dot(buf, 4);
    add_del_dot(buf, -1);
    EXPECT_EQ(std::memcmp(buf, before, sizeof buf), 0);
}

TEST(Records, StartAllZeroWithTheFieldsInOrder) {
    const NormRec z{};
    EXPECT_EQ(std::memcmp(&NormData, &z, sizeof z), 0);
    EXPECT_EQ(VMAX, 0.0f);
    EXPECT_STREQ(SVOLT, "");
    // Three digits and the terminator; a minutes field has two digits, hence 3.
    EXPECT_EQ(sizeof(NormData.volt), 4u);
    EXPECT_EQ(sizeof(ProgData.min[0]), 3u);
    EXPECT_EQ(sizeof(PreSetData.loc), 10u);
    EXPECT_EQ(sizeof(SVOLT), 20u);
    // volt, then curr, then min, then sec.
    EXPECT_LT(static_cast<void*>(ProgData.volt), static_cast<void*>(ProgData.curr));
    EXPECT_LT(static_cast<void*>(ProgData.curr), static_cast<void*>(ProgData.min));
    EXPECT_LT(static_cast<void*>(ProgData.min), static_cast<void*>(ProgData.sec));
}

} // namespace
