// SPDX-License-Identifier: GPL-3.0-or-later
// SIGTERM, SIGHUP and SIGINT while the program is in an exchange with the supply, in a
// dialog and in the DOS shell: the zulan binary runs headless with a pseudo-terminal as its
// controlling terminal and standard input and output, as from a terminal window. After it
// the device can be opened and locked by another program, the terminal has the settings it
// had (stty -g), no process of the program is left and no spill file lies in its directory.
// The probe's own cases (signals during the start-up probe) are in probe_test.cpp.
#include "tests/support/e2e.h"
#include "tests/support/time_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string stty_g(const std::string& tty) {
    std::string out;
    if (FILE* p = popen(("stty -g -F " + tty + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// zulan on a terminal of its own: a new session whose controlling terminal is a fresh pty.
class OnTerminal {
public:
    OnTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || grantpt(master_) || unlockpt(master_) ||
            ptsname_r(master_, name, sizeof name)) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        tty_ = name;
        // Held open so the terminal outlives the program and can be looked at after it.
        keep_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~OnTerminal() {
        if (reader_.joinable()) {
            stop_ = true;
            reader_.join();
        }
        if (pid_ > 0)
            kill(pid_, SIGKILL);
        if (leader_ > 0) {
            kill(leader_, SIGKILL);
            waitpid(leader_, nullptr, 0);
        }
        for (int fd : {master_, keep_, info_})
            if (fd >= 0)
                close(fd);
    }
    const std::string& tty() const { return tty_; }

    bool start(const std::vector<std::string>& args, const std::string& cwd,
               const std::vector<std::string>& env_extra) {
        std::vector<std::string> argv_s{test_support::zulan_binary()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            bool replaced = false;
            for (const auto& x : env_extra)
                replaced |= kv.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
            if (!replaced)
                env_s.push_back(kv);
        }
        env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
        std::vector<char*> envp;
        for (auto& e : env_s)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string err_path = cwd + "/stderr.txt";
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string path = tty_;
        int info[2];
        if (pipe2(info, O_CLOEXEC) < 0)
            return false;
        leader_ = fork();
        if (leader_ == 0) {
            // The session's leader stands for the user's login shell: it owns the terminal
            // and outlives the program, so the kernel's hang-up at a leader's end does not
            // do the program's work. Only async-signal-safe calls from here on.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            setsid();
            const int t = open(path.c_str(), O_RDWR);
            if (t < 0 || ioctl(t, TIOCSCTTY, 0) < 0)
                _exit(127);
            const pid_t program = fork();
            if (program == 0) {
                if (chdir(cwd.c_str()) < 0)
                    _exit(127);
                dup2(t, 0);
                dup2(t, 1);
                dup2(err, 2);
                execve(argv[0], argv.data(), envp.data());
                _exit(127);
            }
            // A login shell is not ended by what is typed or sent to its terminal.
            signal(SIGHUP, SIG_IGN);
            signal(SIGINT, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
            ssize_t ignored = write(info[1], &program, sizeof program);
            int status = 0;
            while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
            }
            ignored = write(info[1], &status, sizeof status);
            (void)ignored;
            for (;;)
                pause();
        }
        close(err);
        close(info[1]);
        info_ = info[0];
        if (leader_ < 0 || read(info_, &pid_, sizeof pid_) != sizeof pid_)
            return false;
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p = {master_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                char buf[1024];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(m_);
                    out_.append(buf, n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
        return true;
    }
    void type(const std::string& text) {
        ssize_t ignored = write(master_, text.data(), text.size());
        (void)ignored;
    }
    std::string out() {
        std::lock_guard<std::mutex> lock(m_);
        return out_;
    }
    pid_t pid() const { return pid_; }
    pid_t session() const { return leader_; }
    // Waits for the program's end; false after timeout_s. signal: what ended it.
    bool wait_end(double timeout_s, int& exit_code, int& signal) {
        pollfd p = {info_, POLLIN, 0};
        int status = 0;
        if (poll(&p, 1, static_cast<int>(test_support::limit(timeout_s) * 1000)) <= 0 ||
            read(info_, &status, sizeof status) != sizeof status) {
            kill(pid_, SIGKILL);
            return false;
        }
        pid_ = 0;
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return true;
    }

private:
    int master_ = -1, keep_ = -1, info_ = -1;
    std::string tty_;
    pid_t leader_ = 0;   // the session's leader, a child of this process
    pid_t pid_ = 0;      // the program, its child
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::string out_;
};

bool wait_for(const std::function<bool()>& what, double timeout_s) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!what()) {
        if (since(t0) > test_support::limit(timeout_s))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// No process but the session's leader is left on the terminal (the program, any shell).
bool session_gone(pid_t sid) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (pid != sid && getsid(pid) == sid)
            return false;
    }
    return true;
}

std::vector<std::string> spill_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name.size() == 7 && name[0] == 'O')
            found.push_back(name);
    }
    return found;
}

