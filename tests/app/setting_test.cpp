// SPDX-License-Identifier: GPL-3.0-or-later
// The Setting dialog against the simulated supply: opening values, the checks on edit and on
// OK, the commands OK sends and when, Cancel, Tab, and the screen put back.
#include "tests/support/dialog_fixture.h"

namespace {

using Setting = dt::DialogTest;

// Screen places of the dialog's widgets.
constexpr int volt_x = 340, volt_y = 220, curr_x = 340, curr_y = 245;
constexpr int ok_x = 260, ok_y = 275, cancel_x = 340, cancel_y = 275;

TEST_F(Setting, OpensWithTheSetPointAndCancelSendsNothing)
{
    std::strcpy(SVOLT, "050");
    std::strcpy(SCURR, "150");
    dt::busy_background();
    auto before = dt::screen();
    step_edit(volt_x, volt_y, "\b\b\b\b7\r");
    step_click(cancel_x, cancel_y);
    run(Set_Now);
    EXPECT_EQ(dt::screen(), before) << "the screen under the dialog did not come back";
    EXPECT_EQ(command_list(), "");
    EXPECT_STREQ(SVOLT, "050");
    EXPECT_STREQ(SCURR, "150");
    // Cancel leaves the main loop's next poll nine passes away.
    EXPECT_EQ(timer_count, 9);
}

TEST_F(Setting, TypedVoltageIsNormalisedAndOkSendsBothThenPolls)
{
    std::strcpy(SVOLT, "050");
    std::strcpy(SCURR, "150");
    step_golden("setting_open");
    step_edit(volt_x, volt_y, "\b\b\b\b12\r");
    step_golden("setting_volt12");
    step_click(ok_x, ok_y);
    run(Set_Now);
    auto cmds = commands(true);
    ASSERT_GE(cmds.size(), 3u) << command_list(true);
    // The last three: VOLT, CURR, then the status poll about a second later.
    auto n = cmds.size();
    EXPECT_EQ(cmds[n - 3].text, "VOLT120");
    EXPECT_EQ(cmds[n - 2].text, "CURR150");
    EXPECT_EQ(cmds[n - 1].text, "GETD");
    EXPECT_GE(cmds[n - 1].time - cmds[n - 2].end, 0.95);
    EXPECT_LT(cmds[n - 1].time - cmds[n - 2].end, 3.0);
    EXPECT_STREQ(SVOLT, "120");
    EXPECT_STREQ(SCURR, "150");
    EXPECT_EQ(timer_count, 9);
    {
        auto lock = sim->sim().lock();
        EXPECT_EQ(sim->sim().supply().vset(), 120);
        EXPECT_EQ(sim->sim().supply().cset(), 150);
    }
}

TEST_F(Setting, ACurrentAboveTheLimitIsRefusedAndTheOldTextComesBack)
{
    std::strcpy(SVOLT, "050");
    std::strcpy(SCURR, "150");
    step_edit(curr_x, curr_y, "\b\b\b\b3.7\r");
    step_golden("setting_invalid_data");
    step_answer(" ");
    step_wait();
    step_golden("setting_open");   // 1.50 is back and the box is gone
    step_click(ok_x, ok_y);
    run(Set_Now);
    std::string cmds = command_list();
    EXPECT_EQ(cmds, "VOLT050 CURR150");
}

TEST_F(Setting, OkWithAnInvalidOpeningCurrentSendsNothingUntilItIsMended)
{
    std::strcpy(SVOLT, "050");
    std::strcpy(SCURR, "000");
    std::vector<uint8_t> open_screen;
    step_snapshot(open_screen);
    step_click(ok_x, ok_y);
    step_answer(" ");
    step([&] { EXPECT_EQ(dt::screen(), open_screen) << "the box left something on the dialog"; });
    step_edit(curr_x, curr_y, "\b\b\b\b0.01\r");
    step_click(ok_x, ok_y);
    run(Set_Now);
    EXPECT_EQ(command_list(), "VOLT050 CURR001");
}

TEST_F(Setting, TabMovesTheEditFromVoltageToCurrentOnly)
{
    std::strcpy(SVOLT, "050");
    std::strcpy(SCURR, "150");
    // Voltage, Tab, and the current edit takes the next keys; Tab there ends the editing,
    // so the next step (a click on OK) is taken at a poll.
    step_edit(volt_x, volt_y, "\b\b\b\b7\t\b\b\b\b2\t");
    step_click(ok_x, ok_y);
    run(Set_Now);
    EXPECT_EQ(command_list(), "VOLT070 CURR200");
}

} // namespace
