// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated supply on a pseudo-terminal: one thread serves the master side as a serial
// line would. The program's bytes reach the model one byte time apart at the line's speed,
// each echoed one byte time after it arrived, and all output is paced the same way. Times
// are the line's schedule: a byte is logged and answered at the time it is due, and one the
// thread comes to late goes out at once.
#include "sim/zulsim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace zulsim {
namespace {

constexpr size_t max_line = 256;       // a command line longer than this is cut
constexpr size_t read_chunk = 256;     // bytes taken from the pty at a time
// Bytes read from the pty that have not yet arrived: a tty buffer's worth. While it is full
// the pty is not read, so a program writing faster than the line blocks in the kernel as on
// a real line, and a flood costs no memory.
constexpr size_t max_backlog = 4096;

// A byte on the line and when it is due: its arrival at the model, or its sending.
struct Timed {
    double due;
    uint8_t byte;
};

// The line speeds the simulator knows.
const struct {
    speed_t code;
    long bps;
} speeds[] = {{B1200, 1200},       {B2400, 2400},       {B4800, 4800},
              {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
              {B57600, 57600},     {B115200, 115200},   {B230400, 230400},
              {B460800, 460800},   {B921600, 921600},   {B1000000, 1000000},
              {B2000000, 2000000}, {B4000000, 4000000}};

long bps_of(const termios& t) {
    for (const auto& s : speeds)
        if (cfgetospeed(&t) == s.code)
            return s.bps;
    return 0;
}

int data_bits(const termios& t) {
    switch (t.c_cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

// Seconds one character takes on the line as the program set it: the start bit, the data
// bits, the parity bit and the stop bits (10 bits at 9600 bit/s for 8N1). A speed not known
// here, or a line that cannot be read, counts as the supply's own 9600 bit/s 8N1.
double char_time(int fd) {
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) < 0)
        return 10.0 / 9600.0;
    const long bps = bps_of(t);
    const int bits = 1 + data_bits(t) + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
    return bits / static_cast<double>(bps > 0 ? bps : 9600);
}

// The bytes read from the pty that have not yet arrived, in a ring of fixed size: a flood
// neither grows nor churns memory. push_back needs room (size() < max_backlog).
class Backlog {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    const Timed& front() const { return ring_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) % max_backlog;
        --count_;
    }
    void push_back(const Timed& t) {
        ring_[(head_ + count_) % max_backlog] = t;
        ++count_;
    }
    void clear() { head_ = count_ = 0; }

private:
    std::array<Timed, max_backlog> ring_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

} // namespace

struct Simulator::Impl {
    int master = -1;
    int slave = -1;            // kept open so the line stays up between the program's opens
    int wake[2] = {-1, -1};
    std::thread worker;
    mutable std::mutex m;
    std::vector<LogEntry> log;
    bool keep_log = true;      // else log stays empty: only the log file, if any, has it
    std::FILE* log_file = nullptr;
    double byte_time = 10.0 / 9600.0;   // s a character takes, both ways, at the line's settings
    Backlog in;                // read from the pty, due to arrive at the model
    double last_in = -1;       // when the last byte in `in` arrives
    std::deque<Timed> out;     // due to be sent
    double last_out = -1;      // when the last byte in `out` is sent
    std::string line;
    int lines_answered = 0;    // command lines (up to their CR) answered, for silent_after
    std::atomic<bool> hung{false};
    double hangup_at = -1;     // s on the log's clock; < 0: none pending
    double back_at = -1;
    std::string current;       // the pty in use; "" while hung up
    std::atomic<bool> stopping{false};
    std::mt19937 rng;
    std::uniform_real_distribution<double> chance{0.0, 1.0};
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    bool linked = false;
    std::map<std::string, std::string> answers;
    // The hostile supply of the tests (Simulator::hostile): echoes heard as other bytes,
    // echoes and replies sent twice, replies of some commands late, replies held back.
    std::string echo_from, echo_to, heard_from, heard_to;
    bool double_echo = false, double_reply = false, lag = false, echoes_on_time = false;
    double last_late = -1;     // when the last byte of a late reply on its own time is sent
    std::map<std::string, int> late_of;
    std::string held;           // the last reply, while replies lag one command behind

