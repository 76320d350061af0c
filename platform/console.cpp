// SPDX-License-Identifier: GPL-3.0-or-later
// The console dialogue, the break handler and the command interpreter. Signals are taken by
// one watcher thread with sigwait, so the break handler and the releases run as ordinary code,
// never inside a signal handler. A signal that ends the program while the command interpreter
// runs ends the interpreter first, so that the terminal is put back after it, not before.
// The window may only be touched by the main line, which may be inside it at any moment: so
// the end is handed to the main line at its next poll point, and only when it does not come
// within a second (stuck outside the layer) does the watcher end the program without those
// releases; the window then goes with the process's connection to the display.
#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace console {

namespace {
FILE* print_stream = nullptr;   // stdout unless print_to_stderr was called
}

namespace {
bool answer_given = false;
int given_answer = 0;
const char* no_terminal_message = "zulan: no terminal to read the answer from";
} // namespace

void answer_in_advance(int value) {
    answer_given = true;
    given_answer = value;
}

void set_no_terminal_message(const char* text) { no_terminal_message = text; }

namespace {
bool orderly_end = false;

void wait_for_enter() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (orderly_end || !isatty(STDIN_FILENO))
        return;
    // Keys typed before the end (a refused answer's rest, Esc) must not close it unseen.
    tcflush(STDIN_FILENO, TCIFLUSH);
    std::fputs("Press Enter to close.", stdout);
    std::fflush(stdout);
    char c = 0;
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n' || c == '\r')
            break;
    }
}
} // namespace

void hold_on_error_exit() {
    static bool registered = false;
    if (!registered)
        std::atexit(&wait_for_enter);
    registered = true;
}

void ended_orderly() { orderly_end = true; }

bool print_nowhere = false;

void print(const char* text) {
    if (print_nowhere)
        return;
    FILE* f = print_stream ? print_stream : stdout;
    std::fputs(text, f);
    std::fflush(f);
}

void print_to_stderr() {
    print_stream = stderr;
    print_nowhere = !isatty(STDERR_FILENO);
}

int read_int(int& value) {
    if (answer_given) {
        answer_given = false;
        std::printf("%d\n", given_answer);
        std::fflush(stdout);
        value = given_answer;
        return 1;
    }
    int v = 0;
    const int r = std::scanf("%d", &v);
    if (r == EOF && !isatty(STDIN_FILENO)) {
        std::printf("\n");
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", no_terminal_message);
        std::exit(1);
    }
    if (r != 1)
        return 0;
    value = v;
    return 1;
}

namespace {

constexpr int max_releases = 16;
void (*releases[max_releases])() = {};
bool main_line_only[max_releases] = {};
std::atomic<int> release_count{0};
std::atomic<bool> releases_done{false};
std::atomic<bool> any_main_line_only{false};

// Who ends the program on a signal: nobody yet, the main line asked to, the main line doing
// it, the watcher doing it.
enum Stage { NONE, ASKED, MAIN_LINE, WATCHER };
std::atomic<int> end_stage{NONE};
std::atomic<int> end_signal{0};
constexpr int hand_over_ms = 1000;

std::atomic<int (*)()> break_handler{nullptr};
std::atomic<int> last_break_signal{0};
std::atomic<bool> shell_running{false};
std::atomic<pid_t> shell_pid{0};
std::atomic<bool> aborting{false};      // the watcher is ending the program
termios terminal_at_start{};
bool have_terminal = false;

sigset_t break_signals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGHUP);
    return s;
}

// The command interpreter must not outlive the program on its terminal: it is told the
// terminal is gone (SIGHUP, which interactive shells obey; they ignore SIGTERM), then killed
// when it does not end within 2 s. The main line reaps it.
void end_shell() {
    const pid_t pid = shell_pid.load();
    if (!shell_running.load() || pid <= 0)
        return;
    kill(pid, SIGHUP);
    kill(pid, SIGCONT);
    for (int i = 0; i < 200 && shell_running.load(); ++i)
        usleep(10 * 1000);
    if (shell_running.load())
        kill(pid, SIGKILL);
    for (int i = 0; i < 100 && shell_running.load(); ++i)
        usleep(10 * 1000);
}

