// The tty behind COM1/COM2 (see tty.h). One device at a time, used by the main line only:
// received bytes wait in the device until the line is looked at, so a byte that no one
// looks for wakes no one.
#include "platform/tty.h"

#include "platform/console.h"
#include "platform/options.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tty {
namespace {

struct Device {
    std::atomic<int> fd{-1};              // -1 while closed or lost
    std::string path;                     // as given, so a re-plugged device is found again
    termios saved{};
    bool have_saved = false;
    termios now{};
    bool modem_set = false;               // DTR and RTS as last asked, for a reopen
    bool dtr = false, rts = false;
    std::atomic<bool> lost{false};        // the device went away
    bool look_again = false;              // ... and a look at the line looks for it on its path
    std::chrono::steady_clock::time_point looked{};   // when it was last looked for
    std::mutex io;                        // held while fd is used or replaced (an abort's release)
    void (*on_byte)(uint8_t) = nullptr;   // the receiver; null while it is off
};

Device& dev() {
    static Device d;
    return d;
}

std::string (*simulator)() = nullptr;
bool reported = false;   // a set-up failure is told in one line

void say(const std::string& path, const std::string& reason) {
    if (reported)
        return;
    reported = true;
    std::fprintf(stderr, "zulan: %s: %s\n", path.c_str(), reason.c_str());
    std::fflush(stderr);
}

int retry_tcsetattr(int fd, const termios& t) {
    int r;
    do {
        r = tcsetattr(fd, TCSANOW, &t);
    } while (r < 0 && errno == EINTR);
    return r;
}

void release_on_abort() { close_port(); }

// The exclusive flag belongs to the line, not to our descriptor: it outlives our close while
// another process keeps the line open (the simulator's pty, socat, a serial server), and the
// next ordinary user's open would then be refused. Cleared before every close.
void release_fd(int fd) {
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
    ::close(fd);
}

// How often a look at the line looks for a lost device: well within the 2 s in which polling
// must resume once it is back, and cheap while it is away.
constexpr auto REOPEN_TIME = std::chrono::milliseconds(250);

// Raw 8-bit line, no flow control, reads that never block: what the serial class builds on.
void make_raw(termios& t) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

int apply_modem_lines(int fd, bool dtr, bool rts) {
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    int r1 = on ? ioctl(fd, TIOCMBIS, &on) : 0;
    int e1 = errno;
    int r2 = off ? ioctl(fd, TIOCMBIC, &off) : 0;
    int e2 = errno;
    // A pseudo-terminal has no modem lines: the kernel refuses the request (ENOTTY or
    // EINVAL), which leaves the line as usable as before.
    if (r1 < 0 || r2 < 0) {
        const int e = r1 < 0 ? e1 : e2;
        return (e == ENOTTY || e == EINVAL || e == ENOTSUP) ? 1 : -1;
    }
    return 0;
}

// The device is gone (unplugged adapter, hung-up line): its descriptor is closed, which
// frees the lock, so sends fail at once and waits for echoes end now.
void lose(int error) {
    Device& d = dev();
    {
        std::lock_guard<std::mutex> lock(d.io);
        const int fd = d.fd.exchange(-1);
        if (fd < 0)
            return;
        d.lost.store(true);
        release_fd(fd);
    }
    d.have_saved = false;
    // A pseudo-terminal's number goes to the next terminal made, which is not ours to
    // take; a real device's path (or a link to a pty) names the same line when it is back.
    d.look_again = d.path.rfind("/dev/pts/", 0) != 0;
    std::fprintf(stderr, "zulan: %s: device lost (%s)%s\n", d.path.c_str(),
                 error ? std::strerror(error) : "hang-up",
                 d.look_again ? "; it is opened again when it is back" : "");
    std::fflush(stderr);
}

// The one way a device is taken, for the first open and for a lost device's return: opened
// without becoming our controlling terminal, locked, exclusive, with `line` applied (raw mode
// of the device's own settings when null) and the modem lines as last asked. Returns the
// descriptor with its previous settings in `was` and the ones applied in `now`, or -1 with
// the reason in `why`.
int attach(const std::string& path, const termios* line, termios& was, termios& now,
           std::string& why) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        // EBUSY: another program holds the line exclusively (root is let through, and
        // then meets that program's lock below).
        why = e == EBUSY ? "in use by another program" : std::strerror(e);
        if (e == EACCES || e == EPERM)
            why += " (join the dialout group: sudo usermod -aG dialout $USER, then log in again)";
        return -1;
    }
    if (!isatty(fd)) {
        why = "not a serial device";
        ::close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        why = errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ioctl(fd, TIOCEXCL); // further opens refused where the driver supports it
    if (tcgetattr(fd, &was) < 0) {
        why = std::strerror(errno);
        release_fd(fd);
        return -1;
    }
    termios t = was;
    if (line)
        t = *line;
    else
        make_raw(t);
    if (retry_tcsetattr(fd, t) < 0) {
        why = std::strerror(errno);
        release_fd(fd);
        return -1;
    }
    now = t;
    const Device& d = dev();
    if (d.modem_set)
        apply_modem_lines(fd, d.dtr, d.rts);
    return fd;
}

