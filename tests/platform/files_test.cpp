// SPDX-License-Identifier: GPL-3.0-or-later
// The per-user folder of program files for a program started from the desktop, as the XDG
// settings of a home folder name it, and the reasons a save gives when it fails.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, the working directory and the XDG variables put back after it.
class FilesTest : public ::testing::Test {
protected:
    // Each variable is saved as its value or as nullopt, so that TearDown can tell one that was
    // unset from one set to an empty string and put back exactly what was there.
    void SetUp() override {
        // mkdtemp writes the final name over the six X in place, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zulan-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        cwd_ = here;
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            if (const char* s = std::getenv(v))
                saved_.emplace_back(v, s);
            else
                saved_.emplace_back(v, std::nullopt);
    }
    void TearDown() override {
        // The tests leave the process inside dir_ or below it, so the old working directory comes
        // back before the folder is removed.
        EXPECT_EQ(chdir(cwd_.c_str()), 0);
        for (const auto& [name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        // The error_code form keeps a failed removal from throwing out of TearDown. Links are
        // removed themselves, not followed, so the looping pair made by a test is no obstacle.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_, cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The lists are compared whole, so order counts: a usable documents folder comes first, the data
// folder after it. The loop makes none of the expected folders itself; the list is checked as
// names.
TEST_F(FilesTest, UserFoldersFollowTheXdgSettings) {
    struct Case {
        const char* what;
        const char* user_dirs;    // ~/.config/user-dirs.dirs (or under XDG_CONFIG_HOME), or nullptr
        const char* config_home;  // XDG_CONFIG_HOME, @ for the test's folder; nullptr unset
        const char* data_home;    // XDG_DATA_HOME, @ for the test's folder; nullptr unset
        std::vector<std::string> expected;   // @ for the test's folder
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, {"@/home/.local/share/zulan"}},
        {"an absolute XDG_DATA_HOME", nullptr, nullptr, "@/data", {"@/data/zulan"}},
        {"a relative XDG_DATA_HOME is not taken", nullptr, nullptr, "data",
         {"@/home/.local/share/zulan"}},
        {"documents under $HOME", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", nullptr, nullptr,
         {"@/home/Documents/ZULAN", "@/home/.local/share/zulan"}},
        {"documents with a trailing slash", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente/\"\n", nullptr,
         nullptr, {"@/home/Dokumente/ZULAN", "@/home/.local/share/zulan"}},
        {"an absolute documents folder among other lines",
         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOCUMENTS_DIR=\"@/papers\"\n",
         nullptr, nullptr, {"@/papers/ZULAN", "@/home/.local/share/zulan"}},
        {"documents is the home folder", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", nullptr, nullptr,
         {"@/home/.local/share/zulan"}},
        {"a commented-out line", "#XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", nullptr, nullptr,
         {"@/home/.local/share/zulan"}},
        {"$HOMEX is no $HOME", "XDG_DOCUMENTS_DIR=\"$HOMEX/Documents\"\n", nullptr, nullptr,
         {"@/home/.local/share/zulan"}},
        {"a relative documents folder", "XDG_DOCUMENTS_DIR=\"Documents\"\n", nullptr, nullptr,
         {"@/home/.local/share/zulan"}},
        {"user-dirs.dirs under XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "@/config",
         nullptr, {"@/home/Docs/ZULAN", "@/home/.local/share/zulan"}},
    };
    // Only a leading @ is replaced. "@/data" becomes dir_ + "/data", while the relative "data"
    // passes unchanged, which is what its case needs.
    const auto at = [this](std::string s) {
        if (!s.empty() && s[0] == '@')
            s.replace(0, 1, dir_);
        return s;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases share one dir_, so a user-dirs.dirs left by the case before would be read by the
        // next one if these two stayed.
        fs::remove_all(dir_ + "/home");
        fs::remove_all(dir_ + "/config");
        fs::create_directories(dir_ + "/home");
        setenv("HOME", (dir_ + "/home").c_str(), 1);
        // The else branch matters as much as the first: without it a value set by an earlier case
        // would still hold here.
        if (c.config_home)
            setenv("XDG_CONFIG_HOME", at(c.config_home).c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (c.data_home)
            setenv("XDG_DATA_HOME", at(c.data_home).c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        if (c.user_dirs) {
            // The settings file goes where the case's own environment points: XDG_CONFIG_HOME if
            // it is set, otherwise .config in the home folder.
            const std::string config = c.config_home ? at(c.config_home) : dir_ + "/home/.config";
            fs::create_directories(config);
            std::string text = c.user_dirs;
            // Here the @ stands inside the quoted value, so it is searched for rather than
            // expected in front. $HOME is left as it is, for user_folders to expand.
            if (const size_t p = text.find('@'); p != std::string::npos)
                text.replace(p, 1, dir_);
            // The unnamed stream closes at the end of the statement, so the text is in the file
            // before user_folders reads it.
            std::ofstream(config + "/user-dirs.dirs") << text;
        }
        std::vector<std::string> expected;
        for (const auto& e : c.expected)
            expected.push_back(at(e));
        EXPECT_EQ(files::user_folders(), expected);
    }
}

// HOME names a folder that does not exist yet, so success means that the whole chain from home
// down to zulan was made.
TEST_F(FilesTest, TheUserFolderIsMadeAndEnteredOrNamedWithTheReason) {
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    // Made with the folders above it, and entered.
    std::string folder;
    ASSERT_EQ(files::work_in_user_folder(folder), 0) << std::strerror(errno);
    EXPECT_EQ(folder, dir_ + "/home/.local/share/zulan");
    EXPECT_TRUE(fs::is_directory(folder));
    // full_name shows which directory was really entered. The expected side is made canonical
    // because the working directory is reported with links resolved, and /tmp may itself be a
    // link.
    EXPECT_EQ(files::full_name("a.zul"), fs::canonical(folder).string() + "/a.zul");
    EXPECT_EQ(files::full_name(""), fs::canonical(folder).string());
    // Entered again as it is, the next time.
    ASSERT_EQ(files::work_in_user_folder(folder), 0);

    // A home that is a file: the reason, the folder named, the working directory unchanged.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // Nothing can be made below a regular file, so creating .local there fails with ENOTDIR, for
    // root too.
    std::ofstream(dir_ + "/plain") << "x";
    setenv("HOME", (dir_ + "/plain").c_str(), 1);
    EXPECT_EQ(files::work_in_user_folder(folder), ENOTDIR);
    // The name is filled in on failure as well, so that a message can say which folder was meant.
    EXPECT_EQ(folder, dir_ + "/plain/.local/share/zulan");
    EXPECT_EQ(files::full_name(""), fs::canonical(dir_).string());
}

TEST_F(FilesTest, AFailedSaveGivesItsReason) {
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    fs::create_directory("folder.zul");
    std::ofstream("locked.zul") << "old";
    chmod("locked.zul", 0444);
    // The first argument is the target, which need not exist yet: loop-a points to loop-b and
    // loop-b back to loop-a, so opening either ends in ELOOP.
    fs::create_symlink("loop-b.zul", "loop-a.zul");
    fs::create_symlink("loop-a.zul", "loop-b.zul");
    const struct {
        const char* name;
        int why;
    } cases[] = {
        {"folder.zul", EISDIR},
        {"missing/x.zul", ENOENT},
        {"loop-a.zul", ELOOP},
        {"locked.zul", EACCES},   // no write bit: refused to root as well
        {"plain.zul", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a reason left over from the previous case cannot pass for this one's.
        errno = 0;
        const int got = files::save(c.name, "bytes");
        EXPECT_EQ(got, c.why) << std::strerror(got);
        // After a success errno may hold anything, so it is compared only where a reason is
        // expected.
        if (c.why) {
            EXPECT_EQ(errno, c.why) << "errno says another reason";
        }
    }
    // A refused save must not have emptied the file on its way to failing.
    std::ifstream f("locked.zul");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old");
}

} // namespace
