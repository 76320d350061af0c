// SPDX-License-Identifier: GPL-3.0-or-later
// The line in use (see line.h): one at a time, used by the main line only. Its kind is
// chosen in make(); what is the same for every kind (the receiver, losing a line and
// finding it again, the waits, telling) lives here.
#include "platform/serline.h"

#include "platform/console.h"
#include "platform/tcpline.h"
#include "platform/tty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace serline {
namespace {

using steady = std::chrono::steady_clock;

// How often a look at the line looks for a lost one: well within the 2 s in which polling
// must resume once it is back, and cheap while it is away.
constexpr auto REOPEN_TIME = std::chrono::milliseconds(250);

// The simulated supply: started on the first open, for the whole run; then the tty kind on
// its pseudo-terminal.
class Simulated : public Line {
public:
    explicit Simulated(std::string (*start)()) : start_(start) {}
    const std::string& name() const override { return tty_ ? tty_->name() : name_; }
    Error open() override {
        static const std::string path = start_();
        if (path.empty())   // the simulator has said why
            return {NOT_FOUND, ""};
        tty_ = tty::make(path);
        return tty_->open();
    }
    bool reopen() override { return tty_ && tty_->reopen(); }
    bool comes_back() const override { return tty_ && tty_->comes_back(); }
    Error set_speed(long bps) override { return tty_ ? tty_->set_speed(bps) : Error{FAILED, ""}; }
    Error set_format(int bits, int parity, int stop) override {
        return tty_ ? tty_->set_format(bits, parity, stop) : Error{FAILED, ""};
    }
    int set_modem_lines(bool dtr, bool rts) override {
        return tty_ ? tty_->set_modem_lines(dtr, rts) : -1;
    }
    int descriptor() const override { return tty_ ? tty_->descriptor() : -1; }
    long read(uint8_t* b, size_t n) override { return tty_ ? tty_->read(b, n) : -1; }
    int write_byte(uint8_t b) override { return tty_ ? tty_->write_byte(b) : -1; }
    void drop() override {
        if (tty_)
            tty_->drop();
    }
    void close() override {
        if (tty_)
            tty_->close();
    }

private:
    std::string (*start_)();
    std::string name_ = "simulated supply";
    std::unique_ptr<Line> tty_;
};

struct Current {
    std::unique_ptr<Line> line;
    bool open = false;                    // opened, and not closed since (lost or not)
    bool lost = false;
    steady::time_point looked{};          // when a lost line was last looked for
    bool modem_set = false;               // DTR and RTS as last asked, for a reopen
    bool dtr = false, rts = false;
    void (*on_byte)(uint8_t) = nullptr;   // the receiver; null while it is off
    std::mutex io;                        // held while the line is used or closed (an abort's release)
};

Current& cur() {
    static Current c;
    return c;
}

void (*teller)(const Error&) = nullptr;
void (*given_wait)(bool (*)(), unsigned) = nullptr;

void tell(const Error& e) {
    if (e.text.empty())
        return;   // said already (the simulated supply's own message)
    if (teller) {
        teller(e);
        return;
    }
    std::fprintf(stderr, "%s\n", e.text.c_str());
    std::fflush(stderr);
}

void release_on_abort() { close(); }

// The line is gone (unplugged adapter, hung-up line, closed connection): it is dropped,
// which frees its lock, so sends fail at once and waits for echoes end now.
void lose(int error) {
    Current& c = cur();
    {
        std::lock_guard<std::mutex> lock(c.io);
        if (!c.open || c.lost)
            return;
        c.lost = true;
        c.line->drop();
    }
    c.looked = steady::now();
    const bool again = c.line->comes_back();
    tell({LOST, c.line->name() + ": device lost (" +
                    (error ? std::string(std::strerror(error)) : std::string("hang-up")) + ")" +
                    (again ? "; it is opened again when it is back" : "")});
}

// Hands every byte that has arrived to the receiver, in order; a read error or an end of
// file (a hang-up) loses the line.
void take_arrived(Current& c) {
    uint8_t buf[256];
    while (c.open && !c.lost && c.on_byte) {
        const long n = c.line->read(buf, sizeof buf);
        if (n > 0) {
            for (long i = 0; i < n; ++i)
                c.on_byte(buf[i]);
            if (n < static_cast<long>(sizeof buf))
                return;
            continue;
        }
        if (n == 0)
            return;
        lose(errno == EAGAIN ? 0 : errno);
        return;
    }
}

} // namespace

std::unique_ptr<Line> make(const Endpoint& at) {
    if (at.simulator)
        return std::make_unique<Simulated>(at.simulator);
    if (at.where.rfind("tcp://", 0) == 0)
        return tcpline::make(at.where);
    return tty::make(at.where);
}

void set_teller(void (*t)(const Error&)) { teller = t; }

