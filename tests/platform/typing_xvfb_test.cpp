// SPDX-License-Identifier: GPL-3.0-or-later
// Typing in the real window as a person does, through the X server (xdotool, with a Shift
// press and release for every capital): a name typed at 12 keys a second into File Save and
// OK clicked half a second later saves under the whole name. The zulan binary on an X server
// of the test's own; a script opens the dialog and then waits while the person types.
#include "tests/support/e2e.h"
#include "tests/support/xserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using test_support::have;
using test_support::PrivateXServer;

TEST(Typing, ANameTypedWithShiftThenOkSavesTheWholeName) {
    if (!have("Xvfb") || !have("xdotool"))
        GTEST_SKIP() << "needs Xvfb and xdotool (scripts/deps.sh installs them)";
    PrivateXServer x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    e2e::Session s;
    bool typed = false;
    const auto r = s.run({
        .script = "alt r\nkey Down\nkey Enter\n"           // the program editor
                  "move 410 310\npress\nrelease\n"          // its Save: File Save
                  "snapshot save.png\n"
                  "wait 8000\n",                            // the person at the keyboard
        .args = {"--scale=1"},
        .headless = false,
        .env = {{"DISPLAY", x.display()}},
        .timeout_s = 120,
        .during = [&](e2e::Session& session) {
            if (!session.wait_for_file("save.png", 60))
                return;
            // Into the name field, its text cleared, the name, and OK 0.5 s later.
            typed = x.xdotool("search --sync --name '^ZULAN$' windowfocus --sync %1 "
                              "mousemove --sync --window %1 310 230 click 1 sleep 0.3 "
                              "key --delay 83 BackSpace BackSpace BackSpace BackSpace "
                              "BackSpace BackSpace BackSpace BackSpace "
                              "type --delay 83 PSUTEST") &&
                    x.xdotool("sleep 0.5 search --name '^ZULAN$' "
                              "mousemove --sync --window %1 268 275 click 1");
        },
    });
    ASSERT_TRUE(typed) << r.err();
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_TRUE(std::filesystem::exists(s.path("PSUTEST.zul")))
        << "saved instead: " << [&] {
               std::string names;
               for (const auto& e : std::filesystem::directory_iterator(s.dir()))
                   if (e.path().extension() == ".zul")
                       names += e.path().filename().string() + " ";
               return names;
           }();
}

} // namespace
