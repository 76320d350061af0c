// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS shell of the Remote menu, end to end: graphics left, the line on the terminal, the
// command interpreter ($SHELL, else /bin/sh) run on the terminal, then the desktop, the menu
// bar and the status window rebuilt as they were; the supply stays connected throughout.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

const char* const shell_script = "snapshot start.png\n"
                                 "alt r\nkey d\n"
                                 "snapshot back.png\n"
                                 "key Esc\n";

// A command interpreter that says so on the terminal, leaves a mark and exits at once.
std::string make_shell(const e2e::Session& s) {
    const std::string path = s.path("shell.sh");
    std::ofstream(path) << "#!/bin/sh\necho \"the shell ran\"\ntouch shell-ran\nexit 3\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

void expect_rebuilt_main_screen(const e2e::Session& s, const e2e::Outcome& r) {
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_TRUE(e2e::same_picture(s.path("start.png"), s.path("back.png")));
    // Connected throughout: nothing but polls between SESS and the Esc's ENDS.
    EXPECT_EQ(r.texts({"GETD"}),
              (std::vector<std::string>{"GMAX", "GETM0", "GETP", "GEEP", "SESS", "ENDS"}));
}

TEST(DosShell, RunsShellOnTheTerminalAndRebuildsTheScreen) {
    e2e::Session s;
    const auto r = s.run({.script = shell_script, .env = {{"SHELL", make_shell(s)}}});
    expect_rebuilt_main_screen(s, r);
    EXPECT_TRUE(std::filesystem::exists(s.path("shell-ran")));
    const auto line = r.out().find("Type EXIT to return ZULAN.");
    const auto ran = r.out().find("the shell ran");
    ASSERT_NE(line, std::string::npos) << r.out();
    ASSERT_NE(ran, std::string::npos) << r.out();
    EXPECT_LT(line, ran) << "the line comes before the shell runs";
}

// A shell that cannot be started: the text flashes up and the program goes on at once.
TEST(DosShell, MissingShellReturnsAtOnce) {
    e2e::Session s;
    const auto r = s.run({.script = shell_script, .env = {{"SHELL", s.path("no-such-shell")}}});
    expect_rebuilt_main_screen(s, r);
    EXPECT_NE(r.out().find("Type EXIT to return ZULAN."), std::string::npos) << r.out();
}

// Without $SHELL the interpreter is /bin/sh; at the end of its input it exits at once.
TEST(DosShell, WithoutShellVariableRunsBinSh) {
    e2e::Session s;
    const auto r = s.run({.script = shell_script, .unset_env = {"SHELL"}});
    expect_rebuilt_main_screen(s, r);
    EXPECT_NE(r.out().find("Type EXIT to return ZULAN."), std::string::npos) << r.out();
}

// Twice in a row: the rebuilt screen is a whole main screen again, menus included.
TEST(DosShell, TwiceInARowThenTheMenuStillWorks) {
    e2e::Session s;
    const auto r = s.run({.script = "snapshot start.png\n"
                                    "alt r\nkey d\n"
                                    "alt r\nkey d\n"
                                    "snapshot back.png\n"
                                    "alt r\nkey x\n"
                                    "snapshot still-running.png\n",
                          .env = {{"SHELL", make_shell(s)}}});
    expect_rebuilt_main_screen(s, r);
    EXPECT_FALSE(std::filesystem::exists(s.path("still-running.png"))) << "Exit was not chosen";
}

} // namespace
