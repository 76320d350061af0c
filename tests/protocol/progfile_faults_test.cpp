// SPDX-License-Identifier: GPL-3.0-or-later
// Program files under bad input and file-system faults: junk and odd line ends on reading;
// a read-only directory, a full disk and no free inode on saving. A failed save must be
// reported, keep the old file whole, leave no temporary file and leave `edited` alone (the
// caller keeps it set). The faults need a small tmpfs of their own, so they run as root and
// are skipped otherwise (where a read-only directory is made with chmod instead).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

std::string step_text(int i)
{
    return std::string(ProgData.volt[i]) + " " + ProgData.curr[i] + " " + ProgData.min[i] + " " +
           ProgData.sec[i];
}

// Every slot a NUL-terminated string no longer than its digits.
::testing::AssertionResult slots_bounded()
{
    for (int i = 0; i < 10; ++i)
        if (strnlen(ProgData.volt[i], 4) > 3 || strnlen(ProgData.curr[i], 4) > 3 ||
            strnlen(ProgData.min[i], 3) > 2 || strnlen(ProgData.sec[i], 3) > 2)
            return ::testing::AssertionFailure() << "step " << i << " holds more than its digits";
    return ::testing::AssertionSuccess();
}

void fill_program()
{
    for (int i = 0; i < 10; ++i) {
        std::snprintf(ProgData.volt[i], 4, "%03d", 200 + i);
        std::snprintf(ProgData.curr[i], 4, "%03d", 100 + i);
        std::snprintf(ProgData.min[i], 3, "%02d", 10 + i);
        std::snprintf(ProgData.sec[i], 3, "%02d", 40 + i);
    }
}

std::vector<std::string> regular_files(const fs::path& dir)
{
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
}

class ProgFileFaults : public ::testing::Test {
protected:
    fs::path dir;
    fs::path old_cwd;

    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("zulan_progfault_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        old_cwd = fs::current_path();
        fs::current_path(dir);
        fill_program();
        edited = 0;
    }
    void TearDown() override
    {
        fs::current_path(old_cwd);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir);
    }
};

// ---------------------------------------------------------------------------------------
// Reading bad files

struct ReadCase {
    const char* what;
    std::string bytes;
    std::string step0, step1;   // "" keeps the step as filled by fill_program
};

TEST_F(ProgFileFaults, JunkAndOddLineEndsAreReadAsTokensAndNeverOverrunASlot)
{
    const std::string keep0 = "200 100 10 40", keep1 = "201 101 11 41";
    const ReadCase cases[] = {
        {"LF only", "111 222 33 44\n555 666 77 88\n", "111 222 33 44", "555 666 77 88"},
        {"CR LF", "111 222 33 44\r\n555 666 77 88\r\n", "111 222 33 44", "555 666 77 88"},
        {"CR only", "111 222 33 44\r555 666 77 88\r", "111 222 33 44", "555 666 77 88"},
        {"mixed ends, tabs", "111\t222\r\n33\n44\r\r\n555 666\n\n77 88", "111 222 33 44",
         "555 666 77 88"},
        {"no final line end", "111 222 33 44", "111 222 33 44", keep1},
        {"only blanks", " \r\n\t\r\n\n  ", keep0, keep1},
        // A line with a token missing shifts the rest, as the format reads tokens only.
        // A token that is no code of its slot's width never becomes a value: it is kept where
        // it can be shown and Run refuses it, else X marks stand in for it.
        {"missing token", "111 222 33\r\n444 555 66 77\r\n", "111 222 33 XX", "555 066 77 41"},
        {"NUL inside a token", std::string("1\0" "23 456 7\0" "8 90\r\n", 17), "XXX 456 XX 90", keep1},
        {"all NUL", std::string(64, '\0'), "XXX 100 10 40", keep1},
        {"high bytes", "\xff\xfe\xfd\xfc \x80\x81 \xe9 \xa0\xa0\xa0\r\n", "XXX XXX XX XX", keep1},
        {"long tokens", std::string(10000, '9') + " " + std::string(7000, '8') + " 1 2\r\n",
         "XXX XXX 01 02", keep1},
        {"letters and signs", "abc x;y 5 9\r\n-12 1.5 +1 5e\r\n", "abc x;y 05 09", "-12 1.5 +1 5e"},
        {"Ctrl-Z ends the file", "111 222\x1a 33 44 555 666 77 88", "111 222 10 40", keep1},
    };
    for (const ReadCase& c : cases) {
        fill_program();
        ASSERT_TRUE(spit("junk.zul", c.bytes));
        EXPECT_EQ(read_prog_file("junk.zul"), 0) << c.what;
        EXPECT_EQ(step_text(0), c.step0) << c.what;
        EXPECT_EQ(step_text(1), c.step1.empty() ? keep1 : c.step1) << c.what;
        EXPECT_TRUE(slots_bounded()) << c.what;
        for (int i = 2; i < 10; ++i)
            EXPECT_EQ(ProgData.volt[i], std::to_string(200 + i)) << c.what << ", step " << i;
    }
}

