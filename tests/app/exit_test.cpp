// SPDX-License-Identifier: GPL-3.0-or-later
// The orderly exits of the main loop, end to end: Esc, the menu's Exit and the window's close
// button all leave graphics, send ENDS as the last command and end with exit code 0; other
// keys at the main menu are discarded.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct ExitCase {
    const char* name;
    const char* script;   // after the start snapshot
};

const ExitCase exit_cases[] = {
    {"Esc", "key Esc\n"},
    {"menu Exit by its hot key", "alt r\nkey x\n"},
    {"menu Exit by the arrows", "alt r\nkey Up\nkey Enter\n"},
    {"menu Exit by the mouse", "click 30 5\nmove 40 86\npress\nrelease\n"},
    {"window close button", "close\n"},
};

TEST(Exit, EveryOrderlyExitSendsEndsLastAndEndsWithZero) {
    for (const auto& c : exit_cases) {
        SCOPED_TRACE(c.name);
        e2e::Session s;
        // A script that runs out presses the close button itself: the snapshot after the exit
        // must never be written.
        const auto r = s.run({.script = std::string("snapshot start.png\n") + c.script +
                                        "snapshot still-running.png\n"});
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        EXPECT_TRUE(std::filesystem::exists(s.path("start.png")));
        EXPECT_FALSE(std::filesystem::exists(s.path("still-running.png"))) << "did not exit";
        const auto cmds = r.texts({"GETD"});
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds.back(), "ENDS");
        EXPECT_EQ(r.count("ENDS"), 1);
        EXPECT_EQ(r.find("SESS"), 5) << "ENDS only after the start-up";
    }
}

// Keys that mean nothing at the main menu (letters, Enter, extended keys, Alt with a letter
// that is no title's) are discarded: nothing is sent, nothing drawn, and the program still
// answers Esc afterwards.
TEST(Exit, OtherKeysAreDiscarded) {
    e2e::Session s;
    const auto r = s.run({.script = "snapshot start.png\n"
                                    "key a\nkey Enter\nkey F1\nkey Up\nkey Delete\nkey Space\n"
                                    "alt q\ntext xyz\n"
                                    "snapshot after.png\n"
                                    "key Esc\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_EQ(r.texts({"GETD"}),
              (std::vector<std::string>{"GMAX", "GETM0", "GETP", "GEEP", "SESS", "ENDS"}));
    EXPECT_TRUE(e2e::same_picture(s.path("start.png"), s.path("after.png")));
}

} // namespace
