// SPDX-License-Identifier: GPL-3.0-or-later
// Saving a program file where the disk refuses it, through the program: the editor's Save
// onto a read-only directory and onto a full disk. The "File open error." box is shown, the
// old file keeps every byte, no temporary file is left, and the changes are still marked
// as changed: Close offers to save them again. The program's directory is a small tmpfs of
// its own (mounting needs root; the cases are skipped otherwise); the script and the
// snapshots live outside it, so that only the save meets the fault.
#include "tests/support/e2e.h"
#include "tests/support/steps.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace steps;

namespace fs = std::filesystem;


const std::string old_program = [] {
    std::string s;
    for (int i = 0; i < 10; ++i)
        s += "111 222 33 44\r\n";
    return s;
}();

using test_support::slurp;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// A tmpfs on the session's directory for one test; unmounted before the session removes it.
class SmallDisk {
public:
    SmallDisk(const std::string& at, const char* options) : at_(at) {
        if (geteuid() != 0)
            why_ = "needs root to mount a tmpfs";
        else if (mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0)
            why_ = std::string("mount tmpfs: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_)
            umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    bool read_only() {
        return mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string at_;
    bool mounted_ = false;
    std::string why_;
};

// Fills the file system that holds `path` until it refuses a byte.
void fill_up(const fs::path& path) {
    for (const char* mode : {"wb", "ab"}) {
        FILE* f = std::fopen(path.c_str(), mode);
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        if (mode[0] == 'w') {
            const std::string block(4096, 'F');
            while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {}
        } else {
            while (std::fputc('F', f) != EOF) {}
        }
        std::fclose(f);
    }
}

enum class Fault { ReadOnly, Full };

struct Case {
    const char* what;
    Fault fault;
    const char* golden;
    int why;                // the reason stderr gives with the file's name
};

// Red text in the message boxes' first line: the Y/N prompts start at x 165, left of the
// "File open error." box's frame (x 190), whose text starts at x 250.
bool shows_prompt(const e2e::Picture& p) { return p.count(4, 165, 216, 189, 230) > 0; }

TEST(SaveFail, TheBoxTheOldFileAndTheChangesKept) {
    const Case cases[] = {
        {"read-only directory", Fault::ReadOnly, "tests/app/golden/savefail_file_open_error.png",
         EROFS},
        {"full disk", Fault::Full, nullptr, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Session s;
        SmallDisk disk(s.dir(), "size=64k,mode=0777");
        if (!disk.mounted())
            GTEST_SKIP() << disk.why();
        const fs::path outside = s.dir() + "-outside";
        fs::create_directories(outside);
        std::ofstream(s.path("default.zul"), std::ios::binary) << old_program;
        if (c.fault == Fault::Full)
            fill_up(s.path("filler"));
        else
            ASSERT_TRUE(disk.read_only()) << std::strerror(errno);
        const auto files_before = names_in(s.dir());

        const auto pic = [&outside](const char* name) { return (outside / name).string(); };
        const std::string script = std::string(open_editor) + edit_step0 + editor_save + file_ok +
                                   "key y\n"                    // overwrite default.zul
                                   "snapshot " + pic("error.png") + "\n"
                                   "key Space\n"
                                   "snapshot " + pic("editor.png") + "\n" +
                                   editor_close +
                                   "snapshot " + pic("prompt.png") + "\n"
                                   "key n\n"
                                   "snapshot " + pic("back.png") + "\n"
                                   "key Esc\n";
        std::ofstream(outside / "scenario.script") << script;
        const auto r = s.run({.args = {"--script", (outside / "scenario.script").string()}});

        EXPECT_EQ(r.exit_code(), 0) << r.err();
        ASSERT_FALSE(r.commands.empty());
        EXPECT_EQ(r.commands.back().text, "ENDS");
        e2e::Picture error, editor, prompt, back;
        ASSERT_TRUE(error.load(pic("error.png"))) << r.err();
        ASSERT_TRUE(editor.load(pic("editor.png")));
        ASSERT_TRUE(prompt.load(pic("prompt.png")));
        ASSERT_TRUE(back.load(pic("back.png")));
        // The box: red "File open error." inside its frame, no Y/N prompt.
        EXPECT_GT(error.count(4, 250, 216, 380, 230), 0) << "no \"File open error.\" box";
        EXPECT_FALSE(shows_prompt(error));
        // The box cannot say which file or why: stderr does, with the whole path.
        EXPECT_NE(r.err().find("zulan: cannot save " + fs::canonical(s.dir()).string() +
                               "/default.zul: " + std::strerror(c.why) + "\n"),
                  std::string::npos)
            << r.err();
        if (c.golden) {
            EXPECT_TRUE(e2e::matches_golden(pic("error.png"), c.golden));
        } else {
            // The same box as the read-only case, over the same editor.
            EXPECT_TRUE(e2e::same_picture(pic("error.png"),
                                          std::string(ZULAN_SOURCE_DIR) + "/" + cases[0].golden));
        }
        EXPECT_EQ(editor.at(52, 82), 7) << "the editor is open again";
        EXPECT_TRUE(shows_prompt(prompt)) << "Close did not offer the changes for saving: "
                                             "they were marked as saved";
        EXPECT_NE(back.at(52, 82), 7) << "the editor did not close after the answer no";
        // Nothing on the disk changed: the old file whole, no temporary file beside it.
        EXPECT_EQ(slurp(s.path("default.zul")), old_program) << "the old file was damaged";
        EXPECT_EQ(names_in(s.dir()), files_before) << "a file was left behind";
        // No program was sent or stored in the supply on the way.
        EXPECT_EQ(r.count("PROM0"), 0);
        if (!::testing::Test::HasFailure())
            fs::remove_all(outside);
    }
}

} // namespace
