// SPDX-License-Identifier: GPL-3.0-or-later
// DOS Shell on a real terminal: the screen says "Type EXIT to return ZULAN.", so EXIT (as
// well as exit) leaves sh, dash and bash and the window comes back, while the user's own
// start-up files are still read and never touched; a $SHELL that does not exist is named in
// one line and the window comes back at once.
#include "tests/support/e2e.h"
#include "tests/support/files.h"
#include "tests/support/run_zulan.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

struct Terminal {
    std::string out;       // everything the program and its shell wrote on the terminal
    int exit_code = -1;
};

// Runs zulan with a pseudo-terminal as its controlling terminal, standard input and output.
// Each time the output shows the next `when` text, its `type` text is typed; a `type` of
// "SIGTERM" sends that signal to the program instead.
Terminal run_on_terminal(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::vector<std::pair<std::string, std::string>>& dialogue,
                         const std::string& cwd, double timeout_s = 90) {
    std::vector<std::string> argv_s = {test_support::zulan_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::map<std::string, std::string> env_map;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        env_map[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    env_map.erase("ENV");   // only when a case gives it
    for (const auto& [k, v] : env)
        env_map[k] = v;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env_map)
        env_s.push_back(k + "=" + v);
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
    size_t next = 0, seen_upto = 0;
    const auto end = steady::now() + test_support::limit(std::chrono::duration<double>(timeout_s));
    bool ended = false;
    while (steady::now() < end) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) {
                // The terminal's last user has gone: the program has ended, or is ending.
                int status = 0;
                for (int i = 0; i < 100 && !ended; ++i) {
                    if (waitpid(pid, &status, WNOHANG) == pid) {
                        ended = true;
                        t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    } else {
                        usleep(100 * 1000);
                    }
                }
                break;
            }
            t.out.append(buf, n);
        }
        if (next < dialogue.size()) {
            const size_t at = t.out.find(dialogue[next].first, seen_upto);
            if (at != std::string::npos) {
                seen_upto = at + dialogue[next].first.size();
                const std::string& type = dialogue[next].second;
                if (type == "SIGTERM")
                    kill(pid, SIGTERM);
                else
                    EXPECT_EQ(write(master, type.data(), type.size()), static_cast<ssize_t>(type.size()));
                ++next;
            }
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
    }
    if (!ended) {
        int status = 0;
        for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) != pid; ++i) {
            if (i == 0)
                kill(pid, SIGTERM);
            usleep(100 * 1000);
        }
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (WIFEXITED(status))
            t.exit_code = WEXITSTATUS(status);
        ADD_FAILURE() << "zulan did not end; the terminal showed:\n" << t.out;
    }
    close(master);
    EXPECT_EQ(next, dialogue.size()) << "the terminal showed:\n" << t.out;
    return t;
}

// Every file under dir with its bytes, but the history the user's bash keeps as always.
std::map<std::string, std::string> files_under(const std::string& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename() != ".bash_history")
            m[e.path().string()] = e.is_regular_file() ? test_support::slurp(e.path()) : "(dir)";
    return m;
}

