// SPDX-License-Identifier: GPL-3.0-or-later
// One supply's core of zulctl serve in-process against the simulated supply: what it sends,
// what it refuses before sending, and what it knows of a supply that went away and came back.
#include "ctl/serve/core.h"

#include "ctl/say.h"
#include "tests/support/files.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::SimSupply;

std::vector<std::string> lines(const SimSupply& sim) {
    std::vector<std::string> out;
    for (const auto& c : sim.commands())
        out.push_back(c.text);
    return out;
}

core::Config config_for(const std::string& path) {
    core::Config c;
    c.name = "psu";
    c.port = path;
    c.where = {path};
    c.interval_s = 0.05;
    return c;
}

frontend::Snapshot known(const core::Core& core) {
    frontend::Snapshot s;
    core.fill(s);
    return s;
}

// Polls until the snapshot says what is wanted, within a scaled limit.
template <class F>
bool poll_until(core::Core& core, F wanted, double seconds = 10) {
    const double end = steady_now() + test_support::limit(seconds);
    while (steady_now() < end) {
        core.poll();
        if (wanted(known(core)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Core, ASettingBeyondTheLimitsIsRefusedBeforeAnyByte) {
    SimSupply sim("--vmax 150 --cmax 120");
    core::Core core(config_for(sim.path()));
    ASSERT_EQ(core.start(false), EXIT_DONE);
    const frontend::Snapshot s = known(core);
    EXPECT_TRUE(s.limits_current());
    EXPECT_DOUBLE_EQ(s.limit_voltage_V, 15.0);
    EXPECT_DOUBLE_EQ(s.limit_current_A, 1.2);
    EXPECT_TRUE(s.set_point_current());
    EXPECT_DOUBLE_EQ(s.set_voltage_V, 5.0);
    ASSERT_FALSE(lines(sim).empty());
    EXPECT_EQ(lines(sim).front(), "GMAX");

    sim.clear_log();
    EXPECT_EQ(core.set_level(1, 151), core::REFUSED);
    EXPECT_EQ(core.set_level(2, 121), core::REFUSED);
    EXPECT_TRUE(lines(sim).empty());
    EXPECT_EQ(core.set_level(1, 150), core::APPLIED);
    EXPECT_EQ(lines(sim), std::vector<std::string>{"VOLT150"});
    EXPECT_DOUBLE_EQ(known(core).set_voltage_V, 15.0);
    EXPECT_EQ(core.finish(EXIT_DONE), EXIT_DONE);
    EXPECT_EQ(lines(sim).back(), "ENDS");
}

// A supply that was away may be another one: nothing it told before holds until it is read
// again, and the first bytes to it after its return are the probe.
TEST(Core, ASupplyBackIsProbedBeforeItsSetPointIsKnownAgain) {
    test_support::TempDir dir;
    const std::string link = dir / "psu";
    SimSupply sim("--link " + link);
    core::Core core(config_for(link));
    ASSERT_EQ(core.start(false), EXIT_DONE);
    ASSERT_TRUE(poll_until(core, [](const frontend::Snapshot& s) { return s.fresh; }));

    sim.sim().hang_up();
    ASSERT_TRUE(poll_until(core, [](const frontend::Snapshot& s) { return s.link == frontend::Snapshot::lost; }));
    const frontend::Snapshot away = known(core);
    EXPECT_FALSE(away.set_point_current());
    EXPECT_FALSE(away.limits_current());
    EXPECT_EQ(core.set_level(1, 60), core::FAILED);

    sim.clear_log();
    sim.sim().come_back();
    ASSERT_TRUE(poll_until(core, [](const frontend::Snapshot& s) { return s.answers() && s.fresh; }));
    const frontend::Snapshot back = known(core);
    EXPECT_EQ(back.returns, 1u);
    EXPECT_TRUE(back.set_point_current());
    EXPECT_TRUE(back.limits_current());
    const auto heard = lines(sim);
    ASSERT_FALSE(heard.empty());
    // What a lost line cut short may be ended first with a lone CR; the probe comes next.
    const auto first = heard.front().empty() && heard.size() > 1 ? heard[1] : heard.front();
    EXPECT_EQ(first, "GMAX");
    core.finish(EXIT_DONE);
}

} // namespace
