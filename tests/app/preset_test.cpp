// SPDX-License-Identifier: GPL-3.0-or-later
// The Pre-set dialog against the simulated supply: opening rows, Run's commands and their
// order and spacing, Read, Close and the changed flag, checks and Tab order.
#include "tests/support/dialog_fixture.h"

#include <functional>

namespace {

int row_y(int i) { return 139 + 24 * i; }
constexpr int radio_x = 190, volt_x = 240, curr_x = 310;
constexpr int run_x = 400, run_y = 150, read_x = 400, read_y = 180, close_x = 400, close_y = 210;

class Preset : public dt::DialogTest {
protected:
    void SetUp() override
    {
        dt::DialogTest::SetUp();
        std::strcpy(PreSetData.loc, "123456789");
        for (int i = 0; i < 9; ++i) {
            std::snprintf(PreSetData.volt[i], 4, "%03d", 10 * (i + 1));
            std::snprintf(PreSetData.curr[i], 4, "%03d", 20 + i);
        }
        std::strcpy(PreSetData.volt[0], "120");
        std::strcpy(PreSetData.curr[0], "250");
        std::strcpy(SVOLT, "050");
        std::strcpy(SCURR, "100");
    }
    std::string record(int i) { return std::string(PreSetData.volt[i]) + "/" + PreSetData.curr[i]; }
};

TEST_F(Preset, RunStoresTheSelectedMemoryFirstAndRecallsIt)
{
    dt::busy_background();
    auto before = dt::screen();
    step_click(radio_x, row_y(4));
    step_click(run_x, run_y);
    step_click(close_x, close_y);
    run(Read_PreSet);
    EXPECT_EQ(dt::screen(), before);
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 10u) << command_list();
    EXPECT_EQ(cmds[0].text, "PROM5050024");
    EXPECT_EQ(cmds[1].text, "RUNM5");
    EXPECT_GE(cmds[1].time - cmds[0].end, 0.1) << "RUNM follows PROM too soon";
    const char* rest[] = {"PROM1120250", "PROM2020021", "PROM3030022", "PROM4040023",
                          "PROM6060025", "PROM7070026", "PROM8080027", "PROM9090028"};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(cmds[2 + k].text, rest[k]);
    // The recalled memory is now the set-point, voltage and current.
    EXPECT_STREQ(SVOLT, "050");
    EXPECT_STREQ(SCURR, "024");
    EXPECT_EQ(prog_command, 8);
    EXPECT_EQ(edited, 0) << "Run stored everything";
    auto lock = sim->sim().lock();
    EXPECT_EQ(sim->sim().supply().memory[4].volt, 50);
    EXPECT_EQ(sim->sim().supply().memory[0].curr, 250);
}

// What Run may send is what a Read or the operator gave, within the limits: a memory of
// 0.00 A from the supply goes back as it is; an unread or an over-limit preset stops it all.
TEST_F(Preset, RunSendsOnlyReadOrGivenPresetsWithinTheLimits)
{
    const struct {
        const char* name;
        std::function<void()> prepare;
        bool sent;
    } cases[] = {
        {"a memory of 0.00 A", [] { std::strcpy(PreSetData.curr[3], "000"); }, true},
        {"memory 7 unread", [] { preset_known[6] = KNOWN_VOLT; }, false},
        {"memory 2 beyond the limits", [] { std::strcpy(PreSetData.volt[1], "301"); }, false},
    };
    bool first = true;
    for (const auto& c : cases) {
        if (!first) {   // each case on a fresh fixture
            TearDown();
            SetUp();
        }
        first = false;
        c.prepare();
        sim->clear_log();
        step_click(run_x, run_y);
        if (!c.sent) {
            // "Invalid Data": the box's red text over the dialog.
            step([name = c.name] {
                const auto px = dt::screen();
                int red = 0;
                for (int y = 200; y <= 267; ++y)
                    for (int x = 190; x <= 430; ++x) red += px[y * display::width() + x] == 4;
                EXPECT_GT(red, 100) << name << ": no box";
            });
            step_answer(" ");
        }
        step_click(close_x, close_y);
        run(Read_PreSet);
        EXPECT_EQ(commands().size(), c.sent ? 10u : 0u) << c.name << ": " << command_list();
    }
}

TEST_F(Preset, OpensWithTheRecordsAndTheFirstRowSelected)
{
    step_golden("preset_open");
    step_click(close_x, close_y);
    run(Read_PreSet);
    EXPECT_EQ(command_list(), "") << "Close sends nothing";
    EXPECT_EQ(prog_command, 8);
    EXPECT_EQ(edited, 0);
    EXPECT_EQ(record(0), "120/250");
}

TEST_F(Preset, ARadioClickCountsAsAChange)
{
    step_click(radio_x, row_y(2));
    step_golden("preset_radio3");
    step_click(close_x, close_y);
    run(Read_PreSet);
    EXPECT_EQ(command_list(), "");
    EXPECT_EQ(edited, 1);
    EXPECT_EQ(prog_command, 8);
}

TEST_F(Preset, ReadRefreshesEveryRowAndClearsTheChangedFlag)
{
    {
        auto lock = sim->sim().lock();
        for (int i = 0; i < 9; ++i) sim->sim().supply().memory[i] = {200 + i, 100 + 10 * i};
    }
    step_edit(volt_x, row_y(3), "\b\b\b\b9\r");
    step_click(read_x, read_y);
    step_golden("preset_read");
    step_click(close_x, close_y);
    run(Read_PreSet);
    EXPECT_EQ(command_list(), "GETM0");
    EXPECT_EQ(edited, 0);
    for (int i = 0; i < 9; ++i) {
        char want[32];
        std::snprintf(want, sizeof want, "%03d/%03d", 200 + i, 100 + 10 * i);
        EXPECT_EQ(record(i), want) << "row " << i;
    }
}

TEST_F(Preset, EditsAreCheckedAndTabRunsRowByRowAndWraps)
{
    // 0.05 V is refused and the old text comes back; 0 is taken as 00.0.
    step_edit(volt_x, row_y(1), "\b\b\b\b0.05\r");
    step_answer(" ");
    step_edit(volt_x, row_y(2), "\b\b\b\b0\r");
    // Row 8's current, Tab: the first row's voltage is edited next.
    step_edit(curr_x, row_y(8), "\b\b\b\b1\t\b\b\b\b7\t\b\b\b\b0.5\r");
    step_click(close_x, close_y);
    run(Read_PreSet);
    EXPECT_EQ(edited, 1);
    EXPECT_EQ(record(1), "020/021");
    EXPECT_EQ(record(2), "000/022");
    EXPECT_EQ(record(8), "090/100");
    EXPECT_EQ(record(0), "070/050");
}

} // namespace
