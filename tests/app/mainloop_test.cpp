// SPDX-License-Identifier: GPL-3.0-or-later
// The main loop's dispatch of the Remote menu and of the codes the dialogs post, end to end:
// where it opens which dialog, what it sends, and how it handles a program file that cannot
// be written (reported, and the changes offered for saving again rather than dropped).
#include "tests/support/e2e.h"
#include "tests/support/steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace steps;


// Red text in the message boxes' first line: the Y/N prompts start at x 165, left of the
// "File open error." box's frame (x 190), whose text starts at x 250.
bool shows_prompt(const e2e::Picture& p) { return p.count(4, 165, 216, 189, 230) > 0; }
bool shows_file_error(const e2e::Picture& p) {
    return p.count(4, 250, 216, 380, 230) > 0 && p.count(4, 165, 216, 189, 230) == 0 &&
           p.at(190, 200) != 1;
}

e2e::Picture picture(const e2e::Session& s, const char* name) {
    e2e::Picture p;
    EXPECT_TRUE(p.load(s.path(name))) << name;
    return p;
}

// "P" in the open menu is "&Pre-set", the first entry with that hot key; closing it without
// a change stores nothing and gives back the main screen.
TEST(MainLoop, HotKeyPOpensPresetAndAnUnchangedCloseSendsNothing) {
    e2e::Session s;
    const auto r = s.run({.script = "snapshot start.png\n"
                                    "alt r\nkey p\n"
                                    "snapshot preset.png\n"
                                    "move 400 210\npress\nrelease\n"   // Close
                                    "snapshot back.png\n"
                                    "key Esc\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    const auto p = picture(s, "preset.png");
    EXPECT_EQ(p.at(172, 87), 7) << "the Pre-set frame is up";
    EXPECT_EQ(r.count("PROM"), 0);
    EXPECT_EQ(r.texts({"GETD"}),
              (std::vector<std::string>{"GMAX", "GETM0", "GETP", "GEEP", "SESS", "ENDS"}));
    EXPECT_TRUE(e2e::same_picture(s.path("start.png"), s.path("back.png")));
}

// The editor's Save to a name that cannot be written (here a directory is in the way): the
// "File open error." box, nothing destroyed, the editor back.
TEST(MainLoop, SaveThatCannotBeWrittenIsReported) {
    e2e::Session s;
    std::filesystem::create_directory(s.path("default.zul"));
    const auto r = s.run({.script = std::string(open_editor) + edit_step0 + editor_save +
                                    file_ok + "key y\n"      // overwrite "default.zul"
                                    "snapshot error.png\n"
                                    "key Space\n"
                                    "snapshot editor.png\n"
                                    // The close button in the editor with the changes
                                    // still unsaved: the editor's save prompt first.
                                    "close\n"
                                    "snapshot prompt.png\n"
                                    "key n\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_EQ(r.texts({"GETD"}).back(), "ENDS");
    EXPECT_TRUE(shows_file_error(picture(s, "error.png")));
    EXPECT_EQ(picture(s, "editor.png").at(52, 82), 7) << "the editor is open again";
    EXPECT_TRUE(shows_prompt(picture(s, "prompt.png")));
    EXPECT_TRUE(std::filesystem::is_directory(s.path("default.zul")));
}

// Closing the editor with changes: yes to the prompt, the file cannot be written, the error
// is shown and the prompt comes again; no then closes without saving.
TEST(MainLoop, FailedSaveInThePromptAsksAgain) {
    e2e::Session s;
    std::filesystem::create_directory(s.path("default.zul"));
    const auto r = s.run({.script = std::string("snapshot start.png\n") + open_editor +
                                    edit_step0 + editor_close +
                                    "snapshot prompt1.png\n"
                                    "key y\n" + file_ok + "key y\n"
                                    "snapshot error.png\n"
                                    "key Space\n"
                                    "snapshot prompt2.png\n"
                                    "key n\n"
                                    "snapshot back.png\n"
                                    "key Esc\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_TRUE(shows_prompt(picture(s, "prompt1.png")));
    EXPECT_TRUE(shows_file_error(picture(s, "error.png")));
    EXPECT_TRUE(shows_prompt(picture(s, "prompt2.png"))) << "the changes are offered again";
    EXPECT_TRUE(e2e::same_picture(s.path("start.png"), s.path("back.png")));
    EXPECT_TRUE(std::filesystem::is_directory(s.path("default.zul")));
    EXPECT_EQ(r.texts({"GETD"}),
              (std::vector<std::string>{"GMAX", "GETM0", "GETP", "GEEP", "SESS", "ENDS"}));
}

// Closing the editor with changes and saving them: the file holds the edited step.
TEST(MainLoop, PromptSavesTheEditedProgram) {
    e2e::Session s;
    const auto r = s.run({.script = std::string(open_editor) + edit_step0 + editor_close +
                                    "key y\n" + file_ok +
                                    "snapshot back.png\n"
                                    "key Esc\n"});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    std::ifstream f(s.path("default.zul"), std::ios::binary);
    std::string first;
    ASSERT_TRUE(std::getline(f, first)) << "default.zul was not written";
    EXPECT_EQ(first.substr(0, 4), "120 ");
}

} // namespace
