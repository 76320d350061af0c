// One smoke test of the real window: the zulan binary on an X server of its own (Xvfb), driven
// by xdotool as an operator would drive it: Alt+R, S, a new voltage typed into the Setting
// dialog, OK; the simulated supply receives the VOLT command.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// A private X server, so that windows of tests running beside this one cannot take the
// keyboard focus away. Stopped (by its process id) when the test ends.
class PrivateXServer {
public:
    PrivateXServer() {
        for (int n = 150; n < 250; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
            if (std::filesystem::exists(lock) || std::filesystem::exists(sock))
                continue;
            display_ = ":" + std::to_string(n);
            socket_ = sock;
            break;
        }
        if (display_.empty())
            return;
        const std::string pidfile = std::filesystem::temp_directory_path() /
                                    ("zulan-xvfb-" + display_.substr(1) + ".pid");
        const std::string cmd = "Xvfb " + display_ +
                                " -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 & echo $! > " +
                                pidfile;
        if (std::system(cmd.c_str()) != 0)
            return;
        std::ifstream(pidfile) >> pid_;
        std::filesystem::remove(pidfile);
        for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PrivateXServer() {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }
    bool ready() const { return pid_ > 0 && std::filesystem::exists(socket_); }
    const std::string& display() const { return display_; }

    // Runs xdotool with these arguments on this server; true when it succeeded.
    bool xdotool(const std::string& args) const {
        const std::string cmd = "DISPLAY=" + display_ + " timeout 30 xdotool " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

private:
    std::string display_, socket_;
    int pid_ = 0;
};

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(Window, SettingANewVoltageWithXdotool) {
    if (!have("Xvfb") || !have("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool (scripts/deps.sh installs them)";
    PrivateXServer x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start on " << x.display();

    e2e::Session s;
    bool drove = false;
    const auto r = s.run({
        .args = {"--scale=1"},
        .headless = false,
        .env = {{"DISPLAY", x.display()}},
        .timeout_s = 240,
        .during = [&](e2e::Session& session) {
            // The start-up is over once SESS is in; the window is then mapped and polling.
            if (!session.supply().wait_received("SESS\r", 60))
                return;
            if (!x.xdotool("search --sync --name '^ZULAN$' windowfocus --sync"))
                return;
            // Generous pauses: every step must find the previous one's screen, also on a
            // loaded machine where a status poll can hold the program for a while.
            pause_ms(800);
            x.xdotool("key alt+r");
            pause_ms(1000);
            x.xdotool("key s");                  // Setting
            pause_ms(1500);
            x.xdotool("search --name '^ZULAN$' mousemove --window %1 350 220 click 1");
            pause_ms(1000);                      // the voltage field is in edit now
            x.xdotool("key BackSpace BackSpace BackSpace BackSpace 1 2 Return");
            pause_ms(1000);
            x.xdotool("search --name '^ZULAN$' mousemove --window %1 277 275 click 1");   // OK
            drove = session.supply().wait_received("VOLT120\r", 30);
            pause_ms(500);
            x.xdotool("key Escape");
        },
    });
    EXPECT_TRUE(drove) << "the supply never received VOLT120";
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    const int volt = r.find("VOLT120");
    ASSERT_GE(volt, 0);
    ASSERT_LT(volt + 1, static_cast<int>(r.commands.size()));
    EXPECT_EQ(r.commands[volt + 1].text, "CURR100") << "the current set-point follows";
    EXPECT_EQ(r.commands.back().text, "ENDS");
}

} // namespace