void run_releases(bool on_main_line) {
    if (releases_done.exchange(true))
        return;
    for (int i = release_count.load() - 1; i >= 0; --i)
        if (releases[i] && (on_main_line || !main_line_only[i]))
            releases[i]();
}

// Releases, the terminal as it was, and the end the signal would have made, so a shell sees
// the cause.
[[noreturn]] void end_by(int sig, bool on_main_line) {
    run_releases(on_main_line);
    if (have_terminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &terminal_at_start);
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void watch_signals() {
    const sigset_t s = break_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&s, &sig) != 0)
            continue;
        // Ctrl-C typed while the command interpreter runs is the interpreter's.
        if (sig == SIGINT && shell_running.load())
            continue;
        last_break_signal.store(sig);
        int (*h)() = break_handler.load();
        if (h && h() != 0)
            continue;
        aborting.store(true);
        // While the interpreter runs the window is closed and the main line waits for it, and
        // then for us: nothing of the main line's is in use.
        const bool in_shell = shell_running.load();
        end_shell();
        if (in_shell || !any_main_line_only.load())
            end_by(sig, true);
        end_signal.store(sig);
        end_stage.store(ASKED);
        for (int waited = 0; waited < hand_over_ms && end_stage.load() == ASKED; waited += 5)
            usleep(5 * 1000);
        int asked = ASKED;
        if (end_stage.compare_exchange_strong(asked, WATCHER))
            end_by(sig, false);
        // The main line is ending the program; should a release hang, the end comes anyway.
        usleep(2 * hand_over_ms * 1000);
        end_by(sig, false);
    }
}

} // namespace

int break_signal() { return last_break_signal.load(); }

void set_break_handler(int (*handler)()) {
    break_handler.store(handler);
    static bool started = false;
    if (started)
        return;
    started = true;
    have_terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &terminal_at_start) == 0;
    // Blocked here, the signals stay blocked in every thread made from now on, so only the
    // watcher takes them.
    const sigset_t s = break_signals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    std::thread(watch_signals).detach();
}

void at_abort(void (*release)(), bool main_line) {
    const int i = release_count.load();
    if (i >= max_releases)
        return;
    releases[i] = release;
    main_line_only[i] = main_line;
    if (main_line)
        any_main_line_only.store(true);
    release_count.store(i + 1);
}

void run_abort_releases() { run_releases(true); }

void end_if_signalled() {
    if (end_stage.load(std::memory_order_relaxed) != ASKED)
        return;
    int asked = ASKED;
    if (end_stage.compare_exchange_strong(asked, MAIN_LINE))
        end_by(end_signal.load(), true);
}

