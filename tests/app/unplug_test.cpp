// SPDX-License-Identifier: GPL-3.0-or-later
// A USB adapter pulled and plugged back while the program runs: the zulan binary, headless
// and scripted, on a device path (a link, as /dev/serial/by-id names are) that vanishes
// with the line and comes back on a new pseudo-terminal.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The zulan process this test started (a child of this process); 0 when none.
pid_t zulan_child() {
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    pid_t found = 0;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(zulan)") == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid())
            found = pid;
    }
    closedir(proc);
    return found;
}

// Processor time the process has used, in seconds (user and system, all threads).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

TEST(Unplug, TheProgramRidesOutAnUnpluggedAdapterAndPollsAgainWhenItIsBack) {
    char dir[] = "/tmp/zulan-unplug-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyUSB0";
    e2e::Session s("--link " + link);
    zulsim::Simulator& sim = s.supply().sim();

    double lost_at = -1, back_at = -1, cpu_share = -1;
    std::string settings_back;
    constexpr double measured_s = 2.0;
    // The main screen, an outage with the menu opened and closed in it, then the supply
    // back: the script's waits are long enough for the helper below on a loaded machine.
    const auto r = s.run({
        .script = "snapshot up.png\n"
                  "wait 1500\n"
                  "alt r\n"
                  "snapshot outage-menu.png\n"
                  "key Esc\n"
                  "snapshot outage.png\n"
                  "wait 9000\n"
                  "snapshot back.png\n"
                  "alt r\n"
                  "snapshot back-menu.png\n"
                  "key Esc\n"
                  "key Esc\n",
        .args = {"--com2", link},
        .input = "2\n",
        .during =
            [&](e2e::Session& session) {
                if (!session.wait_for_file("up.png"))
                    return;
                sim.hang_up();
                lost_at = sim.clock();
                if (!session.wait_for_file("outage.png"))
                    return;
                // While the device is away the program must sleep, not spin on it.
                const pid_t pid = zulan_child();
                const double cpu0 = pid ? cpu_seconds(pid) : -1;
                const auto t0 = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(measured_s));
                const double cpu1 = pid ? cpu_seconds(pid) : -1;
                const double wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (cpu0 >= 0 && cpu1 >= 0)
                    cpu_share = (cpu1 - cpu0) / wall;
                sim.come_back();
                back_at = sim.clock();
                // The reopened line as the program set it (its end puts the new line's own
                // settings back).
                for (int i = 0; i < 500 && settings_back != "9600 8N1 raw"; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    settings_back = sim.line_settings();
                }
            },
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    ASSERT_GE(lost_at, 0) << "the main screen never came";
    ASSERT_GE(back_at, 0) << "the outage's snapshots never came: the program froze";

    // One line when the device was lost, one when it was back; nothing else.
    const std::regex said("zulan: " + link + ": device lost \\([^)]*\\); it is opened again when it is back\n"
                          "zulan: " + link + ": device back\n");
    EXPECT_TRUE(std::regex_match(r.err(), said)) << r.err();

    printf("CPU share while the device was away: %.1f %% of a core\n", cpu_share * 100);
    EXPECT_GE(cpu_share, 0) << "the zulan process was not found";
    EXPECT_LT(cpu_share, 0.5) << "the program spins while the device is away";

    // Polling again within 2 s of the return, and the orderly end after it.
    int first_after = -1;
    for (size_t i = 0; i < r.commands.size(); ++i)
        if (r.commands[i].time > back_at && r.commands[i].text == "GETD") {
            first_after = static_cast<int>(i);
            break;
        }
    ASSERT_GE(first_after, 0) << "no GETD after the device was back";
    EXPECT_LT(r.commands[first_after].time - back_at, 2.0);
    EXPECT_GE(r.count("GETD"), 5);
    EXPECT_GE(r.find("ENDS", first_after), 0);
    ASSERT_FALSE(r.commands.empty());
    EXPECT_EQ(r.commands.back().text, "ENDS");
    EXPECT_EQ(settings_back, "9600 8N1 raw") << "the reopened line's settings";
    EXPECT_EQ(sim.line_settings(), "38400 8N1 cooked") << "the line's own settings put back";

    // The outage shows only as empty read-outs (no reading the supply did not just give);
    // once it is back, the same main screen as before.
    auto red_in_readouts = [&](const char* name) {
        e2e::Picture p;
        EXPECT_TRUE(p.load(s.path(name))) << name;
        return p.count(4, 573, 58, 611, 96);
    };
    EXPECT_TRUE(e2e::matches_golden(s.path("up.png"), "tests/app/golden/startup_main.png"));
    EXPECT_GT(red_in_readouts("up.png"), 0);
    EXPECT_EQ(red_in_readouts("outage.png"), 0) << "a reading from before the loss is shown";
    EXPECT_TRUE(e2e::same_picture(s.path("back.png"), s.path("up.png")));
    EXPECT_GT(red_in_readouts("back-menu.png"), 0);
    EXPECT_FALSE(e2e::same_picture(s.path("outage-menu.png"), s.path("up.png")));

    sim.stop();
    rmdir(dir);
}

} // namespace