// Opens the lost device's path again with the same lock, line settings and modem lines.
// false while it is not there (or another program holds it): nothing is said meanwhile.
bool reopen() {
    Device& d = dev();
    termios was{}, now{};
    std::string why;
    const int fd = attach(d.path, &d.now, was, now, why);
    if (fd < 0)
        return false;
    tcflush(fd, TCIOFLUSH);   // whatever a re-plugged adapter picked up on its own
    d.saved = was;
    d.have_saved = true;
    {
        std::lock_guard<std::mutex> lock(d.io);
        d.fd.store(fd);
        d.lost.store(false);
    }
    std::fprintf(stderr, "zulan: %s: device back\n", d.path.c_str());
    std::fflush(stderr);
    return true;
}

// Hands every byte that has arrived to the receiver, in order; a read error or an end of
// file (a hang-up) loses the device.
void take_arrived(Device& d) {
    uint8_t buf[256];
    for (;;) {
        const int fd = d.fd.load();
        if (fd < 0 || !d.on_byte)
            return;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i)
                d.on_byte(buf[i]);
            if (n < static_cast<ssize_t>(sizeof buf))
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        lose(n < 0 ? errno : 0);
        return;
    }
}

} // namespace

int set_simulator(std::string (*start)()) {
    simulator = start;
    return 1;
}

std::string path_of(int port) {
    if (port != 1 && port != 2)
        return "";
    if (options::flag("--simulate")) {
        static std::string sim_path = simulator ? simulator() : std::string();
        return sim_path;
    }
    const std::string given = options::value(port == 1 ? "--com1" : "--com2");
    if (!given.empty())
        return given;
    if (const char* env = std::getenv(port == 1 ? "ZULAN_COM1" : "ZULAN_COM2"); env && *env)
        return env;
    return port == 1 ? "/dev/ttyS0" : "/dev/ttyS1";
}

int open_port(int port) {
    Device& d = dev();
    if (d.fd.load() >= 0)
        close_port();
    reported = false;
    const std::string path = path_of(port);
    if (path.empty()) {
        // A simulator that could not start has said why.
        if (!options::flag("--simulate") || !simulator)
            say(port == 1 ? "COM1" : "COM2",
                simulator ? "no device path" : "no simulated supply in this program");
        return -1;
    }
    d.modem_set = false;
    termios was{};
    std::string why;
    const int fd = attach(path, nullptr, was, d.now, why);
    if (fd < 0) {
        say(path, why);
        return -1;
    }
    d.saved = was;
    d.have_saved = true;
    d.path = path;
    d.lost.store(false);
    d.fd.store(fd);
    static bool registered = false;
    if (!registered) {
        console::at_abort(&release_on_abort);
        registered = true;
    }
    return 0;
}

bool is_open() { return dev().fd.load() >= 0; }
bool is_lost() { return dev().lost.load(); }

