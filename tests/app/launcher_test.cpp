// SPDX-License-Identifier: GPL-3.0-or-later
// zulan as the desktop entry starts it (--from-desktop): program files go to a per-user
// folder made on first use, not to the desktop's working directory; after an error the
// terminal waits for Enter, so the message stays readable; an orderly end does not wait.
// Without the option the working directory is the program files' folder, as always.
#include "tests/support/e2e.h"
#include "tests/support/files.h"
#include "tests/support/run_zulan.h"
#include "tests/support/steps.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using namespace steps;

const std::string save_default = std::string(open_editor) + editor_save + file_ok + editor_close +
                                 "key Esc\n";

// Where Save puts default.zul for each set-up of the home folder (relative to the session's
// directory, which is the working directory the program is started in).
TEST(FromDesktop, ProgramFilesLiveInTheUserFolder) {
    struct Case {
        const char* what;
        bool from_desktop;
        const char* user_dirs;         // content of ~/.config/user-dirs.dirs, or nullptr
        bool data_home;                // XDG_DATA_HOME set to home/data
        const char* expected;          // where default.zul must be, under the session's dir
    };
    const Case cases[] = {
        {"from a terminal: the working directory", false, nullptr, false, "default.zul"},
        {"no documents folder: the data folder", true, nullptr, false,
         "home/.local/share/zulan/default.zul"},
        {"XDG_DATA_HOME", true, nullptr, true, "home/data/zulan/default.zul"},
        {"the documents folder", true, "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", false,
         "home/Docs/ZULAN/default.zul"},
        {"an absolute documents folder", true, "# comment\nXDG_DOCUMENTS_DIR=\"@/papers\"\n", true,
         "papers/ZULAN/default.zul"},
        {"documents folder is the home folder", true, "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", false,
         "home/.local/share/zulan/default.zul"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Session s;
        const std::string home = s.path("home");
        fs::create_directories(home);
        if (c.user_dirs) {
            fs::create_directories(home + "/.config");
            std::string text = c.user_dirs;
            if (const size_t at = text.find('@'); at != std::string::npos)
                text.replace(at, 1, s.dir());
            std::ofstream(home + "/.config/user-dirs.dirs") << text;
        }
        e2e::Scenario sc{.script = save_default, .env = {{"HOME", home}},
                         .unset_env = {"XDG_CONFIG_HOME"}};
        if (c.from_desktop)
            sc.args.push_back("--from-desktop");
        if (c.data_home)
            sc.env.emplace_back("XDG_DATA_HOME", home + "/data");
        else
            sc.unset_env.push_back("XDG_DATA_HOME");
        const auto r = s.run(sc);
        EXPECT_EQ(r.exit_code(), 0) << r.err();
        EXPECT_EQ(r.err(), "");
        EXPECT_TRUE(fs::is_regular_file(s.path(c.expected))) << c.expected;
        if (std::string(c.expected) != "default.zul") {
            EXPECT_FALSE(fs::exists(s.path("default.zul"))) << "saved in the working directory";
        }
    }
}

// A per-user folder that cannot be made is named with the reason, and the program files stay
// in the working directory.
TEST(FromDesktop, AFolderThatCannotBeMadeIsNamed) {
    e2e::Session s;
    std::ofstream(s.path("home")) << "a file, not a folder\n";
    const auto r = s.run({.script = save_default,
                          .args = {"--from-desktop"},
                          .env = {{"HOME", s.path("home")}},
                          .unset_env = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}});
    EXPECT_EQ(r.exit_code(), 0) << r.err();
    EXPECT_EQ(r.err(), "zulan: " + s.path("home") + "/.local/share/zulan: " + std::strerror(ENOTDIR) +
                           "; program files are in " + fs::canonical(s.dir()).string() + "\n");
    EXPECT_TRUE(fs::is_regular_file(s.path("default.zul")));
}

struct Terminal {
    std::string out;
    int exit_code = -1;
    bool waited = false;      // still running half a second after it asked for Enter
};

// zulan on a pseudo-terminal of its own, with no display; `answer` is typed at the port
// question, and Enter once the terminal shows "Press Enter to close.".
Terminal run_on_terminal(const std::vector<std::string>& args, const std::string& answer,
                         const std::string& cwd, const std::string& home) {
    std::vector<std::string> argv_s = {test_support::zulan_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // The environment made before the fork: HOME the test's, no XDG folders, no display.
    std::vector<std::string> env_s = {"HOME=" + home};
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string k = kv.substr(0, kv.find('='));
        if (k != "HOME" && k != "XDG_DATA_HOME" && k != "XDG_CONFIG_HOME" && k != "DISPLAY" &&
            k != "WAYLAND_DISPLAY")
            env_s.push_back(kv);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    Terminal t;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return t;
    }
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    bool answered = false, entered = false;
    const auto end = steady::now() + test_support::limit(std::chrono::duration<double>(60));
    int status = 0;
    bool ended = false;
    while (!ended && steady::now() < end) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                t.out.append(buf, size_t(n));
        }
        if (!answered && t.out.find("(1,2) - ") != std::string::npos) {
            answered = true;
            EXPECT_EQ(write(master, answer.data(), answer.size()), ssize_t(answer.size()));
        }
        if (!entered && t.out.find("Press Enter to close.") != std::string::npos) {
            entered = true;
            usleep(500 * 1000);
            t.waited = waitpid(pid, &status, WNOHANG) == 0;
            if (!t.waited)
                ended = true;
            else
                EXPECT_EQ(write(master, "\r", 1), 1);
        }
        if (!ended && waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "zulan did not end; the terminal showed:\n" << t.out;
    }
    t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(master);
    return t;
}

TEST(FromDesktop, AfterAnErrorTheTerminalWaitsForEnter) {
    e2e::Session s;
    const std::string home = s.path("home");
    fs::create_directories(home);
    std::ofstream(s.path("esc.script")) << "key Esc\n";
    const std::string com1 = "--com1=" + s.supply().path();
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string answer;
        bool waits;
        int exit_code;
        const char* shown;     // the message that must be readable before the terminal closes
    } cases[] = {
        {"a refused port answer", {"--from-desktop", com1}, "3\r", true, 0, "(1,2) - 3"},
        {"a supply that never answers", {"--from-desktop", "--simulate", "--sim-silent"}, "1\r",
         true, 0, "Executes ZULAN.EXE again."},
        {"no display", {"--from-desktop", com1, "--display=window"}, "1\r", true, 1,
         "or set DISPLAY"},
        {"an orderly end", {"--from-desktop", com1, "--display=headless", "--script",
                            s.path("esc.script")}, "1\r", false, 0, ""},
        {"an error without --from-desktop", {"--simulate", "--sim-silent"}, "1\r", false, 0,
         "Executes ZULAN.EXE again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto t = run_on_terminal(c.args, c.answer, s.dir(), home);
        EXPECT_EQ(t.exit_code, c.exit_code) << t.out;
        const size_t prompt = t.out.find("Press Enter to close.");
        EXPECT_EQ(prompt != std::string::npos, c.waits) << t.out;
        EXPECT_EQ(t.waited, c.waits) << t.out;
        if (*c.shown) {
            const size_t shown = t.out.find(c.shown);
            EXPECT_NE(shown, std::string::npos) << t.out;
            if (c.waits) {
                EXPECT_LT(shown, prompt) << t.out;
            }
        }
    }
}

} // namespace