const char* signal_name(int sig) {
    return sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "SIGINT";
}

enum class Where { Exchange, Dialog, Shell };

struct Case {
    Where where;
    int sig;
};

// A command interpreter that changes the terminal's settings as line editors do, says it is
// up, and waits; a killed one never puts them back. With isig kept, Ctrl-C reaches it.
std::string make_shell(const std::string& dir) {
    const std::string path = dir + "/shell.sh";
    std::ofstream(path) << "#!/bin/sh\nstty -echo -icanon min 1\ntouch shell-up\nexec sleep 60\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

void run_case(const Case& c) {
    const std::string what = std::string(signal_name(c.sig)) +
                             (c.where == Where::Exchange ? " in an exchange"
                              : c.where == Where::Dialog ? " in a dialog"
                                                         : " in the DOS shell");
    SCOPED_TRACE(what);
    e2e::Session s;
    OnTerminal term;
    const std::string before = stty_g(term.tty());
    ASSERT_FALSE(before.empty());
    std::string script = "snapshot up.png\n";
    if (c.where == Where::Dialog)
        script += "alt r\nkey s\nsnapshot dialog.png\nwait 60000\n";
    if (c.where == Where::Shell)
        script += "alt r\nkey d\nsnapshot back.png\nkey Esc\n";
    if (c.where == Where::Exchange)
        script += "wait 60000\n";
    std::ofstream(s.path("scenario.script")) << script;
    ASSERT_TRUE(term.start({"--com1", s.supply().path(), "--display=headless", "--script",
                            s.path("scenario.script")},
                           s.dir(), {"SHELL=" + make_shell(s.dir())}));
    term.type("1\n");
    ASSERT_TRUE(s.wait_for_file("up.png")) << term.out();

    switch (c.where) {
    case Where::Exchange:
        // Every echo lost: the first byte of each exchange now waits its full time, so the
        // program is inside an exchange almost all the time; the signal comes in one of them.
        s.supply().sim().set_drop_echo(1);
        ASSERT_TRUE(wait_for([&] { return s.supply().received().find("GETD\r") != std::string::npos; }, 10));
        s.supply().clear_log();
        ASSERT_TRUE(s.supply().wait_received("G", 10));
        break;
    case Where::Dialog:
        ASSERT_TRUE(s.wait_for_file("dialog.png"));
        break;
    case Where::Shell:
        ASSERT_TRUE(s.wait_for_file("shell-up", 30)) << term.out();
        ASSERT_NE(stty_g(term.tty()), before) << "the shell did not change the terminal";
        break;
    }

    const pid_t sid = term.session();
    if (c.where == Where::Shell && c.sig == SIGINT) {
        // Ctrl-C typed in the shell is the shell's: it ends, the program comes back and
        // ends as usual.
        term.type("\x03");
    } else {
        kill(term.pid(), c.sig);
    }
    int exit_code = -1, signal = 0;
    ASSERT_TRUE(term.wait_end(60, exit_code, signal)) << "did not end";
    if (c.where == Where::Shell && c.sig == SIGINT) {
        EXPECT_EQ(exit_code, 0) << "ended by signal " << signal;
        EXPECT_TRUE(e2e::same_picture(s.path("back.png"), s.path("up.png")));
    } else {
        EXPECT_EQ(signal, c.sig) << "exit code " << exit_code;
    }

    EXPECT_TRUE(wait_for([&] { return session_gone(sid); }, 10)) << "a process is left behind";
    EXPECT_EQ(stty_g(term.tty()), before) << "the terminal's settings changed";
    const int fd = open(s.supply().path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the device is still locked";
    close(fd);
    EXPECT_EQ(spill_files(s.dir()), std::vector<std::string>{});
    std::ifstream err(s.path("stderr.txt"));
    const std::string err_text((std::istreambuf_iterator<char>(err)), {});
    EXPECT_EQ(err_text, "");
}

TEST(Signals, InAnExchange) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        run_case({Where::Exchange, sig});
}

TEST(Signals, InADialog) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        run_case({Where::Dialog, sig});
}

TEST(Signals, InTheDosShell) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        run_case({Where::Shell, sig});
}

} // namespace