int set_speed(long bps) {
    Device& d = dev();
    if (d.fd.load() < 0)
        return -1;
    static const struct {
        long bps;
        speed_t code;
    } table[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},
                 {150, B150},     {200, B200},     {300, B300},     {600, B600},
                 {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
                 {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
                 {115200, B115200}};
    for (const auto& e : table) {
        if (e.bps != bps)
            continue;
        termios t = d.now;
        cfsetispeed(&t, e.code);
        cfsetospeed(&t, e.code);
        if (retry_tcsetattr(d.fd.load(), t) < 0) {
            say(d.path, std::string("cannot set the speed: ") + std::strerror(errno));
            return -1;
        }
        d.now = t;
        return 0;
    }
    say(d.path, "speed " + std::to_string(bps) + " bit/s is not supported");
    return -1;
}

int set_format(int bits, int parity, int stop) {
    Device& d = dev();
    if (d.fd.load() < 0)
        return -1;
    termios t = d.now;
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[bits - 5];
    if (stop == 2)
        t.c_cflag |= CSTOPB;
    if (parity == 8)
        t.c_cflag |= PARENB | PARODD;
    else if (parity == 24)
        t.c_cflag |= PARENB;
    if (retry_tcsetattr(d.fd.load(), t) < 0) {
        say(d.path, std::string("cannot set the line format: ") + std::strerror(errno));
        return -1;
    }
    d.now = t;
    return 0;
}

int set_modem_lines(bool dtr, bool rts) {
    Device& d = dev();
    std::lock_guard<std::mutex> lock(d.io);
    const int fd = d.fd.load();
    if (fd < 0)
        return -1;
    d.modem_set = true;
    d.dtr = dtr;
    d.rts = rts;
    return apply_modem_lines(fd, dtr, rts);
}

void start_receiver(void (*on_byte)(uint8_t)) {
    Device& d = dev();
    if (d.fd.load() < 0)
        return;
    d.on_byte = on_byte;
}

void stop_receiver() { dev().on_byte = nullptr; }

void receive() {
    Device& d = dev();
    if (d.fd.load() >= 0) {
        take_arrived(d);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (d.lost.load() && d.look_again && now - d.looked >= REOPEN_TIME) {
        d.looked = now;
        reopen();
    }
}

void wait_received(bool (*done)(), unsigned max_milliseconds) {
    Device& d = dev();
    using steady = std::chrono::steady_clock;
    const auto end = steady::now() + std::chrono::milliseconds(max_milliseconds);
    // The poll below is the look: bytes that have already arrived end it at once. Only a
    // lost device is looked for first.
    if (d.fd.load() < 0)
        receive();
    while (!done()) {
        const int fd = d.fd.load();
        if (fd < 0)
            return;   // lost (or closed): nothing can arrive
        const auto left = std::max<long>(
            std::chrono::ceil<std::chrono::milliseconds>(end - steady::now()).count(), 0);
        if (!d.on_byte) {
            // The receiver is off: what arrives stays in the device.
            poll(nullptr, 0, static_cast<int>(left));
            return;
        }
        pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;   // the time is up (or the device cannot be watched)
        if (p.revents & POLLIN)
            take_arrived(d);
        else if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            lose(0);
    }
}

int write_byte(uint8_t byte) {
    Device& d = dev();
    std::lock_guard<std::mutex> lock(d.io);
    const int fd = d.fd.load();
    if (fd < 0)
        return -1;
    for (int tries = 0; tries < 5; ++tries) {
        ssize_t n = write(fd, &byte, 1);
        if (n == 1)
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        return -1;
    }
    return -1;
}

void close_port() {
    Device& d = dev();
    stop_receiver();
    std::lock_guard<std::mutex> lock(d.io);
    d.lost.store(false);
    const int fd = d.fd.exchange(-1);
    if (fd < 0)
        return;
    if (d.have_saved)
        retry_tcsetattr(fd, d.saved);
    d.have_saved = false;
    release_fd(fd);
}

} // namespace tty
