// SPDX-License-Identifier: GPL-3.0-or-later
// A line in use (see serline.h). Its kind is chosen in make(); what is the same for every
// kind (the receiver, losing a line and finding it again, the waits, telling) lives here.
#include "platform/serline.h"

#include "platform/console.h"
#include "platform/tcpline.h"
#include "platform/tty.h"
#include "platform/wakeup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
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

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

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

void (*teller)(const Error&) = nullptr;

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

// The open ports, for an abort's release: the devices are let go whatever the program was
// doing.
std::mutex ports_lock;
std::vector<Port*>& open_ports() {
    static std::vector<Port*> ports;
    return ports;
}

void release_on_abort() {
    std::vector<Port*> ports;
    {
        std::lock_guard<std::mutex> lock(ports_lock);
        ports = open_ports();
    }
    for (Port* p : ports)
        p->close();
}

// cut_waits: an event every wait of line_alone polls beside its line. Never destroyed: a
// signal's watcher may set it while the program ends.
wakeup::Event& cut_event() {
    static wakeup::Event* const event = new wakeup::Event;
    return *event;
}
std::atomic<bool> cut{false};

// cut_opens: for good once set.
wakeup::Event& opens_event() {
    static wakeup::Event* const event = new wakeup::Event;
    return *event;
}
std::atomic<bool> opens_are_cut{false};

// Waits for the port's descriptor (or none) to be readable, at most ms, or until the waits
// are cut: poll's events of the descriptor, 0 at the end of the time.
int poll_line(int fd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {cut_event().handle(), POLLIN, 0}};
    pollfd* first = fd >= 0 ? &p[0] : &p[1];
    const nfds_t n = fd >= 0 ? 2 : 1;
    for (;;) {
        const int r = poll(first, n, ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        return fd >= 0 ? p[0].revents : 0;
    }
}

class Alone : public Waiter {
public:
    void wait_received(Port& port, const std::function<bool()>& done, unsigned max_milliseconds) override {
        const auto end = steady::now() + std::chrono::milliseconds(max_milliseconds);
        // The poll below is the look: bytes that have already arrived end it at once. Only a
        // lost line is looked for first.
        if (port.is_lost())
            port.receive();
        while (!done() && !cut.load()) {
            const int fd = port.descriptor();
            if (fd < 0)
                return;   // lost (or closed): nothing can arrive
            const auto left = std::max<long>(
                std::chrono::ceil<std::chrono::milliseconds>(end - steady::now()).count(), 0);
            if (!port.receiving()) {
                // The receiver is off: what arrives stays in the line.
                poll_line(-1, static_cast<int>(left));
                return;
            }
            const int events = poll_line(fd, static_cast<int>(left));
            if (events & POLLIN)
                port.receive();
            else if (events & (POLLHUP | POLLERR | POLLNVAL))
                port.hung_up();
            else
                return;   // the time is up, or the waits were cut
        }
    }
    void delay(unsigned milliseconds) override {
        if (!cut.load())
            poll_line(-1, static_cast<int>(milliseconds));
    }
};

} // namespace

Waiter& line_alone() {
    static Alone alone;
    return alone;
}

void cut_waits() {
    cut.store(true);
    cut_event().set();
}

bool waits_cut() { return cut.load(); }

void cut_opens() {
    opens_are_cut.store(true);
    opens_event().set();
}

bool opens_cut() { return opens_are_cut.load(); }

int opens_cut_event() { return opens_event().handle(); }

void restore_waits() {
    cut_event().clear();
    cut.store(false);
}

std::unique_ptr<Line> make(const Endpoint& at) {
    if (at.simulator)
        return std::make_unique<Simulated>(at.simulator);
    if (at.where.rfind("tcp://", 0) == 0)
        return tcpline::make(at.where);
    return tty::make(at.where);
}

void set_teller(void (*t)(const Error&)) { teller = t; }

Port::~Port() { close(); }

void Port::tell(const Error& e) const {
    if (own_teller_ && !e.text.empty())
        own_teller_(teller_owner_, e);
    else
        serline::tell(e);
}