    // Queues b for sending no earlier than `earliest` and one byte time after the byte before.
    void send_later(uint8_t b, double earliest, double noise) { queue_paced(b, earliest, noise, last_out); }

    // In the order they are due: only a late reply on its own time is ever due after a byte
    // queued behind it (the rest come in order, and go to the end).
    void insert_by_due(const Timed& t) {
        auto at = out.end();
        while (at != out.begin() && std::prev(at)->due > t.due)
            --at;
        out.insert(at, t);
    }

    // A byte of a late reply on its own time: it keeps its own pace and takes its place
    // among the others by when it is due, holding none of them up.
    void send_at_own_time(uint8_t b, double earliest, double noise) { queue_paced(b, earliest, noise, last_late); }

    // b due no earlier than `earliest` and one byte time after `last` (the due time of the
    // byte before it on the same pace, updated), spoilt by noise.
    void queue_paced(uint8_t b, double earliest, double noise, double& last) {
        double due = earliest;
        if (last >= 0 && due < last + byte_time)
            due = last + byte_time;
        last = due;
        if (noise > 0 && chance(rng) < noise)
            b = static_cast<uint8_t>(rng() & 0xFF);
        insert_by_due({due, b});
    }

    // A byte the program wrote at `written` arrives one byte time after the line is free:
    // after it was written and after the byte before it arrived.
    void arrive_later(uint8_t b, double written) {
        last_in = std::max(written, last_in) + byte_time;
        in.push_back({last_in, b});
    }

    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    void note(double t, bool sent, uint8_t b) {
        if (keep_log)
            log.push_back({t, sent, b});
        if (!log_file)
            return;
        char shown[8];
        if (b == '\r')
            std::strcpy(shown, "\\r");
        else if (b >= 0x20 && b < 0x7F)
            std::snprintf(shown, sizeof shown, "%c", b);
        else
            std::snprintf(shown, sizeof shown, "\\x%02X", b);
        std::fprintf(log_file, "%.6f %s %02X %s\n", t, sent ? "sent" : "recv", b, shown);
        std::fflush(log_file);
    }
};

Simulator::Simulator(const Options& o) : o_(o), supply_(o), impl_(std::make_unique<Impl>()) {
    impl_->rng.seed(o.seed);
    impl_->keep_log = o.keep_log;
}

Simulator::~Simulator() { stop(); }

std::unique_lock<std::mutex> Simulator::lock() const { return std::unique_lock<std::mutex>(impl_->m); }

bool Simulator::open_pty(bool raw, std::string& error) {
    Impl& d = *impl_;
    d.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128] = {};
    if (d.master < 0 || grantpt(d.master) < 0 || unlockpt(d.master) < 0 ||
        ptsname_r(d.master, name, sizeof name) != 0) {
        error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    d.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d.slave < 0) {
        error = std::string(name) + ": " + std::strerror(errno);
        return false;
    }
    if (raw) {
        termios t{};
        tcgetattr(d.slave, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(d.slave, TCSANOW, &t);
    }
    d.current = name;
    return true;
}

bool Simulator::make_link(std::string& error) {
    Impl& d = *impl_;
    struct stat st{};
    if (lstat(o_.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = o_.link + ": exists and is not a symlink";
        return false;
    }
    // Made beside it and renamed over it, so the path never names a half-made link.
    const std::string fresh = o_.link + ".new";
    unlink(fresh.c_str());
    if (symlink(d.current.c_str(), fresh.c_str()) < 0 || rename(fresh.c_str(), o_.link.c_str()) < 0) {
        error = o_.link + ": " + std::strerror(errno);
        unlink(fresh.c_str());
        return false;
    }
    d.linked = true;
    return true;
}

bool Simulator::start(std::string& error) {
    Impl& d = *impl_;
    if (!open_pty(true, error))
        return false;
    path_ = d.current;
    if (!o_.log_path.empty()) {
        d.log_file = std::fopen(o_.log_path.c_str(), "w");
        if (!d.log_file) {
            error = o_.log_path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!o_.link.empty() && !make_link(error))
        return false;
    if (pipe2(d.wake, O_CLOEXEC) < 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    d.t0 = std::chrono::steady_clock::now();
    d.hangup_at = o_.hangup_after;
    d.worker = std::thread([this] { run(); });
    return true;
}

std::string Simulator::current_path() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->current;
}

namespace {
void poke(int fd) {   // the worker recomputes its wake-up time
    const char c = 1;
    ssize_t ignored = write(fd, &c, 1);
    (void)ignored;
}
} // namespace

void Simulator::hang_up() {
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->hangup_at = impl_->now();
    }
    poke(impl_->wake[1]);
}

void Simulator::come_back() {
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->back_at = impl_->now();
    }
    poke(impl_->wake[1]);
}

void Simulator::set_drop_echo(double p) {
    std::lock_guard<std::mutex> lock(impl_->m);
    o_.drop_echo = p;
}

double Simulator::clock() const { return impl_->now(); }

std::string Simulator::line_settings() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    termios t{};
    if (impl_->slave < 0 || tcgetattr(impl_->slave, &t) < 0)
        return "";
    const long bps = bps_of(t);
    const int bits = data_bits(t);
    const char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    const bool raw = !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) &&
                     !(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON)) && !(t.c_oflag & OPOST);
    char out[64];
    std::snprintf(out, sizeof out, "%ld %d%c%d %s", bps, bits, parity,
                  (t.c_cflag & CSTOPB) ? 2 : 1, raw ? "raw" : "cooked");
    return out;
}

