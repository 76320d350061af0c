// SPDX-License-Identifier: GPL-3.0-or-later
// Program files: the bytes written, reading back, line ends, short and odd files, and a
// failed write that must not destroy the file it replaces.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "app/ACTION.h"
#include "app/status.h"
#include "protocol/DEVICE.h"
#include "serial/SERIAL.h"

#include "tests/support/main_module_stubs.h"

namespace fs = std::filesystem;

namespace {

using test_support::slurp;
using test_support::spit;

// The copies check no length: callers pass at most three characters for v and c and two for m and
// s, so that each fits its field with the closing zero.
void set_step(ProgRec& r, int i, const char* v, const char* c, const char* m, const char* s)
{
    std::strcpy(r.volt[i], v);
    std::strcpy(r.curr[i], c);
    std::strcpy(r.min[i], m);
    std::strcpy(r.sec[i], s);
}

std::string step_text(const ProgRec& r, int i)
{
    return std::string(r.volt[i]) + " " + r.curr[i] + " " + r.min[i] + " " + r.sec[i];
}

// Each test works in a directory of its own, made the current one so that plain names like
// "test1.zul" land in it. The process id and the test's name in the path keep runs side by side
// apart.
class ProgFile : public ::testing::Test {
protected:
    fs::path dir;
    fs::path old_cwd;

    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("zulan_progfile_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        old_cwd = fs::current_path();
        fs::current_path(dir);
        // ProgData is a global that outlives a test, and some tests compare it whole with memcmp,
        // so it starts from known bytes.
        std::memset(&ProgData, 0, sizeof ProgData);
        for (int i = 0; i < 10; ++i) {
            char v[4], c[4], m[3], s[3];
            // The four fields move differently with i, so a swapped step or field shows: step 3 is
            // 133 053 03 56, step 9 is 199 059 09 50.
            std::snprintf(v, sizeof v, "%03d", 100 + 11 * i);
            std::snprintf(c, sizeof c, "%03d", 50 + i);
            std::snprintf(m, sizeof m, "%02d", i);
            std::snprintf(s, sizeof s, "%02d", 59 - i);
            set_step(ProgData, i, v, c, m, s);
        }
    }
    void TearDown() override
    {
        // Leave the directory before it is removed, or the next SetUp would find no valid current
        // path to remember.
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }
    std::string expected_file()
    {
        std::string bytes;
        for (int i = 0; i < 10; ++i) bytes += step_text(ProgData, i) + "\r\n";
        return bytes;
    }
};

TEST_F(ProgFile, TenStepsAre150BytesWithCrLf)
{
    // A step is 3+1+3+1+2+1+2 = 13 characters and CR LF makes 15, so ten steps are 150 bytes.
    set_step(ProgData, 3, "125", "050", "01", "30");
    ASSERT_EQ(write_prog_file("test1.zul"), 0);
    std::string bytes = slurp("test1.zul");
    EXPECT_EQ(bytes.size(), 150u);
    EXPECT_EQ(bytes, expected_file());
    EXPECT_NE(bytes.find("\r\n125 050 01 30\r\n"), std::string::npos);
    // Nothing else is left in the directory.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1);
}

TEST_F(ProgFile, WhatIsWrittenReadsBackExactly)
{
    ProgRec written = ProgData;
    ASSERT_EQ(write_prog_file("round.zul"), 0);
    // Cleared so that a read which fills nothing cannot pass on the values still in memory.
    std::memset(&ProgData, 0, sizeof ProgData);
    ASSERT_EQ(read_prog_file("round.zul"), 0);
    EXPECT_EQ(std::memcmp(&ProgData, &written, sizeof ProgData), 0);
}

TEST_F(ProgFile, ReplacingAFileKeepsNoOldBytes)
{
    spit("old.zul", std::string(400, 'x'));
    ASSERT_EQ(write_prog_file("old.zul"), 0);
    EXPECT_EQ(slurp("old.zul"), expected_file());
}

TEST_F(ProgFile, TokensAreReadAcrossAnyLineStructure)
{
    ProgRec want = ProgData;
    std::string all;
    for (int i = 0; i < 10; ++i) all += step_text(want, i) + " ";
    // The same forty tokens in five layouts: lines ending in LF, one single line, one token a
    // line, leading blanks with empty lines between, and CR LF lines closed by a Ctrl-Z.
    const std::string variants[] = {
        [&] { std::string s; for (int i = 0; i < 10; ++i) s += step_text(want, i) + "\n"; return s; }(),
        all,
        [&] { std::string s = all; for (char& c : s) if (c == ' ') c = '\n'; return s; }(),
        "  \t" + [&] { std::string s; for (int i = 0; i < 10; ++i) s += step_text(want, i) + " \r\n\r\n"; return s; }(),
        [&] { std::string s; for (int i = 0; i < 10; ++i) s += step_text(want, i) + "\r\n"; return s + "\x1a"; }(),
    };
    int n = 0;
    for (const std::string& v : variants) {
        spit("lines.zul", v);
        std::memset(&ProgData, 0, sizeof ProgData);
        ASSERT_EQ(read_prog_file("lines.zul"), 0);
        EXPECT_EQ(std::memcmp(&ProgData, &want, sizeof ProgData), 0) << "variant " << n;
        ++n;
    }
}

TEST_F(ProgFile, AShortFileLeavesTheRemainingFieldsAsTheyWere)
{
    ProgRec before = ProgData;
    // Six tokens fill step 0 and the first two fields of step 1; its time keeps the 01 and 58 from
    // SetUp.
    spit("short.zul", "111 222 33 44\r\n555 666\r\n");
    ASSERT_EQ(read_prog_file("short.zul"), 0);
    EXPECT_EQ(step_text(ProgData, 0), "111 222 33 44");
    EXPECT_EQ(step_text(ProgData, 1), std::string("555 666 ") + before.min[1] + " " + before.sec[1]);
    for (int i = 2; i < 10; ++i) EXPECT_EQ(step_text(ProgData, i), step_text(before, i)) << "step " << i;

    spit("empty.zul", "");
    ASSERT_EQ(read_prog_file("empty.zul"), 0);
    EXPECT_EQ(step_text(ProgData, 0), "111 222 33 44");

    // Everything after a Ctrl-Z is not part of the file.
    spit("ctrlz.zul", "777 888 11 22\x1a 999 999 99 99");
    ASSERT_EQ(read_prog_file("ctrlz.zul"), 0);
    EXPECT_EQ(step_text(ProgData, 0), "777 888 11 22");
    EXPECT_EQ(step_text(ProgData, 1), std::string("555 666 ") + before.min[1] + " " + before.sec[1]);
}

TEST_F(ProgFile, ALongTokenIsNeverCutIntoAValue)
{
    // The first four tokens are each too long for their field, the fourth by 4999 characters. Each
    // is used up whole and its field filled with X to its width.
    spit("long.zul", "12345 678901234567890 123 4" + std::string(5000, '5') + "\n987 654 32 10\n");
    ASSERT_EQ(read_prog_file("long.zul"), 0);
    EXPECT_EQ(step_text(ProgData, 0), "XXX XXX XX XX");
    // The next step takes the next token, not the rest of a cut one.
    EXPECT_EQ(step_text(ProgData, 1), "987 654 32 10");
}

TEST_F(ProgFile, MissingFileAndUpperCaseExtension)
{
    ProgRec before = ProgData;
    EXPECT_NE(read_prog_file("nothere.zul"), 0);
    EXPECT_EQ(std::memcmp(&ProgData, &before, sizeof ProgData), 0);

    spit("UPPER.ZUL", "901 234 05 06\n");
    ASSERT_EQ(read_prog_file("UPPER.zul"), 0);
    EXPECT_EQ(step_text(ProgData, 0), "901 234 05 06");
}

TEST_F(ProgFile, AFailedWriteIsReportedAndKeepsTheOldFile)
{
    EXPECT_NE(write_prog_file("no_such_dir/x.zul"), 0);

    // A directory in the way: the rename fails, nothing is left behind.
    fs::create_directories("isdir.zul/inner");
    EXPECT_NE(write_prog_file("isdir.zul"), 0);
    EXPECT_TRUE(fs::is_directory("isdir.zul"));

    // The file system refuses the bytes part-way (a file size limit): the old file stays whole.
    const std::string old = "old contents that must survive\r\n";
    spit("keep.zul", old);
    // The limit is set in a child because a lowered hard limit cannot be raised again by an
    // ordinary user and would hamper the remaining tests.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process; ignored, the write fails with an error that
        // write_prog_file can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // 60 bytes hold four of the ten 15-byte lines, so the write stops part-way.
        rlimit lim{60, 60};
        setrlimit(RLIMIT_FSIZE, &lim);
        // The status is turned round: 0 means the write failed as wanted. _exit leaves without
        // running the parent's exit handlers in the child.
        _exit(write_prog_file("keep.zul") != 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as success";
    EXPECT_EQ(slurp("keep.zul"), old);
    int files = 0;
    // isdir.zul is a directory and does not count, which leaves keep.zul.
    for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1) << "a temporary file was left behind";
}

} // namespace
