// The tty behind COM1/COM2 (see serial.h). One device at a time; the reader thread is the
// only caller of the receive callback, the main line the only writer.
#include "platform/serial.h"

#include "platform/options.h"
#include "platform/runtime.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace serial_port {
namespace {

// Finds the tty path for a port number, opens and locks it, switches it to raw mode, and passes
// arriving bytes to a callback on a separate thread. The functions below share the single Device;
// an fd of -1 means closed, and the set-up and write calls then return -1. open_port comes first,
// then speed, format and modem lines, then start_receiver. Each settings change starts from the
// copy in now, which is replaced only once tcsetattr has succeeded. close_port stops the reader,
// restores the settings found at opening and gives the lock back.
struct Device {
    std::atomic<int> fd{-1};
    std::string path;
    termios saved{};
    bool have_saved = false;
    termios now{};
    std::thread reader;
    int wake[2] = {-1, -1};               // stop_receiver writes a byte to end the reader
    std::atomic<bool> running{false};
    void (*on_byte)(uint8_t) = nullptr;
    std::mutex m;
    std::condition_variable received;
};

Device& dev() {
    static Device d;
    return d;
}

std::string (*simulator)() = nullptr;
bool reported = false;   // a set-up failure is told in one line

// Prints only the first failure after an open_port, which clears the flag; later ones, such as a
// refused speed followed by a refused format, stay silent.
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

void reader_loop() {
    // Signals belong to the console's watcher thread, never to this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Device& d = dev();
    uint8_t buf[256];
    while (d.running.load()) {
        // The wake pipe is polled beside the tty because the timeout is infinite: without it a
        // quiet line would keep the reader asleep and stop_receiver would hang in join.
        pollfd p[2] = {{d.fd.load(), POLLIN, 0}, {d.wake[0], POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Checked before the tty, so once a stop is asked for, bytes still waiting in the line are
        // not delivered.
        if (p[1].revents)
            break;
        bool got = false;
        if (p[0].revents & POLLIN) {
            ssize_t n = read(p[0].fd, buf, sizeof buf);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i)
                    d.on_byte(buf[i]);
                // The callback has already run for the whole block. Taking the mutex before
                // notifying closes the gap in which wait_received has found done() false but is
                // not yet asleep, where a notification would be lost.
                std::lock_guard<std::mutex> lock(d.m);
                d.received.notify_all();
                got = true;
            } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                // An interrupted or empty read is no device error, so it skips the 50 ms pause
                // below.
                got = true;
            }
        }
        if (!got) {
            // Hang-up or a device error: nothing can be read until it comes back, so look
            // again now and then instead of spinning on the error.
            pollfd w = {d.wake[0], POLLIN, 0};
            if (poll(&w, 1, 50) > 0)
                break;
        }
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
        // A function-local static, so the simulator is started at most once per run; both ports
        // share its path, and an empty result is kept too.
        static std::string sim_path = simulator ? simulator() : std::string();
        return sim_path;
    }
    // The command line wins over the environment variable, which wins over the built-in default;
    // an empty value counts as not given.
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
    int fd;
    do {
        // O_NONBLOCK keeps open from waiting for a carrier and stays in force afterwards, so reads
        // and writes can return EAGAIN. O_NOCTTY keeps the tty from becoming the controlling
        // terminal.
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        std::string reason = std::strerror(e);
        if (e == EACCES || e == EPERM)
            reason += " (join the dialout group: sudo usermod -aG dialout $USER, then log in again)";
        say(path, reason);
        return -1;
    }
    if (!isatty(fd)) {
        say(path, "not a serial device");
        ::close(fd);
        return -1;
    }
    // Locked before any setting is touched, so a port held by another program that uses this lock
    // is left as it was; LOCK_NB makes the refusal immediate.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        say(path, errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno));
        ::close(fd);
        return -1;
    }
    ioctl(fd, TIOCEXCL); // further opens refused where the driver supports it
    termios t{};
    if (tcgetattr(fd, &t) < 0) {
        say(path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // Must be copied before cfmakeraw changes t, since close_port writes this copy back.
    d.saved = t;
    d.have_saved = true;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    // With software flow control off, the bytes 0x11 and 0x13 pass as data instead of pausing the
    // line.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (retry_tcsetattr(fd, t) < 0) {
        say(path, std::strerror(errno));
        ::close(fd);
        d.have_saved = false;
        return -1;
    }
    d.now = t;
    d.path = path;
    // Stored last: the other functions take a non-negative fd to mean that path and now are filled
    // in.
    d.fd.store(fd);
    static bool registered = false;
    if (!registered) {
        at_abort(&release_on_abort);
        registered = true;
    }
    return 0;
}

