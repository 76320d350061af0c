// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl serve as its tests meet it: the server binary as a child process of the test (so
// that the test can signal it and read its memory) against a simulated supply, and a
// client's lines and answers on a raw socket; what reached the supply, from its log.
#pragma once

#include "tests/support/ports.h"
#include "tests/support/shown_on_failure.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/time_limit.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support::serve {

using SimSupply = test_support::SimSupply;
using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The server as a child process of its own, so the test can signal it and read its memory.
struct Server {
    pid_t pid = -1;
    int port = 0;
    test_support::StderrFile err_file{"zulctl serve"};   // shown when the test fails
    const std::string& err_path = err_file.path();

    // port_path: the line as the server is given it (a link that outlives a hang-up), else
    // the supply's pseudo-terminal.
    Server(SimSupply& sim, std::vector<std::string> extra = {}, const std::string& port_path = "") {
        port = free_port();
        std::vector<std::string> args = {ZULCTL_BIN, "--port", port_path.empty() ? sim.path() : port_path, "serve", "--listen",
                                         "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        start(args);
    }
    // Any other command line of zulctl (a bench's): args after the program.
    struct CommandLine {
        std::vector<std::string> args;
    };
    explicit Server(const CommandLine& c) {
        std::vector<std::string> args = {ZULCTL_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        start(args);
    }
    void start(std::vector<std::string> args) {
        err_file.describe(test_support::command_line(args));
        const int fd = open(err_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        pid = fork();
        if (pid == 0) {
            dup2(fd, 2);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fd);
    }
    // Waits for the text (a "serving" line) on its stderr.
    bool ready(const std::string& text = "serving SCPI") const {
        const auto start = Clock::now();
        while (since(start) < test_support::limit(15.0)) {
            if (slurp(err_path).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    long rss_kb() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        for (std::string l; std::getline(f, l);)
            if (l.rfind("VmRSS:", 0) == 0)
                return std::atol(l.c_str() + 6);
        return -1;
    }
    // SIGINT and its exit code.
    int stop(int sig = SIGINT) {
        if (pid <= 0)
            return -1;
        kill(pid, sig);
        int status = 0;
        const auto start = Clock::now();
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (since(start) > test_support::limit(20.0)) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string err() const { return slurp(err_path); }
    ~Server() { stop(); }
};

// One line of answer, or "(none)" when none came within timeout_s, "(closed)" at the end.
inline std::string read_line(int fd, double timeout_s) {
    std::string a;
    const auto start = Clock::now();
    for (;;) {
        const double left = timeout_s - since(start);
        if (left <= 0)
            return "(none)";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
            continue;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return a.empty() ? "(closed)" : a;
        if (c == '\n')
            return a;
        a += c;
    }
}

inline std::string ask(int fd, const std::string& line, double timeout_s = 10) {
    const std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        return "(write failed)";
    return read_line(fd, test_support::limit(timeout_s));
}

inline std::vector<std::string> wire_commands(const SimSupply& sim) {
    std::vector<std::string> out;
    for (const auto& c : sim.commands())
        out.push_back(c.text);
    return out;
}

inline int count_of(const std::vector<std::string>& v, const std::string& x) {
    return static_cast<int>(std::count(v.begin(), v.end(), x));
}


} // namespace test_support::serve