Error Port::open(const Endpoint& at) {
    close();
    modem_set_ = false;
    losses_ = 0;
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
        std::lock_guard<std::mutex> lock(io_);
        line_ = std::move(l);
        open_ = true;
        lost_ = false;
    }
    static const bool release_registered = (console::at_abort(&release_on_abort), true);
    (void)release_registered;
    if (!registered_) {
        std::lock_guard<std::mutex> lock(ports_lock);
        open_ports().push_back(this);
        registered_ = true;
    }
    return {};
}

bool Port::is_open() const { return open_ && !lost_; }
bool Port::is_lost() const { return open_ && lost_; }
std::string Port::name() const { return line_ ? line_->name() : std::string(); }

// The line is gone (unplugged adapter, hung-up line, closed connection): it is dropped,
// which frees its lock, so sends fail at once and waits for echoes end now.
void Port::lose(int error) {
    {
        std::lock_guard<std::mutex> lock(io_);
        if (!open_ || lost_)
            return;
        lost_ = true;
        ++losses_;
        line_->drop();
    }
    looked_ns_ = now_ns();
    const bool again = line_->comes_back();
    tell({LOST, line_->name() + ": device lost (" +
                    (error ? std::string(std::strerror(error)) : std::string("hang-up")) + ")" +
                    (again ? "; it is opened again when it is back" : "")});
}

// Hands every byte that has arrived to the receiver, in order; a read error or an end of
// file (a hang-up) loses the line.
void Port::take_arrived() {
    uint8_t buf[256];
    while (open_ && !lost_ && on_byte_) {
        const long n = line_->read(buf, sizeof buf);
        if (n > 0) {
            for (long i = 0; i < n; ++i)
                on_byte_(context_, buf[i]);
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

Error Port::set_speed(long bps) {
    if (!is_open())
        return {FAILED, ""};
    const Error e = line_->set_speed(bps);
    tell(e);
    return e;
}

Error Port::set_format(int bits, int parity, int stop) {
    if (!is_open())
        return {FAILED, ""};
    const Error e = line_->set_format(bits, parity, stop);
    tell(e);
    return e;
}

int Port::set_modem_lines(bool dtr, bool rts) {
    std::lock_guard<std::mutex> lock(io_);
    if (!open_ || lost_)
        return -1;
    modem_set_ = true;
    dtr_ = dtr;
    rts_ = rts;
    return line_->set_modem_lines(dtr, rts);
}

void Port::start_receiver(OnByte on_byte, void* context) {
    if (is_open()) {
        context_ = context;
        on_byte_ = on_byte;
    }
}

void Port::stop_receiver() { on_byte_ = nullptr; }

void Port::receive() {
    if (!open_)
        return;
    if (!lost_) {
        take_arrived();
        return;
    }
    const long long now = now_ns();
    if (!line_->comes_back() ||
        now - looked_ns_ < std::chrono::duration_cast<std::chrono::nanoseconds>(REOPEN_TIME).count())
        return;
    looked_ns_ = now;
    bool back;
    {
        std::lock_guard<std::mutex> lock(io_);
        back = line_->reopen();
        if (back) {
            lost_ = false;
            if (modem_set_)
                line_->set_modem_lines(dtr_, rts_);
        }
    }
    if (back)
        tell({BACK, line_->name() + ": device back"});
}

int Port::descriptor() const { return open_ && !lost_ ? line_->descriptor() : -1; }

void Port::hung_up() { lose(0); }

void Port::wait_echo_after_loss(const std::function<bool()>& done, unsigned max_milliseconds) {
    yielding_echo_wait_ = true;
    wait_received(done, max_milliseconds);
    yielding_echo_wait_ = false;
}

int Port::write_byte(uint8_t byte) {
    std::lock_guard<std::mutex> lock(io_);
    if (!open_ || lost_)
        return -1;
    return line_->write_byte(byte);
}

void Port::close() {
    stop_receiver();
    {
        std::lock_guard<std::mutex> lock(io_);
        if (open_) {
            if (!lost_)
                line_->close();
            open_ = false;
            lost_ = false;
        }
    }
    if (registered_) {
        std::lock_guard<std::mutex> lock(ports_lock);
        auto& ports = open_ports();
        ports.erase(std::remove(ports.begin(), ports.end(), this), ports.end());
        registered_ = false;
    }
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