TEST_F(ProgFileFaults, RandomBinaryFilesNeverOverrunASlot)
{
    // A fixed generator, so that a failure names a file that can be made again.
    uint32_t x = 0x2545F491u;
    auto next = [&x] { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
    for (int n = 0; n < 200; ++n) {
        std::string bytes(next() % 600, '\0');
        for (char& b : bytes) {
            const uint32_t r = next();
            b = static_cast<char>(r % 5 == 0 ? " \r\n\t"[r / 5 % 4] : r >> 8);
        }
        ASSERT_TRUE(spit("random.zul", bytes));
        EXPECT_EQ(read_prog_file("random.zul"), 0) << "file " << n;
        ASSERT_TRUE(slots_bounded()) << "file " << n;
    }
}

TEST_F(ProgFileFaults, AHugeFileReadsItsFirstFortyTokensOnly)
{
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes += "123 045 06 07\r\n";
    bytes.replace(0, 15, "321 054 60 59\r\n");
    ASSERT_TRUE(spit("huge.zul", bytes));
    EXPECT_EQ(read_prog_file("huge.zul"), 0);
    EXPECT_EQ(step_text(0), "321 054 60 59");
    EXPECT_EQ(step_text(9), "123 045 06 07");
}

// Files that never give their forty tokens: one long token, or a sparse file of 4 GB (NUL
// bytes all through, read in no time by the old reader's measure: 30 s and more). Reading
// stops at a bound no program file reaches; the file is no program file, and nothing changes.
TEST_F(ProgFileFaults, AFileWithoutItsTokensIsRefusedAfterABound)
{
    ASSERT_TRUE(spit("token.zul", "123 " + std::string(100000, '9') + " 1 2\r\n"));
    {
        FILE* f = std::fopen("sparse.zul", "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), 4LL << 30), 0);
        std::fclose(f);
    }
    for (const char* name : {"token.zul", "sparse.zul"}) {
        fill_program();
        const ProgRec before = ProgData;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_NE(read_prog_file(name), 0) << name;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, 1000) << name;   // the bound itself is read in about a millisecond
        EXPECT_EQ(std::memcmp(&ProgData, &before, sizeof ProgData), 0) << name;
    }
}

// A directory cannot be read as a program file: the open must count as failed, so the
// caller shows "File open error." instead of carrying on with a file that gave nothing.
TEST_F(ProgFileFaults, ADirectoryIsNotAProgramFile)
{
    fs::create_directory("dir.zul");
    ProgRec before = ProgData;
    EXPECT_NE(read_prog_file("dir.zul"), 0);
    EXPECT_EQ(std::memcmp(&ProgData, &before, sizeof ProgData), 0);
}

// ---------------------------------------------------------------------------------------
// Saving into a directory that refuses the bytes

// A tmpfs mounted on `dir` for one test, unmounted at the end.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const char* options) : at_(at)
    {
        if (geteuid() != 0) {
            why_ = "needs root to mount a tmpfs";
            return;
        }
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) {
            why_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk()
    {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    int remount_read_only()
    {
        return mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr);
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

// Fills the file system that holds `path` until it refuses a byte.
void fill_up(const fs::path& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'F');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {}
    std::fclose(f);
    // What is left over is less than a block; take it byte by byte.
    f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    while (std::fputc('F', f) != EOF) {}
    std::fclose(f);
}

// The old file, a failed save of it, and what must still hold afterwards.
void expect_failed_save_keeps_old(const fs::path& dir, const std::vector<std::string>& files_before)
{
    const std::string old = slurp(dir / "keep.zul");
    ASSERT_FALSE(old.empty());
    edited = 1;
    EXPECT_NE(write_prog_file("keep.zul"), 0) << "the failed save was reported as success";
    EXPECT_EQ(slurp(dir / "keep.zul"), old) << "the old file was damaged";
    EXPECT_EQ(regular_files(dir).size(), files_before.size()) << "a temporary file was left";
    EXPECT_EQ(edited, 1);
}

const std::string old_program = "111 222 33 44\r\n";

TEST_F(ProgFileFaults, FullDiskOnSave)
{
    SmallDisk disk(dir, "size=16k,mode=0777");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    fs::current_path(dir);   // onto the new file system
    ASSERT_TRUE(spit("keep.zul", old_program));
    fill_up(dir / "filler");
    expect_failed_save_keeps_old(dir, {"keep.zul", "filler"});

    // Room again: the same save goes through and replaces the file whole.
    fs::remove(dir / "filler");
    ASSERT_EQ(write_prog_file("keep.zul"), 0);
    EXPECT_EQ(slurp(dir / "keep.zul").substr(0, 15), "200 100 10 40\r\n");
    EXPECT_EQ(slurp(dir / "keep.zul").size(), 150u);
}

TEST_F(ProgFileFaults, NoFreeInodeOnSave)
{
    SmallDisk disk(dir, "size=64k,nr_inodes=4,mode=0777");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    fs::current_path(dir);
    ASSERT_TRUE(spit("keep.zul", old_program));
    // Take the remaining inodes (the root directory holds one).
    std::vector<std::string> files = {"keep.zul"};
    for (int k = 0; k < 8; ++k) {
        const std::string name = "f" + std::to_string(k);
        FILE* f = std::fopen(name.c_str(), "wb");
        if (!f) break;
        std::fclose(f);
        files.push_back(name);
    }
    expect_failed_save_keeps_old(dir, files);
}

TEST_F(ProgFileFaults, ReadOnlyDirectoryOnSave)
{
    std::unique_ptr<SmallDisk> disk;
    if (geteuid() == 0) {
        // Root writes through any mode bits: only a read-only file system refuses it.
        disk = std::make_unique<SmallDisk>(dir, "size=64k,mode=0777");
        if (!disk->mounted()) GTEST_SKIP() << disk->why();
        fs::current_path(dir);
        ASSERT_TRUE(spit("keep.zul", old_program));
        ASSERT_EQ(disk->remount_read_only(), 0) << std::strerror(errno);
    } else {
        // A writable file would be written in place: the file is read-only as well.
        ASSERT_TRUE(spit("keep.zul", old_program));
        fs::permissions("keep.zul", fs::perms::owner_read);
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    }
    expect_failed_save_keeps_old(dir, {"keep.zul"});
    // A new file cannot be made there either, and nothing is.
    EXPECT_NE(write_prog_file("new.zul"), 0);
    EXPECT_FALSE(fs::exists(dir / "new.zul"));
}

// A file that happens to carry a temporary file's name is never written over.
TEST_F(ProgFileFaults, SaveLeavesAStrangersFileAlone)
{
    ASSERT_TRUE(spit("keep.zul.tmp0", "not ours"));
    ASSERT_EQ(write_prog_file("keep.zul"), 0);
    EXPECT_EQ(slurp("keep.zul.tmp0"), "not ours");
    EXPECT_EQ(slurp("keep.zul").size(), 150u);
    EXPECT_EQ(regular_files(dir).size(), 2u);
}

} // namespace
