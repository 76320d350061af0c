// SPDX-License-Identifier: GPL-3.0-or-later
// The program editor: title, opening rows, the checks of its forty fields, Tab order, the
// code every action posts and what it copies into the program records.
#include "tests/support/dialog_fixture.h"

namespace {

// Each test seeds the global records, queues user actions and screen comparisons, and only then
// calls run(Read_Prog), which opens the editor and plays the queue. A queue therefore has to end
// with a button that closes the editor. What the editor did is read back afterwards from ProgData,
// prog_command, edited and prog_filename, which all tests share, so the fixture fills the records
// again before each one.
int row_y(int i) { return 150 + 24 * i; }
constexpr int volt_x = 128, curr_x = 198, min_x = 265, sec_x = 333;
constexpr int button_x = 410;
int button_y(int k) { return 160 + 30 * k; }   // Run, Read, Clear, Close, Open, Save
// The order is that of the buttons down the screen, since button_y turns the value into a place:
// SAVE is 5, so y is 310. These are not the posted codes; RUN is 0 here but posts 1.
enum { RUN, READ, CLEAR, CLOSE, OPEN, SAVE };

class ProgEdit : public dt::DialogTest {
protected:
    void SetUp() override
    {
        dt::DialogTest::SetUp();
        SetUp_records();
    }
    void SetUp_records()
    {
        // Each row gets its own values, so a field copied to the wrong row or column shows up. Row
        // 4 starts as 104 204 04 14.
        for (int i = 0; i < 10; ++i) {
            std::snprintf(ProgData.volt[i], 4, "%03d", 100 + i);
            std::snprintf(ProgData.curr[i], 4, "%03d", 200 + i);
            std::snprintf(ProgData.min[i], 3, "%02d", i);
            std::snprintf(ProgData.sec[i], 3, "%02d", 10 + i);
        }
        std::strcpy(ProgData.volt[3], "125");
        std::strcpy(ProgData.curr[3], "050");
        std::strcpy(ProgData.min[3], "01");
        std::strcpy(ProgData.sec[3], "30");
        prog_filename[0] = '\0';
    }
    static std::string step_of(const ProgRec& r, int i)
    {
        return std::string(r.volt[i]) + " " + r.curr[i] + " " + r.min[i] + " " + r.sec[i];
    }
};

TEST_F(ProgEdit, OpensFromTheRecordsAndCloseCopiesTheFields)
{
    step_golden("progedit_open");
    step_click(button_x, button_y(CLOSE));
    run(Read_Prog);
    EXPECT_EQ(prog_command, 5);
    EXPECT_EQ(edited, 0);
    EXPECT_STREQ(prog_filename, "") << "nothing was edited";
    EXPECT_EQ(step_of(ProgData, 3), "125 050 01 30");
    EXPECT_EQ(command_list(), "") << "the editor never talks to the supply";
}

TEST_F(ProgEdit, TitleNamesTheFile)
{
    std::strcpy(prog_filename, "test1.zul");
    step_golden("progedit_title_test1");
    step_click(button_x, button_y(CLOSE));
    run(Read_Prog);
    std::strcpy(prog_filename, " ");
    step_golden("progedit_title_blank");
    step_click(button_x, button_y(CLOSE));
    run(Read_Prog);
}

TEST_F(ProgEdit, FieldChecksAndTheChangedFlag)
{
    // 5 minutes becomes 05; 75 seconds is refused and the old seconds come back; the edit
    // goes on along Tab even after a refusal.
    step_edit(min_x, row_y(4), "\b\b5\r");
    step_edit(sec_x, row_y(4), "\b\b75\t");
    step_answer(" \r");   // the Tab moved the edit on to step 5's voltage: Enter ends it
    step_golden("progedit_edited");
    step_click(button_x, button_y(CLOSE));
    run(Read_Prog);
    // Only the minutes differ from the seeded row: 14 is the old 10 + 4 that replaced the refused
    // 75.
    EXPECT_EQ(step_of(ProgData, 4), "104 204 05 14");
    EXPECT_EQ(edited, 1);
    EXPECT_STREQ(prog_filename, " ") << "an edited program belongs to no file";
    EXPECT_EQ(prog_command, 5);
}

TEST_F(ProgEdit, TabRunsThroughTheRowAndWrapsFromTheLastField)
{
    // Voltages are stored in tenths and currents in hundredths, so 3 becomes 030 and 0.3 becomes
    // 030 as well. The Tab after the seconds leads to the next row's voltage, where 7 becomes 070.
    step_edit(volt_x, row_y(2), "\b\b\b\b3\t\b\b\b\b0.3\t\b\b4\t\b\b6\t\b\b\b\b7\r");
    step_edit(sec_x, row_y(9), "\b\b5\t\b\b\b\b1\r");
    step_click(button_x, button_y(CLOSE));
    run(Read_Prog);
    EXPECT_EQ(step_of(ProgData, 2), "030 030 04 06");
    EXPECT_STREQ(ProgData.volt[3], "070");
    EXPECT_STREQ(ProgData.sec[9], "05");
    EXPECT_STREQ(ProgData.volt[0], "010");
}

TEST_F(ProgEdit, RunRefusesAFirstStepOfNoTime)
{
    std::strcpy(ProgData.min[0], "00");
    // Row 0 is seeded with 10 seconds, so both parts must be zero for Run to refuse it.
    std::strcpy(ProgData.sec[0], "00");
    step_edit(volt_x, row_y(5), "\b\b\b\b9\r");
    step_click(button_x, button_y(RUN));
    step_golden("progedit_run_refused");
    step_answer(" ");
    step_wait();
    step_click(button_x, button_y(CLOSE));
    run(Read_Prog);
    EXPECT_EQ(prog_command, 5) << "Run did not close the editor";
}

TEST_F(ProgEdit, EveryActionPostsItsCodeCopiesTheFieldsAndPutsTheScreenBack)
{
    struct Case {
        int button;
        int16_t code;
    } cases[] = {{RUN, 1}, {READ, 6}, {CLEAR, 7}, {CLOSE, 5}, {OPEN, 3}, {SAVE, 4}};
    for (const Case& c : cases) {
        // Without fresh records, the 150 left by the previous button would satisfy the check even
        // if this one copied nothing.
        SetUp_records();
        dt::busy_background();
        auto before = dt::screen();
        step_edit(curr_x, row_y(7), "\b\b\b\b1.5\r");
        step_click(button_x, button_y(c.button));
        run(Read_Prog);
        EXPECT_EQ(prog_command, c.code) << "button " << c.button;
        EXPECT_STREQ(ProgData.curr[7], "150") << "button " << c.button;
        EXPECT_EQ(dt::screen(), before) << "button " << c.button;
        if (c.button == SAVE) {
            EXPECT_STREQ(temp_progdata.curr[7], "150");
            // The whole record is compared, so Save must hand over every row and not just the
            // edited field.
            EXPECT_EQ(std::memcmp(&temp_progdata, &ProgData, sizeof ProgData), 0);
        }
    }
}

} // namespace