bool is_open() { return dev().fd.load() >= 0; }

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
        // Works on a copy, so a refused speed does not leak into the next set_format call.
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
    // bits must be 5 to 8, as it indexes the table directly: 7 gives sizes[2], CS7.
    t.c_cflag |= sizes[bits - 5];
    if (stop == 2)
        t.c_cflag |= CSTOPB;
    // 8 selects odd parity and 24 even; any other value leaves parity off.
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
    const int fd = dev().fd.load();
    if (fd < 0)
        return -1;
    // Each line lands in exactly one mask: dtr true and rts false give on = TIOCM_DTR and off =
    // TIOCM_RTS. An empty mask skips its ioctl.
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    int r1 = on ? ioctl(fd, TIOCMBIS, &on) : 0;
    // Saved at once because the second ioctl may overwrite errno.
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

// Needs an open port and does nothing if a receiver is already running. on_byte is called on the
// reader thread, so whatever it shares with the main line needs its own synchronisation.
void start_receiver(void (*on_byte)(uint8_t)) {
    Device& d = dev();
    if (d.fd.load() < 0 || d.running.load())
        return;
    if (pipe2(d.wake, O_CLOEXEC) < 0)
        return;
    d.on_byte = on_byte;
    // Set before the thread starts, because reader_loop leaves as soon as it sees false.
    d.running.store(true);
    d.reader = std::thread(reader_loop);
}

void stop_receiver() {
    Device& d = dev();
    // The exchange lets only one caller do the teardown; a repeated stop returns here.
    if (!d.running.exchange(false))
        return;
    const char c = 0;
    ssize_t ignored = write(d.wake[1], &c, 1);
    (void)ignored;
    if (d.reader.joinable()) {
        // When the callback itself leads here, the reader would be joining itself, so it is
        // detached and ends at its next look at running.
        if (d.reader.get_id() == std::this_thread::get_id())
            d.reader.detach();
        else
            d.reader.join();
    }
    ::close(d.wake[0]);
    ::close(d.wake[1]);
    d.wake[0] = d.wake[1] = -1;
}

// Returns when done() is true or the time is up, without telling which. done() is tested before
// the first sleep and runs with the mutex held, so it must not take that mutex again.
void wait_received(bool (*done)(), unsigned max_milliseconds) {
    Device& d = dev();
    std::unique_lock<std::mutex> lock(d.m);
    d.received.wait_for(lock, std::chrono::milliseconds(max_milliseconds), done);
}

int write_byte(uint8_t byte) {
    const int fd = dev().fd.load();
    if (fd < 0)
        return -1;
    // Interruptions and a full output buffer each use up a try; with up to 100 ms of waiting per
    // full buffer, a stuck line fails after about half a second.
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
    // The reader goes first, since it polls and reads the descriptor closed below.
    stop_receiver();
    // Swapping in -1 makes a second close, such as one from the abort hook, stop at the next test.
    const int fd = d.fd.exchange(-1);
    if (fd < 0)
        return;
    // Restored while the lock is still held, so the next program to take the lock finds the
    // original settings.
    if (d.have_saved)
        retry_tcsetattr(fd, d.saved);
    d.have_saved = false;
    flock(fd, LOCK_UN);
    ::close(fd);
}

} // namespace serial_port
