// SPDX-License-Identifier: GPL-3.0-or-later
// Saving and finding program files as Linux users expect: Save keeps the file's mode, writes
// through a symbolic link to its target, leaves a file the user may not write alone, writes
// in place where the directory lets no new file be made; a name finds its file in any case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "app/ACTION.h"
#include "protocol/DEVICE.h"
#include "tests/support/files.h"

#include "tests/support/main_module_stubs.h"

namespace fs = std::filesystem;

namespace {

using test_support::slurp;
using test_support::spit;

const std::string old_program = "111 222 33 44\r\n";

class ProgFileSave : public ::testing::Test {
protected:
    fs::path dir, old_cwd;
    std::string saved;   // what write_prog_file writes for the program set up here

    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("zulan_progsave_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        old_cwd = fs::current_path();
        fs::current_path(dir);
        for (int i = 0; i < 10; ++i) {
            std::snprintf(ProgData.volt[i], 4, "%03d", 100 + i);
            std::strcpy(ProgData.curr[i], "050");
            std::strcpy(ProgData.min[i], "01");
            std::strcpy(ProgData.sec[i], "30");
            saved += std::string(ProgData.volt[i]) + " 050 01 30\r\n";
        }
    }
    void TearDown() override
    {
        fs::current_path(old_cwd);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }
    static unsigned mode_of(const char* path)
    {
        struct stat st {};
        return stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(ProgFileSave, KeepsTheModeBitsOfTheOldFile)
{
    for (unsigned mode : {0640u, 0600u, 0664u, 0604u}) {
        ASSERT_TRUE(spit("keep.zul", old_program));
        ASSERT_EQ(chmod("keep.zul", mode), 0);
        ASSERT_EQ(write_prog_file("keep.zul"), 0);
        EXPECT_EQ(slurp("keep.zul"), saved);
        EXPECT_EQ(mode_of("keep.zul"), mode) << std::oct << mode;
    }
    // A new file gets the usual mode of a new file.
    const mode_t mask = umask(022);
    ASSERT_EQ(write_prog_file("new.zul"), 0);
    umask(mask);
    EXPECT_EQ(mode_of("new.zul"), 0644u);
}

TEST_F(ProgFileSave, WritesThroughASymbolicLinkToItsTarget)
{
    fs::create_directories("lib/progs");
    ASSERT_TRUE(spit("lib/progs/real.zul", old_program));
    ASSERT_EQ(chmod("lib/progs/real.zul", 0640), 0);
    fs::create_symlink("lib/progs/real.zul", "x.zul");   // relative, as ln -s makes it
    fs::create_symlink("x.zul", "y.zul");                // a link to a link
    for (const char* name : {"x.zul", "y.zul"}) {
        ASSERT_TRUE(spit("lib/progs/real.zul", old_program));
        ASSERT_EQ(write_prog_file(name), 0) << name;
        EXPECT_TRUE(fs::is_symlink("x.zul")) << name;
        EXPECT_TRUE(fs::is_symlink("y.zul")) << name;
        EXPECT_EQ(slurp("lib/progs/real.zul"), saved) << name;
        EXPECT_EQ(mode_of("lib/progs/real.zul"), 0640u) << name;
    }
    // Only the target's directory holds files: no temporary one was left anywhere.
    int files = 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) files += e.is_regular_file() && !e.is_symlink();
    EXPECT_EQ(files, 1);
    // A link in a loop is no file to write.
    fs::create_symlink("loop.zul", "loop.zul");
    EXPECT_NE(write_prog_file("loop.zul"), 0);
}

TEST_F(ProgFileSave, AFileTheUserMayNotWriteIsNotReplaced)
{
    ASSERT_TRUE(spit("ro.zul", old_program));
    ASSERT_EQ(chmod("ro.zul", 0444), 0);
    EXPECT_NE(write_prog_file("ro.zul"), 0) << "a read-only file was replaced";
    EXPECT_EQ(slurp("ro.zul"), old_program);
    EXPECT_EQ(mode_of("ro.zul"), 0444u);
}

// The directory lets no new file be made (its owner took the write bit away), but the file
// itself may be written: it is written in place. As root the directory's mode would not
// stop the temporary file, so the save runs as another user in a child.
TEST_F(ProgFileSave, WritesInPlaceWhereNoNewFileMayBeMade)
{
    ASSERT_TRUE(spit("keep.zul", old_program + old_program));   // longer than the new one
    const uid_t nobody = 65534;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown("keep.zul", nobody, nobody), 0);
    }
    ASSERT_EQ(chmod("keep.zul", 0640), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(2);
        _exit(write_prog_file("keep.zul") == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed";
    EXPECT_EQ(slurp("keep.zul"), saved);
    EXPECT_EQ(mode_of("keep.zul"), 0640u);
}

TEST_F(ProgFileSave, ANameFindsItsFileInAnyCaseAndAnExactMatchWins)
{
    ASSERT_TRUE(spit("DOSPROG.ZUL", "101 202 03 04\r\n"));
    ASSERT_EQ(read_prog_file("dosprog.zul"), 0);
    EXPECT_STREQ(ProgData.volt[0], "101");
    ASSERT_TRUE(spit("Mixed.Zul", "105 205 03 04\r\n"));
    ASSERT_EQ(read_prog_file("mixed.zul"), 0);
    EXPECT_STREQ(ProgData.volt[0], "105");

    ASSERT_TRUE(spit("dosprog.zul", "102 202 03 04\r\n"));
    ASSERT_EQ(read_prog_file("dosprog.zul"), 0);
    EXPECT_STREQ(ProgData.volt[0], "102");
    EXPECT_NE(read_prog_file("other.zul"), 0);
}

} // namespace