bool Simulator::line_termios(termios& t) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->slave >= 0 && tcgetattr(impl_->slave, &t) == 0;
}

void Simulator::stop() {
    Impl& d = *impl_;
    if (d.worker.joinable()) {
        d.stopping.store(true);
        const char c = 0;
        ssize_t ignored = write(d.wake[1], &c, 1);
        (void)ignored;
        d.worker.join();
    }
    for (int* fd : {&d.master, &d.slave, &d.wake[0], &d.wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    d.current.clear();
    if (d.linked)
        unlink(o_.link.c_str());
    d.linked = false;
    if (d.log_file)
        std::fclose(d.log_file);
    d.log_file = nullptr;
}

void Simulator::run() {
    // Signals are for the program's own threads; a serial line cannot take them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // A byte falls due at its time on the line: the kernel may not put the wake-up off by
    // its usual 50 us of timer slack (each sent byte waits out two of them).
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        const double t = impl_->now();
        {
            std::lock_guard<std::mutex> lock(impl_->m);
            if (!line_events(t))
                return;
            // What fell due while the thread was held up happens in the order of its times.
            for (;;) {
                Impl& d = *impl_;
                double step = t;
                if (!d.in.empty())
                    step = std::min(step, d.in.front().due);
                if (!d.out.empty())
                    step = std::min(step, d.out.front().due);
                deliver_input(step);
                send_output(step);
                if (step >= t)
                    break;
            }
        }
        if (!wait(t))
            return;
    }
}

bool Simulator::line_events(double t) {
    Impl& d = *impl_;
    if (!d.hung && d.hangup_at >= 0 && t >= d.hangup_at)
        go_dead(t);
    if (d.hung && d.back_at >= 0 && t >= d.back_at) {
        d.back_at = -1;
        return plug_back();
    }
    return true;
}

void Simulator::go_dead(double t) {
    Impl& d = *impl_;
    // The program's reads and writes fail from now on, and what was on the wire is lost.
    close(d.master);
    close(d.slave);
    d.master = d.slave = -1;
    d.current.clear();
    d.in.clear();
    d.last_in = -1;
    d.out.clear();
    d.last_out = -1;
    d.line.clear();
    if (d.linked)
        unlink(o_.link.c_str());
    d.linked = false;
    d.hangup_at = -1;
    if (o_.back_after >= 0)
        d.back_at = t + o_.back_after;
    d.hung = true;
}

bool Simulator::plug_back() {
    Impl& d = *impl_;
    std::string error;
    if (!open_pty(false, error) || (!o_.link.empty() && !make_link(error))) {
        std::fprintf(stderr, "zulsim: cannot come back: %s\n", error.c_str());
        return false;
    }
    d.hung = false;
    return true;
}

// Each byte arrives at its own time, however late this thread came to look: the model, the
// echo and the reply keep the line's schedule.
void Simulator::deliver_input(double t) {
    Impl& d = *impl_;
    while (!d.in.empty() && d.in.front().due <= t) {
        const Timed b = d.in.front();
        d.in.pop_front();
        arrive(b.byte, b.due);
    }
}

void Simulator::arrive(uint8_t b, double t) {
    Impl& d = *impl_;
    d.note(t, false, b);
    if (const size_t k = d.heard_from.find(static_cast<char>(b)); k != std::string::npos && k < d.heard_to.size())
        b = static_cast<uint8_t>(d.heard_to[k]);
    if (o_.silent || (o_.silent_after >= 0 && d.lines_answered >= o_.silent_after))
        return;
    if (!(o_.drop_echo > 0 && d.chance(d.rng) < o_.drop_echo))
        echo(b, t);
    if (b != '\r') {
        if (d.line.size() < max_line)
            d.line.push_back(static_cast<char>(b));
        return;
    }
    answer_line(t);
}

void Simulator::answer_line(double t) {
    Impl& d = *impl_;
    double start = t + d.byte_time + o_.late_ms / 1000.0;
    bool late = false;
    if (const auto l = d.late_of.find(d.line); l != d.late_of.end()) {
        start += l->second / 1000.0;
        late = d.echoes_on_time;
    }
    std::string bytes;
    if (const auto a = d.answers.find(d.line); a != d.answers.end()) {
        bytes = a->second;
    } else {
        for (const auto& l : supply_.command(d.line, t))
            bytes += l + '\r';
    }
    d.line.clear();
    ++d.lines_answered;
    if (late) {
        for (char c : bytes)
            d.send_at_own_time(static_cast<uint8_t>(c), start, o_.noise);
        return;
    }
    reply(bytes, start);
}

void Simulator::echo(uint8_t b, double t) {
    Impl& d = *impl_;
    if (const size_t k = d.echo_from.find(static_cast<char>(b)); k != std::string::npos && k < d.echo_to.size())
        b = static_cast<uint8_t>(d.echo_to[k]);
    d.send_later(b, t + d.byte_time, o_.noise);
    if (d.double_echo)
        d.send_later(b, t + d.byte_time, o_.noise);
}

void Simulator::reply(std::string bytes, double start) {
    Impl& d = *impl_;
    if (d.lag)
        std::swap(bytes, d.held);
    for (int copy = 0; copy < (d.double_reply ? 2 : 1); ++copy)
        for (char c : bytes)
            d.send_later(static_cast<uint8_t>(c), start, o_.noise);
}

void Simulator::hostile(const Hostile& h) {
    std::lock_guard<std::mutex> lock(impl_->m);
    Impl& d = *impl_;
    d.echo_from = h.echo_from;
    d.echo_to = h.echo_to;
    d.heard_from = h.heard_from;
    d.heard_to = h.heard_to;
    d.double_echo = h.double_echo;
    d.double_reply = h.double_reply;
    d.echoes_on_time = h.echoes_on_time;
    d.lag = h.lag;
    d.late_of = h.late_ms;
    d.held.clear();
}

// Every byte whose time has come goes out now: a supply's bytes would already sit in the
// receiving UART, so a thread held up costs the program nothing it could see on a real line.
void Simulator::send_output(double t) {
    Impl& d = *impl_;
    while (!d.out.empty() && d.out.front().due <= t) {
        const Timed b = d.out.front();
        d.out.pop_front();
        ssize_t n;
        do {
            n = write(d.master, &b.byte, 1);
        } while (n < 0 && errno == EINTR);
        // Nobody reading the line for a long while (a full input queue) loses bytes, as a
        // real line would.
        d.note(b.due, true, b.byte);
    }
}

bool Simulator::wait(double t) {
    Impl& d = *impl_;
    double wait = 1.0;
    bool room = true;
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (!d.out.empty())
            wait = d.out.front().due - t;
        if (!d.in.empty())
            wait = std::min(wait, d.in.front().due - t);
        if (!d.hung && d.hangup_at >= 0)
            wait = std::min(wait, d.hangup_at - t);
        if (d.hung && d.back_at >= 0)
            wait = std::min(wait, d.back_at - t);
        room = d.in.size() + read_chunk <= max_backlog;
    }
    if (wait < 0)
        wait = 0;
    timespec ts{static_cast<time_t>(wait), static_cast<long>(std::fmod(wait, 1.0) * 1e9)};
    pollfd p[2] = {{d.master, static_cast<short>(room ? POLLIN : 0), 0}, {d.wake[0], POLLIN, 0}};
    const int r = ppoll(p, 2, &ts, nullptr);
    if (r < 0 && errno != EINTR)
        return false;
    if (r <= 0)
        return true;
    if (p[1].revents) {
        char drop[64];
        ssize_t ignored = read(d.wake[0], drop, sizeof drop);
        (void)ignored;
        return !d.stopping.load();
    }
    if (p[0].revents & POLLIN) {
        read_input();
    } else if (p[0].revents & (POLLHUP | POLLERR)) {
        // No program has the line open; look again shortly.
        pollfd w = {d.wake[0], POLLIN, 0};
        if (poll(&w, 1, 5) > 0 && d.stopping.load())
            return false;
    }
    return true;
}

