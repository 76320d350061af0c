// SPDX-License-Identifier: GPL-3.0-or-later
// File Open and File Save: the opening name, the name checks and their boxes, a missing
// file, an existing file and the overwrite question, the upper-case extension.
#include "tests/support/dialog_fixture.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Screen points inside the dialog: the name field, then the OK and Cancel buttons; both dialogs
// are driven with the same ones.
constexpr int name_x = 310, name_y = 230, ok_x = 268, ok_y = 275, cancel_x = 350, cancel_y = 275;
// Eight backspaces empty the field only because it holds the name without its extension: "default"
// takes seven and "test1" five, while "test1.zul" would need nine.
const std::string clear_name = "\b\b\b\b\b\b\b\b";

// Gives each test an empty directory of its own as the current one, so the relative names used by
// the dialogs, touch() and fs::exists() all meet there. Steps are queued first and played when
// run() opens the dialog.
class FileDialogs : public dt::DialogTest {
protected:
    fs::path dir, old_cwd;
    void SetUp() override
    {
        dt::DialogTest::SetUp();
        // The process id keeps test processes running side by side out of each other's files;
        // remove_all then clears what an aborted run with the same id left.
        dir = fs::temp_directory_path() / ("zulan_filedialog_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        old_cwd = fs::current_path();
        fs::current_path(dir);
        prog_filename[0] = '\0';
        // No test expects -1, so a dialog that returns without setting its result is noticed. The
        // results checked are 0 for a chosen name, 1 for Cancel and 2 for a declined overwrite.
        file_cancel = -1;
    }
    void TearDown() override
    {
        // Leave the directory before deleting it, or the process would be left with a current
        // directory that no longer exists.
        fs::current_path(old_cwd);
        fs::remove_all(dir);
        dt::DialogTest::TearDown();
    }
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the dialog looks for it.
    static void touch(const char* name) { std::ofstream(name) << "100 200 01 02\r\n"; }
};

TEST_F(FileDialogs, OpenShowsDefaultAndCancelChoosesNothing)
{
    dt::busy_background();
    auto before = dt::screen();
    setfillstyle(SOLID_FILL, 1);
    step_click(cancel_x, cancel_y);
    run(Open_Filename);
    EXPECT_EQ(dt::screen(), before);
    EXPECT_EQ(file_cancel, 1);
    EXPECT_STREQ(prog_filename, "");

    bar(0, 0, getmaxx(), getmaxy());
    // A name of one space opens with the default picture too, and Cancel must hand the space back
    // rather than the default shown.
    std::strcpy(prog_filename, " ");
    step_golden("filedialog_open_default");
    step_click(cancel_x, cancel_y);
    run(Open_Filename);
    EXPECT_STREQ(prog_filename, " ");
}

TEST_F(FileDialogs, SaveANewNameAndTheDefault)
{
    step_golden("filedialog_save_default");
    step_click(ok_x, ok_y);
    run(Save_Filename);
    EXPECT_EQ(file_cancel, 0);
    EXPECT_STREQ(prog_filename, "default.zul");

    step_edit(name_x, name_y, clear_name + "test1\r");
    step_click(ok_x, ok_y);
    run(Save_Filename);
    EXPECT_EQ(file_cancel, 0);
    EXPECT_STREQ(prog_filename, "test1.zul");
    EXPECT_FALSE(fs::exists("test1.zul")) << "the dialog only chooses the name";
}

TEST_F(FileDialogs, SaveOverAnExistingFileAsks)
{
    touch("test1.zul");
    std::strcpy(prog_filename, "test1.zul");
    step_golden("filedialog_save_test1");
    step_click(ok_x, ok_y);
    step_golden("filedialog_overwrite");
    step_answer("N");
    run(Save_Filename);
    EXPECT_EQ(file_cancel, 2);
    EXPECT_STREQ(prog_filename, "test1.zul");

    // Declining left test1.zul as the name, so OK without an edit meets the same file and asks
    // again; this time a lower-case y accepts.
    step_click(ok_x, ok_y);
    step_answer("y");
    run(Save_Filename);
    EXPECT_EQ(file_cancel, 0);

    // Only the upper-case file exists: that is the file the name stands for.
    touch("OLD.ZUL");
    step_edit(name_x, name_y, clear_name + "OLD\r");
    step_click(ok_x, ok_y);
    step_answer("Y");
    run(Save_Filename);
    EXPECT_EQ(file_cancel, 0);
    EXPECT_STREQ(prog_filename, "OLD.ZUL");
}

TEST_F(FileDialogs, EmptyAndInvalidNamesAreRefused)
{
    // Open checks the name when the edit ends.
    step_edit(name_x, name_y, clear_name + "\r");
    step_golden("filedialog_empty_input");
    step_answer(" ");
    step_edit(name_x, name_y, clear_name + "a-b\r");
    step_golden("filedialog_invalid_input");
    step_answer(" ");
    step_edit(name_x, name_y, clear_name + "x.y\r");
    step_answer(" ");
    step_wait();
    step_golden("filedialog_open_default_again");
    step_click(cancel_x, cancel_y);
    run(Open_Filename);
    EXPECT_EQ(file_cancel, 1);

    // Save checks it on OK, and the text from before the edit comes back.
    step_edit(name_x, name_y, clear_name + "\r");
    step_click(ok_x, ok_y);
    step_answer(" ");
    step_edit(name_x, name_y, clear_name + "my-file\r");
    step_click(ok_x, ok_y);
    step_answer(" ");
    step_wait();
    step_golden("filedialog_save_default");
    step_click(cancel_x, cancel_y);
    run(Save_Filename);
    EXPECT_EQ(file_cancel, 1);
    EXPECT_STREQ(prog_filename, "");
}

TEST_F(FileDialogs, OpenAMissingFileAndAnExistingOne)
{
    std::strcpy(prog_filename, "test1.zul");
    step_edit(name_x, name_y, clear_name + "nothere\r");
    step_click(ok_x, ok_y);
    step_golden("filedialog_file_open_error");
    step_answer(" ");
    step_wait();
    step_golden("filedialog_open_test1");   // the field shows the file in use again
    step_click(cancel_x, cancel_y);
    run(Open_Filename);
    EXPECT_EQ(file_cancel, 1);
    EXPECT_STREQ(prog_filename, "test1.zul");

    touch("prog2.zul");
    touch("UPPER.ZUL");
    step_edit(name_x, name_y, clear_name + "prog2\r");
    step_click(ok_x, ok_y);
    run(Open_Filename);
    EXPECT_EQ(file_cancel, 0);
    EXPECT_STREQ(prog_filename, "prog2.zul");

    // The field now starts from prog2, the name the previous run chose. Only UPPER.ZUL exists, so
    // the typed UPPER must come back with the upper-case extension.
    step_edit(name_x, name_y, clear_name + "UPPER\r");
    step_click(ok_x, ok_y);
    run(Open_Filename);
    EXPECT_EQ(file_cancel, 0);
    EXPECT_STREQ(prog_filename, "UPPER.ZUL");
    // Covers all three runs above: choosing a file, or failing to, sends the supply nothing.
    EXPECT_EQ(command_list(), "");
}

} // namespace