Error open(const Endpoint& at) {
    close();
    Current& c = cur();
    c.modem_set = false;
    if (at.where.empty() && !at.simulator) {
        const Error e{NOT_FOUND, "no device given"};
        tell(e);
        return e;
    }
    std::unique_ptr<Line> l = make(at);
    if (Error e = l->open()) {
        tell(e);
        return e;
    }
    {
        std::lock_guard<std::mutex> lock(c.io);
        c.line = std::move(l);
        c.open = true;
        c.lost = false;
    }
    static bool registered = false;
    if (!registered) {
        console::at_abort(&release_on_abort);
        registered = true;
    }
    return {};
}

bool is_open() { return cur().open && !cur().lost; }
bool is_lost() { return cur().open && cur().lost; }
std::string name() { return cur().line ? cur().line->name() : std::string(); }

Error set_speed(long bps) {
    Current& c = cur();
    if (!is_open())
        return {FAILED, ""};
    const Error e = c.line->set_speed(bps);
    tell(e);
    return e;
}

Error set_format(int bits, int parity, int stop) {
    Current& c = cur();
    if (!is_open())
        return {FAILED, ""};
    const Error e = c.line->set_format(bits, parity, stop);
    tell(e);
    return e;
}

int set_modem_lines(bool dtr, bool rts) {
    Current& c = cur();
    std::lock_guard<std::mutex> lock(c.io);
    if (!c.open || c.lost)
        return -1;
    c.modem_set = true;
    c.dtr = dtr;
    c.rts = rts;
    return c.line->set_modem_lines(dtr, rts);
}

void start_receiver(void (*on_byte)(uint8_t)) {
    if (is_open())
        cur().on_byte = on_byte;
}

void stop_receiver() { cur().on_byte = nullptr; }
bool receiving() { return cur().on_byte != nullptr; }

void receive() {
    Current& c = cur();
    if (!c.open)
        return;
    if (!c.lost) {
        take_arrived(c);
        return;
    }
    const auto now = steady::now();
    if (!c.line->comes_back() || now - c.looked < REOPEN_TIME)
        return;
    c.looked = now;
    bool back;
    {
        std::lock_guard<std::mutex> lock(c.io);
        back = c.line->reopen();
        if (back) {
            c.lost = false;
            if (c.modem_set)
                c.line->set_modem_lines(c.dtr, c.rts);
        }
    }
    if (back)
        tell({BACK, c.line->name() + ": device back"});
}

int descriptor() {
    const Current& c = cur();
    return c.open && !c.lost ? c.line->descriptor() : -1;
}

void hung_up() { lose(0); }

void set_wait(void (*w)(bool (*)(), unsigned)) { given_wait = w; }

void wait_received(bool (*done)(), unsigned max_milliseconds) {
    (given_wait ? given_wait : &wait_alone)(done, max_milliseconds);
}

namespace {
bool yielding_echo_wait = false;
} // namespace

void wait_echo_after_loss(bool (*done)(), unsigned max_milliseconds) {
    yielding_echo_wait = true;
    wait_received(done, max_milliseconds);
    yielding_echo_wait = false;
}

bool echo_may_yield() { return yielding_echo_wait; }

void wait_alone(bool (*done)(), unsigned max_milliseconds) {
    Current& c = cur();
    const auto end = steady::now() + std::chrono::milliseconds(max_milliseconds);
    // The poll below is the look: bytes that have already arrived end it at once. Only a
    // lost line is looked for first.
    if (c.lost)
        receive();
    while (!done()) {
        const int fd = descriptor();
        if (fd < 0)
            return;   // lost (or closed): nothing can arrive
        const auto left = std::max<long>(
            std::chrono::ceil<std::chrono::milliseconds>(end - steady::now()).count(), 0);
        if (!c.on_byte) {
            // The receiver is off: what arrives stays in the line.
            poll(nullptr, 0, static_cast<int>(left));
            return;
        }
        pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;   // the time is up (or the line cannot be watched)
        if (p.revents & POLLIN)
            take_arrived(c);
        else if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            lose(0);
    }
}

int write_byte(uint8_t byte) {
    Current& c = cur();
    std::lock_guard<std::mutex> lock(c.io);
    if (!c.open || c.lost)
        return -1;
    return c.line->write_byte(byte);
}

void close() {
    Current& c = cur();
    stop_receiver();
    std::lock_guard<std::mutex> lock(c.io);
    if (!c.open)
        return;
    if (!c.lost)
        c.line->close();
    c.open = false;
    c.lost = false;
}

bool dialout_would_help(const std::string& path) {
    struct stat st {};
    const group* g = getgrnam("dialout");
    if (!g || ::stat(path.c_str(), &st) != 0 || st.st_gid != g->gr_gid)
        return false;
    if (getegid() == g->gr_gid)
        return false;
    const int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? n : 0);
    if (n > 0 && getgroups(n, groups.data()) == n)
        for (gid_t id : groups)
            if (id == g->gr_gid)
                return false;
    return true;
}

} // namespace serline
