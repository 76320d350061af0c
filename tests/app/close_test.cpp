// SPDX-License-Identifier: GPL-3.0-or-later
// The window's close button anywhere in the program: from the main menu it is Exit; in the
// program editor and the Pre-set dialog with changes it first gives their own save prompt,
// as their Close would; during a program run STOP goes out before ENDS. In every case the
// program then ends with ENDS and exit code 0.
#include "tests/support/e2e.h"
#include "tests/support/steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace steps;

// Preset 1's voltage becomes 12.0 in the Pre-set dialog.
const char* const edit_preset1 = "move 240 139\npress\nrelease\n"
                                 "key Backspace\nkey Backspace\nkey Backspace\nkey Backspace\n"
                                 "text 12\nkey Enter\n";

// Whether a snapshot shows a yes/no box over the dialog: its red text where the box lies.
bool shows_prompt(const std::string& png) {
    e2e::Picture p;
    return p.load(png) && p.count(4, 160, 215, 460, 250) > 200;
}

TEST(Close, WithChangesTheDialogsOwnSavePromptComesFirst) {
    const struct {
        const char* name;
        std::string script;   // up to the close request
        const char* answer;
        int stores;           // PROM commands expected after the answer
    } cases[] = {
        {"program editor, no", std::string(open_editor) + edit_seconds0, "n", 0},
        // The close comes while the seconds field is still being edited.
        {"program editor, mid-edit", std::string(open_editor) + "move 338 150\npress\nrelease\n"
                                     "key Backspace\nkey Backspace\ntext 30\n", "n", 0},
        {"pre-set dialog, yes", std::string("alt r\nkey p\n") + edit_preset1, "y", 9},
        {"pre-set dialog, no", std::string("alt r\nkey p\n") + edit_preset1, "n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Session s;
        const auto r = s.run({.script = c.script + "close\nsnapshot prompt.png\nkey " + c.answer +
                                        "\nsnapshot still-running.png\n"});
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        EXPECT_TRUE(shows_prompt(s.path("prompt.png"))) << "no save prompt";
        EXPECT_FALSE(std::filesystem::exists(s.path("still-running.png"))) << "did not end";
        const auto cmds = r.texts({"GETD"});
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds.back(), "ENDS");
        int proms = 0;
        for (const auto& t : cmds) proms += t.rfind("PROM", 0) == 0;
        EXPECT_EQ(proms, c.stores);
        if (c.stores) {
            EXPECT_GE(r.find("PROM1120100"), 0);
        }
    }
}

TEST(Close, DuringARunStopGoesOutBeforeEnds) {
    e2e::Session s;
    const auto r = s.run({.script = std::string(open_editor) + edit_seconds0 + editor_run + cycle_ok +
                                    "snapshot running.png\nclose\nsnapshot still-running.png\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_FALSE(std::filesystem::exists(s.path("still-running.png"))) << "did not end";
    const auto cmds = r.texts({"GETD", "GEEP"});
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2], "STOP");
    EXPECT_EQ(cmds.back(), "ENDS");
    EXPECT_GE(r.find("RUNP0"), 0);
}

} // namespace