void Simulator::read_input() {
    Impl& d = *impl_;
    uint8_t buf[read_chunk];
    const ssize_t n = read(d.master, buf, sizeof buf);
    if (n <= 0)
        return;
    const double at = d.now();
    std::lock_guard<std::mutex> lock(d.m);
    d.byte_time = char_time(d.slave);   // the program may have set the line since
    for (ssize_t i = 0; i < n; ++i)
        d.arrive_later(buf[i], at);
}

void Simulator::answer(const std::string& command, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->answers[command] = bytes;
}

void Simulator::forget_answers() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->answers.clear();
}

void Simulator::inject(const std::string& bytes, int delay_ms) {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.m);
        const double start = d.now() + delay_ms / 1000.0;
        for (char c : bytes)
            d.send_later(static_cast<uint8_t>(c), start, o_.noise);
    }
    poke(d.wake[1]);
}

std::vector<LogEntry> Simulator::log() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->log;
}

namespace {
std::string bytes_of(const std::vector<LogEntry>& log, bool sent) {
    std::string s;
    for (const auto& e : log)
        if (e.sent == sent)
            s.push_back(static_cast<char>(e.byte));
    return s;
}
} // namespace

std::string Simulator::received() const { return bytes_of(log(), false); }
std::string Simulator::sent() const { return bytes_of(log(), true); }

void Simulator::clear_log() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->log.clear();
}

bool Simulator::hung_up() const { return impl_->hung.load(); }

std::string start_in_process(const std::vector<std::string>& args, const std::string& prefix) {
    static std::unique_ptr<Simulator> sim;
    if (sim)
        return sim->path();
    Options o;
    std::string error;
    if (!parse_options(args, prefix, o, error)) {
        std::fprintf(stderr, "zulan: %s\n", error.c_str());
        return "";
    }
    o.keep_log = false;   // nobody reads it, and the run may last for hours
    auto s = std::make_unique<Simulator>(o);
    if (!s->start(error)) {
        std::fprintf(stderr, "zulan: simulated supply: %s\n", error.c_str());
        return "";
    }
    sim = std::move(s);
    return sim->path();
}

} // namespace zulsim
