// SPDX-License-Identifier: GPL-3.0-or-later
// Running a program: the cycle dialog (its field, what OK sends, Cancel) and the run
// monitor (its message, the completion text once the supply has finished, Stop).
#include "tests/support/dialog_fixture.h"

namespace {

constexpr int cycle_x = 353, cycle_y = 220, ok_x = 268, ok_y = 320, cancel_x = 340, cancel_y = 320;
constexpr int stop_x = 325, stop_y = 265;

class ProgRun : public dt::DialogTest {
protected:
    void SetUp() override
    {
        dt::DialogTest::SetUp();
        // Voltage and current are three digits plus the terminator, which fills the 4 bytes
        // snprintf may write; each step differs, so a mixed-up order would show.
        for (int i = 0; i < 10; ++i) {
            std::snprintf(ProgData.volt[i], 4, "%03d", 100 + i);
            std::snprintf(ProgData.curr[i], 4, "%03d", 200 + i);
            std::strcpy(ProgData.min[i], "00");
            std::strcpy(ProgData.sec[i], "00");
        }
        std::strcpy(ProgData.sec[0], "02");
        std::strcpy(prog_filename, "test1.zul");
    }
    // A step that comes back at every later poll until pred holds.
    struct Until {
        std::function<bool()> pred;
        void operator()() const
        {
            // Putting the copy at the front keeps the steps queued behind it waiting, so their
            // order holds.
            if (!pred()) dt::driver.steps.push_front(*this);
        }
    };
    void step_until(std::function<bool()> pred) { step(Until{std::move(pred)}); }
    // Starts a run behind the dialog's back, leaving nothing of the exchange in the ring.
    void start_run(const char* command)
    {
        Ser_Com << command;
        // A failed assertion returns from this helper only; the calling test goes on.
        ASSERT_TRUE(sim->wait_received(command));
        sim->wait_quiet();
        // Whatever the supply answered is read out here, or the monitor would take it for a reply
        // to its own first command.
        char c;
        while (Ser_Com.startbuf != Ser_Com.endbuf) Ser_Com >> c;
        sim->clear_log();
    }
    // The expected text as command_list() joins it: step 0 gives "PROP01002000002 ", that is 100,
    // 200, 00 and 02. The trailing space lets a test append the RUNP command directly.
    std::string downloads()
    {
        std::string s;
        for (int i = 0; i < 10; ++i) {
            char line[24];
            std::snprintf(line, sizeof line, "PROP%d%s%s%s%s ", i, ProgData.volt[i], ProgData.curr[i],
                          ProgData.min[i], ProgData.sec[i]);
            s += line;
        }
        return s;
    }
};

TEST_F(ProgRun, OkAtOnceDownloadsTheStepsAndStartsWithZeroCycles)
{
    dt::busy_background();
    auto before = dt::screen();
    step_click(ok_x, ok_y);
    run(Get_Prog_Cycle);
    EXPECT_EQ(dt::screen(), before);
    EXPECT_EQ(command_list(), downloads() + "RUNP0");
    EXPECT_EQ(prog_command, 2);
    // One status poll right after the start, about a second after the box closed.
    auto all = commands(true);
    size_t k = 0;
    while (k < all.size() && all[k].text != "RUNP0") ++k;
    // Fails both when RUNP0 is missing and when nothing follows it, so all[k + 1] below exists.
    ASSERT_LT(k + 1, all.size()) << command_list(true);
    EXPECT_EQ(all[k + 1].text, "GETD");
    EXPECT_GE(all[k + 1].time - all[k].end, 0.95);
}

TEST_F(ProgRun, TheCycleFieldTakesOneDigit)
{
    step_golden("progrun_cycle_open");
    // Backspace empties the field, then a letter is entered; further down the empty field alone is
    // refused too.
    step_edit(cycle_x, cycle_y, "\bx\r");
    step_golden("progrun_cycle_invalid");
    step_answer(" ");
    step_edit(cycle_x, cycle_y, "\b\r");
    step_answer(" ");
    step_wait();
    step_golden("progrun_cycle_open");   // 0 is back
    step_edit(cycle_x, cycle_y, "\b5\r");
    step_click(ok_x, ok_y);
    run(Get_Prog_Cycle);
    EXPECT_EQ(command_list(), downloads() + "RUNP5");
    EXPECT_EQ(prog_command, 2);
}

TEST_F(ProgRun, CancelSendsNothing)
{
    // Starts from a value other than 0, so that the 0 checked at the end must come from Cancel.
    prog_command = 1;
    step_edit(cycle_x, cycle_y, "\b3\r");
    step_click(cancel_x, cancel_y);
    run(Get_Prog_Cycle);
    EXPECT_EQ(command_list(), "");
    EXPECT_EQ(prog_command, 0);
}

TEST_F(ProgRun, MonitorShowsTheRunThenItsCompletionAndStopStops)
{
    {
        auto lock = sim->sim().lock();
        for (int i = 0; i < 10; ++i) sim->sim().supply().program[i] = {100, 200, 0, 0};
        // Only step 0 has a duration, so one cycle ends after about three seconds and the
        // completion text can be awaited.
        sim->sim().supply().program[0].sec = 3;
    }
    start_run("RUNP1\r");
    auto blue = dt::screen();
    step_golden("progrun_running");
    step_until([] { return NormData.mode < 2; });
    step_wait();
    step_golden("progrun_completed");
    step_click(stop_x, stop_y);
    // The steps above are only queued and take place inside run(), so this is set before any of
    // them.
    prog_command = 2;
    run(Run_Prog);
    EXPECT_EQ(dt::screen(), blue);
    EXPECT_EQ(command_list(), "STOP");
    EXPECT_EQ(prog_command, 0);
}

TEST_F(ProgRun, MonitorNamesTheDefaultSettingWithoutAFile)
{
    std::strcpy(prog_filename, " ");
    {
        auto lock = sim->sim().lock();
        // One minute for step 0, far longer than the test needs, so the run can't have ended by
        // itself before Stop is clicked.
        sim->sim().supply().program[0] = {100, 200, 1, 0};
    }
    start_run("RUNP0\r");
    step_golden("progrun_default");
    step_click(stop_x, stop_y);
    run(Run_Prog);
    auto lock = sim->sim().lock();
    EXPECT_FALSE(sim->sim().supply().running()) << "Stop did not stop the run";
}

} // namespace