namespace {

// "Type EXIT to return ZULAN.": EXIT (and exit) leave the interpreter. sh, dash and bash in
// sh mode read the file $ENV names when interactive, bash its --rcfile; the file first reads
// what the user's own set-up would have ($ENV, ~/.bashrc), then defines EXIT. It is made in a
// private temporary directory and removed when the interpreter has ended; the user's files
// are never touched.
class ExitWord {
public:
    // Fills argv and env for the interpreter at `path`.
    void prepare(const char* path, std::vector<std::string>& argv, std::vector<std::string>& env) {
        const char* slash = std::strrchr(path, '/');
        const std::string name = slash ? slash + 1 : path;
        const bool bash = name == "bash";
        argv = {path};
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "ENV=", 4) != 0 && std::strncmp(*e, "ZULAN_USER_ENV=", 15) != 0)
                env.emplace_back(*e);
        const char* user_env = std::getenv("ENV");
        if (!make(bash ? "[ -f ~/.bashrc ] && . ~/.bashrc\n"
                       : "if [ -n \"${ZULAN_USER_ENV-}\" ]; then\n"
                         "  ENV=$ZULAN_USER_ENV; export ENV; unset ZULAN_USER_ENV\n"
                         "  [ -r \"$ENV\" ] && . \"$ENV\"\n"
                         "else\n"
                         "  unset ENV\n"
                         "fi\n")) {
            if (user_env)
                env.push_back(std::string("ENV=") + user_env);
            return;
        }
        if (bash) {
            argv.push_back("--rcfile");
            argv.push_back(file_);
            if (user_env)
                env.push_back(std::string("ENV=") + user_env);
        } else {
            env.push_back("ENV=" + file_);
            if (user_env)
                env.push_back(std::string("ZULAN_USER_ENV=") + user_env);
        }
    }

    ~ExitWord() { remove(); }

    void remove() {
        if (!file_.empty())
            unlink(file_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
        file_.clear();
        dir_.clear();
    }

private:
    bool make(const char* user_setup) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zulan-shell-XXXXXX";
        if (!mkdtemp(templ.data()))
            return false;
        dir_ = templ;
        const std::string path = dir_ + "/rc";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        file_ = path;
        const std::string text = std::string(user_setup) + "EXIT() { exit \"$@\"; }\n";
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }

    std::string dir_, file_;
};

// The one of the interpreter running now: a signal that ends the program while it runs
// removes it too (the main line is held meanwhile, so it is not touched from two sides).
std::atomic<ExitWord*> running_exit_word{nullptr};

void remove_running_exit_word() {
    if (ExitWord* w = running_exit_word.load())
        w->remove();
}

} // namespace

int run_command_interpreter() {
    const char* sh = std::getenv("SHELL");
    if (!sh || !*sh)
        sh = "/bin/sh";
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults = break_signals();
    sigemptyset(&none);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    static const bool release_registered = (at_abort(remove_running_exit_word), true);
    (void)release_registered;
    ExitWord exit_word;
    std::vector<std::string> argv_s, env_s;
    exit_word.prepare(sh, argv_s, env_s);
    running_exit_word.store(&exit_word);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // What the interpreter may change on the terminal and not put back when it is killed:
    // its settings and its foreground process group.
    termios before{};
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &before) == 0;
    const pid_t foreground = tty ? tcgetpgrp(STDIN_FILENO) : -1;
    pid_t pid = 0;
    shell_running.store(true);
    int r = posix_spawnp(&pid, sh, nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    int result = -1;
    if (r != 0) {
        // The line "Type EXIT to return ZULAN." is ended first, so this one stands alone.
        std::fputs("\n", stdout);
        std::fflush(stdout);
        std::fprintf(stderr, "zulan: cannot run the command interpreter %s: %s\n", sh,
                     std::strerror(r));
    }
    if (r == 0) {
        shell_pid.store(pid);
        int status = 0;
        pid_t w;
        do {
            w = waitpid(pid, &status, 0);
        } while (w < 0 && errno == EINTR);
        if (w == pid && WIFEXITED(status))
            result = WEXITSTATUS(status);
    }
    shell_pid.store(0);
    // A Ctrl-C typed in the interpreter went to this program's process group too, before the
    // interpreter could end: it is pending now, and it was the interpreter's. Taken here, the
    // watcher cannot see it after the interpreter has gone and end the program with it.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    const timespec now{0, 0};
    while (sigtimedwait(&interrupt, nullptr, &now) == SIGINT) {
    }
    shell_running.store(false);
    // A signal that ends the program ended the interpreter: the watcher finishes the end
    // (and removes the EXIT file, which stays named until then).
    while (aborting.load())
        pause();
    running_exit_word.store(nullptr);
    if (tty) {
        // From the background these would stop the program: SIGTTOU is held meanwhile.
        sigset_t ttou, old;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &ttou, &old);
        if (foreground > 0 && tcgetpgrp(STDIN_FILENO) != foreground)
            tcsetpgrp(STDIN_FILENO, foreground);
        tcsetattr(STDIN_FILENO, TCSANOW, &before);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    return result;
}

} // namespace console
