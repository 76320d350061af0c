// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/run_zulan.h"
#include "tests/support/shown_on_failure.h"
#include "tests/support/time_limit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a child program with its standard streams on three pipes and gathers what it does into one
// result. A single loop feeds the input, drains both outputs, sends the requested signals and
// enforces the time limit, so no step in it may block for long. The loop lasts until both output
// pipes reach their end; a second loop then reaps the child. Standard error also goes to the text
// shown when a test fails.
extern char** environ;

namespace test_support {

std::string zulan_binary() { return std::string(ZULAN_BINARY_DIR) + "/app/zulan"; }
std::string zulsim_binary() { return std::string(ZULAN_BINARY_DIR) + "/sim/zulsim"; }

namespace {

// Inherited variables named in either list are left out before the new ones are appended, so with
// A=0 inherited and A set to 1 the child sees only A=1. A name in both lists ends up set.
std::vector<std::string> environment(const RunOptions& o) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string name = kv.substr(0, kv.find('='));
        bool drop = false;
        for (const auto& u : o.unset_env)
            drop |= u == name;
        for (const auto& [n, v] : o.env)
            drop |= n == name;
        if (!drop)
            env.push_back(kv);
    }
    for (const auto& [n, v] : o.env)
        env.push_back(n + "=" + v);
    return env;
}

} // namespace

RunResult run_program(const std::string& program, const RunOptions& o) {
    RunResult r;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of
    // its own input, it would never see the end of it. The copies made by dup2 below lack the flag
    // and survive.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        r.err = "pipe failed";
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!o.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    // The child starts with no signal blocked, whatever this test program blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    // These pointers lead into argv_s, which must not change before the spawn.
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = environment(o);
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // The error number is the return value, not errno.
    const int spawned = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The outputs reach their end only once every write end is closed, this process's copies
    // included.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        r.err = "cannot start " + program + ": " + std::strerror(spawned);
        return r;
    }
    StderrText shown_err(command_line(argv_s));
    // Standard input: all of it, then its end (a child that stops reading loses the rest).
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int in_fd = in[1];
    // A blocking write could deadlock with a child that is itself stuck writing to a full output
    // pipe.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);

    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // Negative means not scheduled yet; the output match at the end of the loop may set it later.
    double signal_at = (o.signal_number && o.signal_on_output.empty()) ? o.signal_delay_s : -1;
    int signals_sent = 0;
    bool termed = false;
    double term_at = 0;
    // Past the time limit: SIGTERM, and SIGKILL when that has not ended it 5 s later.
    const double time_limit = limit(o.timeout_s), kill_after = limit(5);
    auto enforce_time_limit = [&](double t) {
        if (!termed && t >= time_limit) {
            kill(pid, SIGTERM);
            termed = true;
            r.timed_out = true;
            term_at = t;
        } else if (termed && t >= term_at + kill_after) {
            kill(pid, SIGKILL);
        }
    };
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        if (in_fd >= 0) {
            if (written < o.input.size()) {
                ssize_t n = write(in_fd, o.input.data() + written, o.input.size() - written);
                if (n > 0)
                    written += n;
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    written = o.input.size();
            }
            if (written >= o.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        const double t = elapsed();
        // With a delay of 1 s, a gap of 0.5 s and three repeats, signals fall due at 1, 1.5 and 2
        // s.
        if (signals_sent < o.signal_repeat && signal_at >= 0 && t >= signal_at + signals_sent * o.signal_gap_s) {
            kill(pid, o.signal_number);
            ++signals_sent;
        }
        enforce_time_limit(t);
        // poll skips a descriptor of -1, so a finished stream no longer wakes it.
        pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        const bool more_signals = signal_at >= 0 && signals_sent > 0 && signals_sent < o.signal_repeat;
        // Standard input is not polled, so a short wait retries it.
        poll(p, 2, more_signals ? 1 : in_fd >= 0 ? 5 : 20);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, n);
                if (i == 1)
                    shown_err.add(buf, n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
        // Searching all output so far finds a text split between two reads.
        if (signal_at < 0 && o.signal_number && !o.signal_on_output.empty() &&
            r.out.find(o.signal_on_output) != std::string::npos)
            signal_at = elapsed() + o.signal_delay_s;
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out[0]);
    close(err[0]);
    // The pipes are closed; the program may still be ending.
    int status = 0;
    // A child can close its outputs and run on, so waiting must not block the time limit.
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        enforce_time_limit(elapsed());
        usleep(2000);
    }
    r.seconds = elapsed();
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

} // namespace test_support