class ShellExit : public ::testing::Test {
protected:
    void SetUp() override {
        char d[] = "/tmp/zulan-shellexit-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        fs::create_directories(home() + "/sub");
        fs::create_directories(tmp());
        fs::create_directories(work());
        // The user's own start-up files say when they are read.
        // (bash's own system-wide file sets a prompt of its own; the user's comes after it)
        std::ofstream(home() + "/.bashrc") << "echo the user bashrc was read\nPS1='zulan-test$ '\n";
        std::ofstream(home() + "/.shrc") << "echo the user shrc was read\n";
        std::ofstream(work() + "/script") << "alt r\nkey d\nsnapshot back.png\nkey Esc\n";
        home_before_ = files_under(home());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string home() const { return dir_ + "/home"; }
    std::string tmp() const { return dir_ + "/tmp"; }
    std::string work() const { return dir_ + "/work"; }

    std::vector<std::string> args() const {
        return {"--com1", supply_.path(), "--display=headless", "--script", work() + "/script"};
    }

    std::string dir_;
    std::map<std::string, std::string> home_before_;
    test_support::SimSupply supply_;
};

TEST_F(ShellExit, ExitWordsLeaveEachShell) {
    const struct {
        const char* shell;
        const char* word;
        const char* user_file_line;   // what its user start-up file prints
        bool with_env;                // the user has ENV set (sh and dash read it)
    } cases[] = {
        {"/bin/sh", "EXIT", "the user shrc was read", true},
        {"/bin/dash", "EXIT", "the user shrc was read", true},
        {"/bin/dash", "exit", nullptr, false},
        {"/bin/bash", "EXIT", "the user bashrc was read", false},
        {"/bin/bash", "exit", "the user bashrc was read", false},
    };
    for (const auto& c : cases) {
        if (access(c.shell, X_OK) != 0) {
            ADD_FAILURE() << c.shell << " is not installed (scripts/deps.sh test installs it)";
            continue;
        }
        const std::string what = std::string(c.shell) + " " + c.word;
        fs::remove(work() + "/back.png");
        supply_.clear_log();
        std::vector<std::pair<std::string, std::string>> env = {
            {"SHELL", c.shell}, {"HOME", home()}, {"TMPDIR", tmp()}, {"PS1", "zulan-test$ "}};
        if (c.with_env)
            env.emplace_back("ENV", home() + "/.shrc");
        const Terminal t = run_on_terminal(
            args(), env,
            {{"Select the COM port? (1,2) - ", "1\n"},
             {"zulan-test$ ", std::string(c.word) + "\n"}},
            work());
        EXPECT_EQ(t.exit_code, 0) << what << "; the terminal showed:\n" << t.out;
        EXPECT_NE(t.out.find("Type EXIT to return ZULAN."), std::string::npos) << what;
        EXPECT_EQ(t.out.find("not found"), std::string::npos) << what << ":\n" << t.out;
        if (c.user_file_line) {
            EXPECT_NE(t.out.find(c.user_file_line), std::string::npos) << what << ":\n" << t.out;
        }
        EXPECT_TRUE(fs::exists(work() + "/back.png")) << what << ": the window did not come back";
        EXPECT_NE(supply_.received().find("ENDS\r"), std::string::npos) << what;
        EXPECT_EQ(files_under(home()), home_before_) << what << ": the user's files changed";
        EXPECT_TRUE(fs::is_empty(tmp())) << what << ": the temporary directory was left";
    }
}

// ENV with the shell's own set-up is honoured in nested shells too: the one the user gets
// inside is not left pointing at the removed temporary file.
TEST_F(ShellExit, TheUsersEnvStaysTheirs) {
    const Terminal t = run_on_terminal(
        args(),
        {{"SHELL", "/bin/dash"}, {"HOME", home()}, {"TMPDIR", tmp()}, {"PS1", "zulan-test$ "},
         {"ENV", home() + "/.shrc"}},
        {{"Select the COM port? (1,2) - ", "1\n"},
         {"zulan-test$ ", "echo \"env is <$ENV>\"\n"},
         {"env is <", "EXIT\n"}},
        work());
    EXPECT_EQ(t.exit_code, 0) << t.out;
    EXPECT_NE(t.out.find("env is <" + home() + "/.shrc>"), std::string::npos) << t.out;
}

// Ended by a signal while the interpreter runs: the EXIT file goes with it.
TEST_F(ShellExit, ASignalDuringTheShellLeavesNoTemporaryFile) {
    for (const char* shell : {"/bin/dash", "/bin/bash"}) {
        const Terminal t = run_on_terminal(
            args(), {{"SHELL", shell}, {"HOME", home()}, {"TMPDIR", tmp()}, {"PS1", "zulan-test$ "}},
            {{"Select the COM port? (1,2) - ", "1\n"}, {"zulan-test$ ", "SIGTERM"}}, work());
        EXPECT_NE(t.exit_code, 0) << shell << ":\n" << t.out;
        EXPECT_TRUE(fs::is_empty(tmp())) << shell << ": the temporary directory was left";
    }
}

TEST_F(ShellExit, AShellThatDoesNotExistIsNamedAndTheWindowComesBack) {
    const std::string missing = dir_ + "/no-such-shell";
    const Terminal t = run_on_terminal(args(), {{"SHELL", missing}, {"HOME", home()}, {"TMPDIR", tmp()}},
                                       {{"Select the COM port? (1,2) - ", "1\n"}}, work());
    EXPECT_EQ(t.exit_code, 0) << t.out;
    EXPECT_NE(t.out.find("Type EXIT to return ZULAN.\r\nzulan: cannot run the command interpreter " +
                         missing + ": No such file or directory\r\n"),
              std::string::npos)
        << t.out;
    EXPECT_TRUE(fs::exists(work() + "/back.png"));
    EXPECT_TRUE(fs::is_empty(tmp()));
}

} // namespace
